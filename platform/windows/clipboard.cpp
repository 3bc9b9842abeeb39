// Clipboard text on Win32: CF_UNICODETEXT both ways.
//
// Another program may hold the clipboard open for a moment (a clipboard
// manager reads every change, a program that copies writes several formats):
// opening it is tried again for about a second before it fails. Setting
// opens it for a hidden window of this thread, which becomes the owner
// (EmptyClipboard without an owner window would leave the new content
// without one); the window goes afterwards, the content stays.
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "platform/windows/desktop.h"

namespace tarvelo::platform {

namespace {

constexpr int OPEN_ATTEMPTS = 50;
constexpr auto OPEN_RETRY_PAUSE = std::chrono::milliseconds(20);

// A message-only window that owns what this thread puts on the clipboard.
class OwnerWindow {
 public:
  OwnerWindow() {
    hwnd_ = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, GetModuleHandleW(nullptr),
                            nullptr);
  }
  ~OwnerWindow() {
    if (hwnd_ != nullptr) DestroyWindow(hwnd_);
  }
  OwnerWindow(const OwnerWindow&) = delete;
  OwnerWindow& operator=(const OwnerWindow&) = delete;
  HWND get() const { return hwnd_; }

 private:
  HWND hwnd_ = nullptr;
};

// The clipboard, open while this object lives.
class OpenClipboardScope {
 public:
  explicit OpenClipboardScope(HWND owner) {
    DWORD code = 0;
    for (int i = 0; i < OPEN_ATTEMPTS; ++i) {
      if (OpenClipboard(owner)) {
        open_ = true;
        return;
      }
      code = GetLastError();
      std::this_thread::sleep_for(OPEN_RETRY_PAUSE);
    }
    throw Error("cannot open the clipboard: another program keeps it open (" +
                (code != 0 ? win::error_text(code) : std::string("no reason given")) + ")");
  }
  ~OpenClipboardScope() {
    if (open_) CloseClipboard();
  }
  OpenClipboardScope(const OpenClipboardScope&) = delete;
  OpenClipboardScope& operator=(const OpenClipboardScope&) = delete;

 private:
  bool open_ = false;
};

}  // namespace

void clipboard_set(const std::string& utf8) {
  const std::wstring text = win::wide(utf8);
  HGLOBAL mem = nullptr;
  if (!text.empty()) {
    const std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
    mem = GlobalAlloc(GMEM_MOVEABLE, bytes);
    if (mem == nullptr) throw win::last_error("cannot put text on the clipboard");
    void* p = GlobalLock(mem);
    if (p == nullptr) {
      const DWORD code = GetLastError();
      GlobalFree(mem);
      throw win::error("cannot put text on the clipboard", code);
    }
    std::memcpy(p, text.c_str(), bytes);
    GlobalUnlock(mem);
  }
  try {
    OwnerWindow owner;
    OpenClipboardScope open(owner.get());
    if (!EmptyClipboard()) throw win::last_error("cannot empty the clipboard");
    if (mem != nullptr) {
      if (SetClipboardData(CF_UNICODETEXT, mem) == nullptr)
        throw win::last_error("cannot put text on the clipboard");
      mem = nullptr;  // the system's now
    }
  } catch (...) {
    if (mem != nullptr) GlobalFree(mem);
    throw;
  }
}

std::optional<std::string> clipboard_get() {
  // The system offers CF_UNICODETEXT also for text that a program put there
  // in the older CF_TEXT or CF_OEMTEXT form.
  if (!IsClipboardFormatAvailable(CF_UNICODETEXT)) return std::nullopt;
  OpenClipboardScope open(nullptr);
  HANDLE h = GetClipboardData(CF_UNICODETEXT);
  if (h == nullptr) return std::nullopt;  // gone meanwhile, or not rendered
  const auto* p = static_cast<const wchar_t*>(GlobalLock(h));
  if (p == nullptr) return std::nullopt;
  // Up to the first NUL, and never past the memory block.
  const std::size_t units = GlobalSize(h) / sizeof(wchar_t);
  std::size_t n = 0;
  while (n < units && p[n] != L'\0') ++n;
  std::string out = win::narrow(std::wstring_view(p, n));
  GlobalUnlock(h);
  return out;
}

}  // namespace tarvelo::platform
