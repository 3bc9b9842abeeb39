/*
 * Converts strings by asking the system for the length first and filling a buffer of that size
 * second. Error wording builds on this: the system's message is fetched as UTF-16, trimmed,
 * narrowed and joined with the numeric code, and the exception helpers add the caller's words in
 * front. Command line quoting stands apart and works on UTF-16 alone.
 */
#include "platform/windows/text.h"

#include <climits>

#include "lib/files.h"

namespace tarvelo::platform::win {

std::wstring wide(std::string_view utf8) {
  // The system call treats a length of zero as an error, so empty text returns early.
  if (utf8.empty()) return {};
  if (utf8.size() > static_cast<std::size_t>(INT_MAX)) throw Error("text too long for the system");
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) throw last_error("cannot convert text to UTF-16");
  // The length was passed explicitly, so n counts no terminating NUL and matches the string's
  // size.
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  if (utf16.size() > static_cast<std::size_t>(INT_MAX)) throw Error("text too long for the system");
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0,
                                      nullptr, nullptr);
  if (n <= 0) throw last_error("cannot convert text to UTF-8");
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr,
                        nullptr);
  return out;
}

// Backslashes are special only in front of a quote, so each run is counted before it is written.
// Inside the quotes, a\b stays as it is, while a\"b has a run of 1 before a quote and gets 1 * 2 +
// 1 = 3 backslashes. An empty argument becomes "", or it would vanish from the command line.
void append_quoted(std::wstring& out, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    out += arg;
    return;
  }
  out += L'"';
  for (auto it = arg.begin();; ++it) {
    std::size_t backslashes = 0;
    while (it != arg.end() && *it == L'\\') {
      ++it;
      ++backslashes;
    }
    if (it == arg.end()) {
      out.append(backslashes * 2, L'\\');
      break;
    }
    if (*it == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
      out += L'"';
    } else {
      out.append(backslashes, L'\\');
      out += *it;
    }
  }
  out += L'"';
}

std::string path_text(const std::filesystem::path& p) { return files::path_to_utf8(p); }

std::string error_text(DWORD code) {
  wchar_t* buf = nullptr;
  // The system allocates the message, hence LocalFree below. Inserts are left unexpanded because
  // no arguments are passed for them.
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  // WinHTTP's codes (12001..12192) are worded by winhttp.dll, not the system.
  HMODULE winhttp = nullptr;
  if (code >= 12000 && code < 12200) {
    winhttp = ::GetModuleHandleW(L"winhttp.dll");
    if (winhttp) flags |= FORMAT_MESSAGE_FROM_HMODULE;
  }
  DWORD n = ::FormatMessageW(flags, winhttp, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n > 0 && buf) {
    std::wstring_view w(buf, n);
    while (!w.empty() && (w.back() == L'\r' || w.back() == L'\n' || w.back() == L' '))
      w.remove_suffix(1);
    // A message that cannot be converted must not replace the error being reported; text stays
    // empty and the generic wording with the code is used.
    try {
      text = narrow(w);
    } catch (const Error&) {
    }
  }
  if (buf) ::LocalFree(buf);
  if (text.empty()) text = "system error";
  return text + " (" + std::to_string(code) + ")";
}

Error error(const std::string& what, DWORD code) { return Error(what + ": " + error_text(code)); }

Error last_error(const std::string& what) { return error(what, ::GetLastError()); }

}  // namespace tarvelo::platform::win
