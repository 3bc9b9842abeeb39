// Windows by title, the window with the keyboard focus, and bringing a
// window to the front, on Win32.
//
// find_windows takes the top-level windows that EnumWindows lists and that
// are shown (a program's hidden helper windows carry titles too, and are no
// window a person could type into), and reads each title with
// GetWindowTextW. Windows come and go meanwhile: one that went reads as
// having no title and is left out.
#include "platform/windows/desktop.h"  // windows.h, before the shell's headers

#include <dwmapi.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/common/desktop_rules.h"
#include "platform/platform.h"
#include "platform/windows/desktop_hooks.h"

namespace tarvelo::platform {

namespace {

std::mutex walk_hook_mu;
std::function<void(std::uint64_t)> walk_hook;

BOOL CALLBACK collect(HWND hwnd, LPARAM out) {
  reinterpret_cast<std::vector<HWND>*>(out)->push_back(hwnd);
  return TRUE;
}

std::string window_title(HWND hwnd) {
  const int length = GetWindowTextLengthW(hwnd);
  if (length <= 0) return {};
  std::wstring buf(static_cast<std::size_t>(length) + 1, L'\0');
  const int n = GetWindowTextW(hwnd, buf.data(), length + 1);
  if (n <= 0) return {};
  buf.resize(static_cast<std::size_t>(n));
  return win::narrow(buf);
}

// The file name of the program that owns the window, in lower case
// ("chrome.exe"); "" when the process cannot be asked (it runs with higher
// rights than this one).
std::string program_of(HWND hwnd) {
  DWORD pid = 0;
  GetWindowThreadProcessId(hwnd, &pid);
  if (pid == 0) return {};
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return {};
  std::wstring path(MAX_PATH, L'\0');
  DWORD size = static_cast<DWORD>(path.size());
  BOOL ok = QueryFullProcessImageNameW(process, 0, path.data(), &size);
  if (!ok && GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
    path.assign(32768, L'\0');
    size = static_cast<DWORD>(path.size());
    ok = QueryFullProcessImageNameW(process, 0, path.data(), &size);
  }
  CloseHandle(process);
  if (!ok) return {};
  path.resize(size);
  const std::size_t slash = path.find_last_of(L"\\/");
  std::wstring name = slash == std::wstring::npos ? path : path.substr(slash + 1);
  if (!name.empty()) CharLowerBuffW(name.data(), static_cast<DWORD>(name.size()));
  return win::narrow(name);
}

// The desktop and the task bars: no window the user works in.
bool is_shell_window(HWND hwnd) {
  wchar_t cls[64] = {0};
  if (GetClassNameW(hwnd, cls, 64) <= 0) return false;
  const std::wstring_view c(cls);
  return c == L"Shell_TrayWnd" || c == L"Shell_SecondaryTrayWnd" || c == L"Progman" || c == L"WorkerW";
}

}  // namespace

void win::set_window_walk_hook(std::function<void(std::uint64_t)> hook) {
  std::lock_guard<std::mutex> g(walk_hook_mu);
  walk_hook = std::move(hook);
}

// Titles match when they contain `title_part`, ASCII letters compared without
// regard to case.
std::vector<WindowInfo> find_windows(const std::string& title_part) {
  std::vector<HWND> all;
  if (!EnumWindows(collect, reinterpret_cast<LPARAM>(&all))) throw win::last_error("cannot list the windows");
  std::function<void(std::uint64_t)> hook;
  {
    std::lock_guard<std::mutex> g(walk_hook_mu);
    hook = walk_hook;
  }
  std::vector<WindowInfo> out;
  for (HWND hwnd : all) {
    const auto id = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(hwnd));
    if (hook) hook(id);
    if (!IsWindowVisible(hwnd)) continue;
    const std::string title = window_title(hwnd);
    if (!title.empty() && rules::title_matches(title, title_part)) out.push_back(WindowInfo{id, title});
  }
  return out;
}

std::optional<FocusedWindow> focused_window() {
  win::ensure_dpi_awareness();
  HWND fg = GetForegroundWindow();
  if (fg == nullptr) return std::nullopt;
  HWND root = GetAncestor(fg, GA_ROOT);
  if (root == nullptr) root = fg;
  if (!IsWindowVisible(root) || IsIconic(root)) return std::nullopt;
  if (root == GetDesktopWindow() || root == GetShellWindow() || is_shell_window(root)) return std::nullopt;

  RECT r{};
  const HRESULT hr = DwmGetWindowAttribute(root, DWMWA_EXTENDED_FRAME_BOUNDS, &r, sizeof r);
  if (FAILED(hr) || r.right <= r.left || r.bottom <= r.top) {
    if (!GetWindowRect(root, &r)) return std::nullopt;  // gone meanwhile
  }
  FocusedWindow out;
  out.id = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(root));
  out.title = window_title(root);
  out.app = program_of(root);
  const Point topleft = win::from_system(r.left, r.top);
  out.x = topleft.x;
  out.y = topleft.y;
  out.width = r.right - r.left;
  out.height = r.bottom - r.top;
  return out;
}

namespace {

bool in_front(HWND hwnd) {
  HWND fg = GetForegroundWindow();
  return fg != nullptr && (fg == hwnd || GetAncestor(fg, GA_ROOT) == hwnd);
}

}  // namespace

// SetForegroundWindow works only for a process that the system lets take the
// foreground: the one in front, one it allowed (AllowSetForegroundWindow),
// or the one that received the last input event. Tarvelo runs in the
// background (its page is in the browser), so each rule is tried in turn,
// and the first that puts the window in front ends the attempt:
// 1. SetForegroundWindow alone (it works when the program is let, e.g. its
//    own windows, or right after its own input);
// 2. with this thread's input attached to that of the window in front, so
//    that the system sees both as one (AttachThreadInput; detached again at
//    once, since attached threads share their key states);
// 3. after an input event of our own: a key with no meaning (VK 0xE8,
//    unassigned) pressed and released through SendInput makes this process
//    the one that received the last input, which the rules allow. Unlike the
//    usual Alt tap it opens no menu in the window that gets the focus.
// What a program can never do (a window of a program run as administrator,
// a locked screen) stays refused; the caller sees it in focused_window().
bool activate_window(std::uint64_t id) {
  win::ensure_dpi_awareness();
  HWND hwnd = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(id));
  if (hwnd == nullptr || !IsWindow(hwnd)) return false;
  if (IsIconic(hwnd)) ShowWindow(hwnd, SW_RESTORE);
  if (SetForegroundWindow(hwnd) && in_front(hwnd)) return true;

  HWND fg = GetForegroundWindow();
  const DWORD mine = GetCurrentThreadId();
  const DWORD theirs = fg != nullptr ? GetWindowThreadProcessId(fg, nullptr) : 0;
  if (theirs != 0 && theirs != mine && AttachThreadInput(mine, theirs, TRUE)) {
    BringWindowToTop(hwnd);
    SetForegroundWindow(hwnd);
    AttachThreadInput(mine, theirs, FALSE);
    if (in_front(hwnd)) return true;
  }

  INPUT keys[2] = {};
  keys[0].type = keys[1].type = INPUT_KEYBOARD;
  keys[0].ki.wVk = keys[1].ki.wVk = 0xE8;
  keys[1].ki.dwFlags = KEYEVENTF_KEYUP;
  SendInput(2, keys, sizeof(INPUT));
  SetForegroundWindow(hwnd);
  return IsWindow(hwnd) != FALSE;
}

}  // namespace tarvelo::platform
