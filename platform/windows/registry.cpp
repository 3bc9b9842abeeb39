// Text values of the current user's registry (HKEY_CURRENT_USER).
#include "platform/windows/text.h"

namespace tarvelo::platform {

// Asks for the value's size first and then its data, since the size isn't known beforehand. A
// missing key or value throws rather than giving an empty string.
std::string registry_read_user(const std::string& key_path, const std::string& value_name) {
  const std::string where = "HKEY_CURRENT_USER\\" + key_path + "\\" + value_name;
  HKEY key = nullptr;
  LSTATUS rc = ::RegOpenKeyExW(HKEY_CURRENT_USER, win::wide(key_path).c_str(), 0, KEY_QUERY_VALUE, &key);
  if (rc != ERROR_SUCCESS) throw win::error("cannot read " + where, static_cast<DWORD>(rc));
  // Declared only once the key is open, so each return or throw below closes it exactly once.
  struct Close {
    HKEY k;
    ~Close() { ::RegCloseKey(k); }
  } close{key};
  const std::wstring name = win::wide(value_name);
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD type = 0, size = 0;
    rc = ::RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size);
    if (rc != ERROR_SUCCESS) throw win::error("cannot read " + where, static_cast<DWORD>(rc));
    if (type != REG_SZ && type != REG_EXPAND_SZ) throw Error("cannot read " + where + ": it is not a text value");
    // The size is in bytes: 10 bytes give 5 characters plus one spare, so even an empty value has
    // a buffer to read into.
    std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
    // Holds the buffer's capacity in bytes going in and the bytes stored coming out.
    DWORD got = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
    rc = ::RegQueryValueExW(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &got);
    if (rc == ERROR_MORE_DATA) continue;  // it grew in between
    if (rc != ERROR_SUCCESS) throw win::error("cannot read " + where, static_cast<DWORD>(rc));
    buf.resize(got / sizeof(wchar_t));
    // The stored text may or may not end with its terminating zero.
    while (!buf.empty() && buf.back() == L'\0') buf.pop_back();
    if (type == REG_EXPAND_SZ) {
      // The count includes the terminating zero, hence the n - 1 below. If either call fails, the
      // text is returned unexpanded.
      DWORD n = ::ExpandEnvironmentStringsW(buf.c_str(), nullptr, 0);
      if (n > 0) {
        std::wstring expanded(n, L'\0');
        n = ::ExpandEnvironmentStringsW(buf.c_str(), expanded.data(), n);
        if (n > 0) {
          expanded.resize(n - 1);
          buf = expanded;
        }
      }
    }
    return win::narrow(buf);
  }
  throw Error("cannot read " + where + ": it keeps changing");
}

}  // namespace tarvelo::platform
