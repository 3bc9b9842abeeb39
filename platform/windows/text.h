// The one place where the Windows layer turns text between UTF-8 (what the
// rest of the program speaks) and UTF-16 (what the *W functions of Win32
// take), and where it words the system's error codes.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace tarvelo::platform::win {

// UTF-8 to UTF-16. Bytes that are not UTF-8 become U+FFFD.
std::wstring wide(std::string_view utf8);
// UTF-16 to UTF-8. An unpaired surrogate becomes U+FFFD.
std::string narrow(std::wstring_view utf16);
// A path as UTF-8, for messages.
std::string path_text(const std::filesystem::path& p);

// One argument of a command line, quoted as CommandLineToArgvW and the C
// runtime read it back.
void append_quoted(std::wstring& out, const std::wstring& arg);

// The system's own wording of an error code (GetLastError, WSAGetLastError,
// HRESULT), without the trailing line break, followed by its number:
// "拒绝访问。 (5)" on a Chinese system, "Access is denied. (5)" on an
// English one.
std::string error_text(DWORD code);
// Error("<what>: <the system's wording>").
Error error(const std::string& what, DWORD code);
// Error("<what>: ...") with GetLastError().
Error last_error(const std::string& what);

// Closes a handle when it goes out of scope.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& o) noexcept : h_(o.release()) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset(HANDLE h = nullptr) {
    if (valid()) ::CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace tarvelo::platform::win
