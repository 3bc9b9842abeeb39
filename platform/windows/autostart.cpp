// Starting with the user's session: the value "Tarvelo" of the current
// user's Run key, which Windows starts at login. The user may switch it off
// in the Task Manager's start-up list, which Windows records in the key
// StartupApproved\Run beside it; an entry switched off there is not enabled.
#include "platform/windows/text.h"

namespace tarvelo::platform {

namespace {

const wchar_t* const RUN_KEY = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
const wchar_t* const APPROVED_KEY = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";
const wchar_t* const VALUE = L"Tarvelo";

struct Key {
  HKEY h = nullptr;
  ~Key() {
    if (h) ::RegCloseKey(h);
  }
};

// True when the Task Manager's record says the entry was switched off: its
// first byte is odd (2 and 6 are on, 3 and 7 off).
bool switched_off() {
  Key k;
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, APPROVED_KEY, 0, KEY_QUERY_VALUE, &k.h) != ERROR_SUCCESS) return false;
  BYTE data[12] = {};
  DWORD size = sizeof data, type = 0;
  if (::RegQueryValueExW(k.h, VALUE, nullptr, &type, data, &size) != ERROR_SUCCESS) return false;
  return type == REG_BINARY && size >= 1 && (data[0] & 1) != 0;
}

}  // namespace

bool autostart_enabled() {
  Key k;
  LSTATUS rc = ::RegOpenKeyExW(HKEY_CURRENT_USER, RUN_KEY, 0, KEY_QUERY_VALUE, &k.h);
  if (rc == ERROR_FILE_NOT_FOUND) return false;
  if (rc != ERROR_SUCCESS) throw win::error("cannot read the start-up entry", static_cast<DWORD>(rc));
  DWORD type = 0, size = 0;
  rc = ::RegQueryValueExW(k.h, VALUE, nullptr, &type, nullptr, &size);
  if (rc == ERROR_FILE_NOT_FOUND) return false;
  if (rc != ERROR_SUCCESS) throw win::error("cannot read the start-up entry", static_cast<DWORD>(rc));
  if ((type != REG_SZ && type != REG_EXPAND_SZ) || size <= sizeof(wchar_t)) return false;
  return !switched_off();
}

void set_autostart(bool enabled, const std::string& program, const std::vector<std::string>& args) {
  Key k;
  LSTATUS rc = ::RegCreateKeyExW(HKEY_CURRENT_USER, RUN_KEY, 0, nullptr, 0, KEY_SET_VALUE | KEY_QUERY_VALUE,
                                 nullptr, &k.h, nullptr);
  if (rc != ERROR_SUCCESS) throw win::error("cannot open the start-up entries", static_cast<DWORD>(rc));
  if (!enabled) {
    rc = ::RegDeleteValueW(k.h, VALUE);
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND)
      throw win::error("cannot remove the start-up entry", static_cast<DWORD>(rc));
    return;
  }
  auto checked = [](const std::string& part) {
    if (part.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
      throw Error("cannot write a line break into the start-up entry: \"" + part + "\"");
    return win::wide(part);
  };
  if (program.find('"') != std::string::npos) throw Error("cannot start a program whose path holds a quote");
  // The program is always quoted: a path with spaces must not be read as a
  // shorter path that another program may occupy.
  std::wstring line = L"\"" + checked(program) + L"\"";
  for (const auto& a : args) {
    line += L' ';
    win::append_quoted(line, checked(a));
  }
  rc = ::RegSetValueExW(k.h, VALUE, 0, REG_SZ, reinterpret_cast<const BYTE*>(line.c_str()),
                        static_cast<DWORD>((line.size() + 1) * sizeof(wchar_t)));
  if (rc != ERROR_SUCCESS) throw win::error("cannot write the start-up entry", static_cast<DWORD>(rc));
  // Switched on again here: the Task Manager's "off" no longer holds.
  Key approved;
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, APPROVED_KEY, 0, KEY_SET_VALUE, &approved.h) == ERROR_SUCCESS)
    ::RegDeleteValueW(approved.h, VALUE);
}

}  // namespace tarvelo::platform
