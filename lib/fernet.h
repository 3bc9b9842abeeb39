// Fernet tokens (version 0x80, AES-128-CBC + HMAC-SHA256) on OpenSSL.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace tarvelo::fernet {

class InvalidToken : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A new key: 32 random bytes, url-safe base64, padded (44 characters).
std::string generate_key();
// True when `key` is 44 characters of url-safe base64 decoding to 32 bytes.
bool is_valid_key(const std::string& key);

// Encrypts with the given time stamp and IV (for tests); raises
// std::invalid_argument on a bad key.
std::string encrypt_at(const std::string& key, const std::string& plain, std::uint64_t timestamp,
                       const std::string& iv16);
// Encrypts with the current time and a fresh random IV.
std::string encrypt(const std::string& key, const std::string& plain);

// Decrypts; raises InvalidToken on any fault (bad key, format, signature,
// padding). With `ttl` and `now`, also refuses tokens older than ttl or more
// than 60 s in the future, as the format prescribes; without ttl the age is
// not tested.
std::string decrypt(const std::string& key, const std::string& token,
                    std::optional<std::uint64_t> ttl = std::nullopt,
                    std::optional<std::uint64_t> now = std::nullopt);

}  // namespace tarvelo::fernet
