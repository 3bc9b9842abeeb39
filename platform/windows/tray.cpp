// The tray icon on Win32: Shell_NotifyIconW for a hidden window of the thread
// that calls tray_run, which runs that thread's message loop.
//
// - The window is a hidden top-level window rather than a message-only one:
//   only top-level windows hear the "TaskbarCreated" broadcast, with which a
//   restarted Explorer asks every program to add its icon again.
// - A left click (or Enter on the icon) runs the default item; a right click
//   (or the menu key) opens the menu, in which the default item is bold.
// - An icon that Explorer does not take at once (it is still starting, at
//   log-on) is offered again every second until it does.
// - A new menu (tray_set_menu), a new tooltip (tray_set_tooltip) and balloons
//   (tray_notify) reach the loop as messages; a menu that is open meanwhile
//   is replaced once it closes.
#include "platform/windows/desktop.h"  // windows.h, before the shell's headers

#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace tarvelo::platform {

namespace {

constexpr UINT WM_TRAY_CALLBACK = WM_APP + 1;
constexpr UINT WM_TRAY_STOP = WM_APP + 2;
constexpr UINT WM_TRAY_MENU = WM_APP + 3;    // a new menu is in g_new_menu
constexpr UINT WM_TRAY_NOTIFY = WM_APP + 4;  // balloons wait in g_notes
constexpr UINT WM_TRAY_TIP = WM_APP + 5;     // a new tooltip is in g_new_tip
constexpr UINT ICON_ID = 1;
constexpr UINT_PTR RETRY_TIMER = 1;
constexpr UINT RETRY_MS = 1000;
constexpr UINT FIRST_COMMAND = 100;
constexpr int FALLBACK_SIZE = 64;
const wchar_t* const WINDOW_CLASS = L"TarveloTrayWindow";

std::mutex g_mu;
HWND g_hwnd = nullptr;      // while tray_run runs
DWORD g_loop_thread = 0;    // the thread of tray_run
bool g_running = false;
bool g_stop_pending = false;  // a tray_stop() before the loop started
std::optional<std::vector<TrayMenuItem>> g_new_menu;      // for the loop to take
std::deque<std::pair<std::string, std::string>> g_notes;  // title, message
std::optional<std::string> g_new_tip;                     // for the loop to take

// What the window procedure works with; lives on tray_run's stack.
struct TrayState {
  HICON icon = nullptr;
  HMENU menu = nullptr;
  std::string tip;
  std::vector<std::function<void()>> actions;  // by command - FIRST_COMMAND
  std::function<void()> default_action;
  UINT taskbar_created = 0;
  bool added = false;
  bool version4 = false;
  bool menu_open = false;  // TrackPopupMenuEx runs
  std::optional<std::vector<TrayMenuItem>> menu_later;  // came while it was open
};

TrayState* state_of(HWND hwnd) { return reinterpret_cast<TrayState*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA)); }

// A text cut to fit a field of `size` UTF-16 units with its NUL, never
// between the halves of a surrogate pair.
template <std::size_t N>
void copy_text(wchar_t (&field)[N], const std::string& utf8) {
  std::wstring text = win::wide(utf8);
  if (text.size() > N - 1) {
    text.resize(N - 1);
    if (!text.empty() && text.back() >= 0xD800 && text.back() <= 0xDBFF) text.pop_back();
  }
  std::fill(std::begin(field), std::end(field), L'\0');
  std::copy(text.begin(), text.end(), field);
}

// Menu actions run on the loop's thread; an exception must not cross the
// window procedure.
void run_action(const std::function<void()>& action) {
  if (!action) return;
  try {
    action();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tray: a menu action failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "tray: a menu action failed\n");
  }
}

NOTIFYICONDATAW icon_data(HWND hwnd) {
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = hwnd;
  nid.uID = ICON_ID;
  return nid;
}

