// Between the program and its keyring module (tarvelo-keyring.so), which
// holds the Secret Service client: the program loads the module, and with it
// libsecret, GLib and D-Bus, only when it first needs the master key while a
// session bus is there.
#pragma once

#include <cstddef>
#include <cstdint>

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

}  // namespace tarvelo::platform::keyring_module
