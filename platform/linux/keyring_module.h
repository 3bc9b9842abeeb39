// Between the program and its keyring module (tarvelo-keyring.so), which
// holds the Secret Service client: the program loads the module, and with it
// libsecret, GLib and D-Bus, only when it first needs the master key while a
// session bus is there.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace tarvelo::platform::keyring_module {

inline constexpr int VERSION = 1;
inline constexpr const char* FILE_NAME = "tarvelo-keyring.so";
// extern "C" const Entry* tarvelo_keyring_module(); in the module.
inline constexpr const char* ENTRY_SYMBOL = "tarvelo_keyring_module";
inline constexpr std::size_t KEY_BYTES = 32;

enum : int { UNAVAILABLE = 0, FOUND = 1, LOCKED = 2 };

struct Entry {
  int version;
  // The master key in the Secret Service, never prompting the user: FOUND
  // (the key is in `key`; `fresh` was stored when there was none and the
  // default collection is open), LOCKED (the key is there, locked), or
  // UNAVAILABLE (no service, no open collection, or no answer within
  // `timeout_seconds`). Both arrays hold KEY_BYTES bytes.
  int (*master_key)(std::uint8_t* key, const std::uint8_t* fresh, double timeout_seconds);
};

// The master key as stored, in the key file and in the Secret Service alike:
// lower-case hex; reading ignores trailing white space and either case.
using Key = std::array<std::uint8_t, KEY_BYTES>;

inline std::string to_hex(const Key& k) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (auto b : k) {
    s.push_back(digits[b >> 4]);
    s.push_back(digits[b & 15]);
  }
  return s;
}

inline std::optional<Key> from_hex(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t'))
    s.pop_back();
  if (s.size() != KEY_BYTES * 2) return std::nullopt;
  Key k{};
  for (std::size_t i = 0; i < KEY_BYTES; ++i) {
    int v = 0;
    for (int j = 0; j < 2; ++j) {
      char c = s[i * 2 + j];
      int d = (c >= '0' && c <= '9') ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                       : -1;
      if (d < 0) return std::nullopt;
      v = v * 16 + d;
    }
    k[i] = static_cast<std::uint8_t>(v);
  }
  return k;
}

}  // namespace tarvelo::platform::keyring_module