bool add_icon(HWND hwnd, TrayState& s) {
  NOTIFYICONDATAW nid = icon_data(hwnd);
  nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
  nid.uCallbackMessage = WM_TRAY_CALLBACK;
  nid.hIcon = s.icon;
  copy_text(nid.szTip, s.tip);
  // An icon that is there already (Explorer kept it) is brought up to date.
  if (!Shell_NotifyIconW(NIM_ADD, &nid) && !Shell_NotifyIconW(NIM_MODIFY, &nid)) return false;
  s.added = true;
  NOTIFYICONDATAW v = icon_data(hwnd);
  v.uVersion = NOTIFYICON_VERSION_4;
  s.version4 = Shell_NotifyIconW(NIM_SETVERSION, &v) != FALSE;
  return true;
}

void remove_icon(HWND hwnd, TrayState& s) {
  if (!s.added) return;
  NOTIFYICONDATAW nid = icon_data(hwnd);
  Shell_NotifyIconW(NIM_DELETE, &nid);
  s.added = false;
}

// (Re)makes the menu and its actions; the default item is shown in bold.
void set_menu(TrayState& s, const std::vector<TrayMenuItem>& items) {
  if (s.menu != nullptr) DestroyMenu(s.menu);
  s.menu = CreatePopupMenu();
  s.actions.clear();
  s.default_action = nullptr;
  UINT cmd = FIRST_COMMAND;
  for (const TrayMenuItem& item : items) {
    const std::wstring text = win::wide(item.text);
    if (s.menu != nullptr) AppendMenuW(s.menu, MF_STRING, cmd, text.c_str());
    if (item.is_default && !s.default_action) {
      s.default_action = item.action;
      if (s.menu != nullptr) SetMenuDefaultItem(s.menu, cmd, FALSE);
    }
    s.actions.push_back(item.action);
    ++cmd;
  }
}

void set_tip(HWND hwnd, TrayState& s, const std::string& tip) {
  s.tip = tip;
  if (!s.added) return;  // add_icon gives it the new tip
  NOTIFYICONDATAW nid = icon_data(hwnd);
  nid.uFlags = NIF_TIP | NIF_SHOWTIP;
  copy_text(nid.szTip, s.tip);
  Shell_NotifyIconW(NIM_MODIFY, &nid);
}

void show_balloon(HWND hwnd, TrayState& s, const std::string& title, const std::string& message) {
  if (!s.added) return;  // no task bar to show it
  NOTIFYICONDATAW nid = icon_data(hwnd);
  nid.uFlags = NIF_INFO;
  copy_text(nid.szInfoTitle, title);
  copy_text(nid.szInfo, message.empty() ? std::string(" ") : message);  // an empty text hides the balloon
  nid.dwInfoFlags = NIIF_WARNING;
  Shell_NotifyIconW(NIM_MODIFY, &nid);
}

void show_menu(HWND hwnd, TrayState& s, POINT at) {
  if (s.menu == nullptr || s.menu_open) return;
  // The menu closes when the user clicks elsewhere only if its window is in
  // front; the empty message afterwards lets it close properly.
  SetForegroundWindow(hwnd);
  UINT flags = TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON | TPM_BOTTOMALIGN;
  flags |= GetSystemMetrics(SM_MENUDROPALIGNMENT) ? TPM_RIGHTALIGN : TPM_LEFTALIGN;
  // The actions of the menu that is shown, whatever replaces it meanwhile.
  const std::vector<std::function<void()>> actions = s.actions;
  s.menu_open = true;
  const UINT cmd = static_cast<UINT>(TrackPopupMenuEx(s.menu, flags, at.x, at.y, hwnd, nullptr));
  s.menu_open = false;
  PostMessageW(hwnd, WM_NULL, 0, 0);
  if (s.menu_later) {
    set_menu(s, *s.menu_later);
    s.menu_later.reset();
  }
  if (cmd >= FIRST_COMMAND && cmd - FIRST_COMMAND < actions.size()) run_action(actions[cmd - FIRST_COMMAND]);
}

POINT cursor() {
  POINT p{};
  GetCursorPos(&p);
  return p;
}

LRESULT CALLBACK tray_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  TrayState* s = state_of(hwnd);
  if (s != nullptr) {
    if (msg == s->taskbar_created && msg != 0) {
      // Explorer started anew and knows no icon: add it again.
      s->added = false;
      if (!add_icon(hwnd, *s)) SetTimer(hwnd, RETRY_TIMER, RETRY_MS, nullptr);
      return 0;
    }
    switch (msg) {
      case WM_TIMER:
        if (wp == RETRY_TIMER && (s->added || add_icon(hwnd, *s))) KillTimer(hwnd, RETRY_TIMER);
        return 0;
      case WM_TRAY_CALLBACK: {
        const UINT event = s->version4 ? LOWORD(lp) : static_cast<UINT>(lp);
        if (s->version4) {
          if (event == NIN_SELECT || event == NIN_KEYSELECT) {
            run_action(s->default_action);
          } else if (event == WM_CONTEXTMENU) {
            show_menu(hwnd, *s, POINT{static_cast<SHORT>(LOWORD(wp)), static_cast<SHORT>(HIWORD(wp))});
          }
        } else if (event == WM_LBUTTONUP) {
          run_action(s->default_action);
        } else if (event == WM_RBUTTONUP || event == WM_CONTEXTMENU) {
          show_menu(hwnd, *s, cursor());
        }
        return 0;
      }
      case WM_TRAY_MENU: {
        std::optional<std::vector<TrayMenuItem>> items;
        {
          std::lock_guard<std::mutex> lk(g_mu);
          items.swap(g_new_menu);
        }
        if (items) {
          if (s->menu_open) s->menu_later = std::move(items);
          else set_menu(*s, *items);
        }
        return 0;
      }
      case WM_TRAY_NOTIFY: {
        std::deque<std::pair<std::string, std::string>> notes;
        {
          std::lock_guard<std::mutex> lk(g_mu);
          notes.swap(g_notes);
        }
        for (const auto& [title, message] : notes) show_balloon(hwnd, *s, title, message);
        return 0;
      }
      case WM_TRAY_TIP: {
        std::optional<std::string> tip;
        {
          std::lock_guard<std::mutex> lk(g_mu);
          tip.swap(g_new_tip);
        }
        if (tip) set_tip(hwnd, *s, *tip);
        return 0;
      }
      case WM_TRAY_STOP:
        remove_icon(hwnd, *s);
        DestroyWindow(hwnd);
        return 0;
      case WM_DESTROY:
        remove_icon(hwnd, *s);
        PostQuitMessage(0);
        return 0;
      default:
        break;
    }
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

ATOM window_class() {
  static ATOM atom = [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = tray_proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = WINDOW_CLASS;
    return RegisterClassExW(&wc);
  }();
  return atom;
}

// An icon of 32-bit pixels with their alpha, not premultiplied (as in icon
// files); the mask is transparent where the pixels are (mostly)
// transparent, since the system shows an icon whose every alpha is 0 by its
// mask alone.
HICON icon_from_pixels(int w, int h, const std::uint8_t* rgba, const std::uint8_t* rgb) {
  BITMAPV5HEADER bh{};
  bh.bV5Size = sizeof bh;
  bh.bV5Width = w;
  bh.bV5Height = -h;  // top-down rows
  bh.bV5Planes = 1;
  bh.bV5BitCount = 32;
  bh.bV5Compression = BI_BITFIELDS;
  bh.bV5RedMask = 0x00FF0000;
  bh.bV5GreenMask = 0x0000FF00;
  bh.bV5BlueMask = 0x000000FF;
  bh.bV5AlphaMask = 0xFF000000;
  HDC dc = GetDC(nullptr);
  void* bits = nullptr;
  HBITMAP color = CreateDIBSection(dc, reinterpret_cast<BITMAPINFO*>(&bh), DIB_RGB_COLORS, &bits, nullptr, 0);
  ReleaseDC(nullptr, dc);
  if (color == nullptr || bits == nullptr) return nullptr;
  const int mask_stride = ((w + 15) / 16) * 2;  // monochrome rows are WORD-aligned
  std::vector<std::uint8_t> mask(static_cast<std::size_t>(mask_stride) * h, 0);
  auto* px = static_cast<std::uint32_t*>(bits);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * w + x;
      std::uint8_t r, g, b, a;
      if (rgba != nullptr) {
        r = rgba[i * 4], g = rgba[i * 4 + 1], b = rgba[i * 4 + 2], a = rgba[i * 4 + 3];
      } else {
        r = rgb[i * 3], g = rgb[i * 3 + 1], b = rgb[i * 3 + 2], a = 0xFF;
      }
      px[i] = (static_cast<std::uint32_t>(a) << 24) | (static_cast<std::uint32_t>(r) << 16) |
              (static_cast<std::uint32_t>(g) << 8) | b;
      if (a < 128) mask[static_cast<std::size_t>(y) * mask_stride + x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
    }
  HBITMAP mono = CreateBitmap(w, h, 1, 1, mask.data());
  ICONINFO ii{};
  ii.fIcon = TRUE;
  ii.hbmColor = color;
  ii.hbmMask = mono;
  HICON icon = mono != nullptr ? CreateIconIndirect(&ii) : nullptr;
  DeleteObject(color);
  if (mono != nullptr) DeleteObject(mono);
  return icon;
}

HICON make_icon(const TrayIcon& t) {
  if (!t.icon_path.empty()) {
    // The size the notification area shows; the file's nearest picture.
    const int cx = GetSystemMetrics(SM_CXSMICON), cy = GetSystemMetrics(SM_CYSMICON);
    const std::wstring path = win::wide(t.icon_path);
    if (auto icon = static_cast<HICON>(LoadImageW(nullptr, path.c_str(), IMAGE_ICON, cx, cy, LR_LOADFROMFILE)))
      return icon;
  }
  const int w = t.icon.width, h = t.icon.height;
  if (w > 0 && h > 0 && w <= 1024 && h <= 1024) {
    const auto n = static_cast<std::size_t>(w) * h;
    if (t.icon_rgba.size() == n * 4) {
      if (HICON icon = icon_from_pixels(w, h, t.icon_rgba.data(), nullptr)) return icon;
    } else if (t.icon.rgb.size() == n * 3) {
      if (HICON icon = icon_from_pixels(w, h, nullptr, t.icon.rgb.data())) return icon;
    }
  }
  // Nothing usable: a fully transparent square still gives the icon a place.
  const std::vector<std::uint8_t> blank(static_cast<std::size_t>(FALLBACK_SIZE) * FALLBACK_SIZE * 4, 0);
  return icon_from_pixels(FALLBACK_SIZE, FALLBACK_SIZE, blank.data(), nullptr);
}

bool task_bar_running() {
  // Asking for the desktop window first: Wine starts the process that draws
  // its desktop and task bar only when a program first needs the desktop,
  // and a program whose first window would be its icon's would never see one.
  // On Windows the desktop is always there and this changes nothing.
  GetDesktopWindow();
  return FindWindowW(L"Shell_TrayWnd", nullptr) != nullptr;
}

// The process runs in the window station of the user's session (not in a
// service's, which has no desktop the user sees).
bool interactive_window_station() {
  HWINSTA station = GetProcessWindowStation();
  if (station == nullptr) return false;
  USEROBJECTFLAGS flags{};
  DWORD needed = 0;
  if (!GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags, &needed)) return true;
  return (flags.dwFlags & WSF_VISIBLE) != 0;
}

}  // namespace

bool desktop_session() { return interactive_window_station(); }

bool tray_available() { return desktop_session() && task_bar_running(); }

void tray_run(const TrayIcon& t) {
  {
    std::lock_guard<std::mutex> lk(g_mu);
    if (g_running) throw Error("the tray icon is already shown");
    if (g_stop_pending) {
      g_stop_pending = false;
      return;
    }
    g_running = true;  // claimed: a second tray_run is refused from now on
  }
  struct Release {
    ~Release() {
      std::lock_guard<std::mutex> lk(g_mu);
      g_hwnd = nullptr;
      g_loop_thread = 0;
      g_running = false;
      g_stop_pending = false;
      g_new_menu.reset();
      g_new_tip.reset();
      g_notes.clear();
    }
  } release;
  win::ensure_dpi_awareness();
  if (window_class() == 0) throw win::last_error("cannot show a tray icon: no window class");

  TrayState s;
  s.tip = t.tooltip;
  s.taskbar_created = RegisterWindowMessageW(L"TaskbarCreated");
  const std::wstring title = win::wide(t.name.empty() ? std::string("Tarvelo") : t.name);
  HWND hwnd = CreateWindowExW(WS_EX_TOOLWINDOW, WINDOW_CLASS, title.c_str(), WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                              GetModuleHandleW(nullptr), nullptr);
  if (hwnd == nullptr) throw win::last_error("cannot show a tray icon: no window");
  // A program that runs as administrator hears Explorer's broadcast too.
  if (s.taskbar_created != 0) ChangeWindowMessageFilterEx(hwnd, s.taskbar_created, MSGFLT_ALLOW, nullptr);

  s.icon = make_icon(t);
  set_menu(s, t.menu);
  SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&s));

  struct CleanUp {
    HWND hwnd;
    TrayState& s;
    ~CleanUp() {
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
      remove_icon(hwnd, s);
      if (IsWindow(hwnd)) DestroyWindow(hwnd);
      if (s.menu != nullptr) DestroyMenu(s.menu);
      if (s.icon != nullptr) DestroyIcon(s.icon);
    }
  } clean_up{hwnd, s};

  if (!add_icon(hwnd, s)) {
    const DWORD code = GetLastError();
    if (!task_bar_running())
      throw Error("cannot show a tray icon: no task bar is running (" + win::error_text(code) + ")");
    SetTimer(hwnd, RETRY_TIMER, RETRY_MS, nullptr);  // Explorer is busy: again in a moment
  }
  {
    std::lock_guard<std::mutex> lk(g_mu);
    if (g_stop_pending) return;  // stopped while the icon was being made
    g_hwnd = hwnd;
    g_loop_thread = GetCurrentThreadId();
    // What came while the icon was being made.
    if (g_new_menu) PostMessageW(hwnd, WM_TRAY_MENU, 0, 0);
    if (!g_notes.empty()) PostMessageW(hwnd, WM_TRAY_NOTIFY, 0, 0);
    if (g_new_tip) PostMessageW(hwnd, WM_TRAY_TIP, 0, 0);
  }

  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

void tray_stop() {
  std::lock_guard<std::mutex> lk(g_mu);
  if (!g_running || g_hwnd == nullptr) {
    // Not running yet, or still making the icon: the loop ends as it starts.
    g_stop_pending = true;
    return;
  }
  if (GetCurrentThreadId() == g_loop_thread) {
    // From a menu action: the icon leaves the tray now (the action may end
    // the process next), the loop ends when the action returns.
    if (TrayState* s = state_of(g_hwnd)) remove_icon(g_hwnd, *s);
  }
  PostMessageW(g_hwnd, WM_TRAY_STOP, 0, 0);
}

void tray_set_menu(const std::vector<TrayMenuItem>& menu) {
  std::lock_guard<std::mutex> lk(g_mu);
  if (!g_running) return;
  g_new_menu = menu;
  if (g_hwnd != nullptr) PostMessageW(g_hwnd, WM_TRAY_MENU, 0, 0);
}

void tray_set_tooltip(const std::string& tooltip) {
  std::lock_guard<std::mutex> lk(g_mu);
  if (!g_running) return;
  g_new_tip = tooltip;
  if (g_hwnd != nullptr) PostMessageW(g_hwnd, WM_TRAY_TIP, 0, 0);
}

void tray_notify(const std::string& title, const std::string& message) {
  std::lock_guard<std::mutex> lk(g_mu);
  if (!g_running) throw Error("no tray icon is shown");
  g_notes.emplace_back(title, message);
  if (g_hwnd != nullptr) PostMessageW(g_hwnd, WM_TRAY_NOTIFY, 0, 0);
}

}  // namespace tarvelo::platform
