// The Fernet decoder: any token, under a fixed key, either decrypts or is
// refused with an error; never a crash. The base64 decoders beneath it too.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "lib/b64.h"
#include "lib/fernet.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string KEY = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";
  const std::string token(reinterpret_cast<const char*>(data), size);
  try {
    const std::string plain = tarvelo::fernet::decrypt(KEY, token);
    // Only a token made under the key decrypts; it says what it holds.
    (void)plain;
  } catch (const std::exception&) {
  }
  try {
    tarvelo::fernet::decrypt(KEY, token, 60, 499162800);
  } catch (const std::exception&) {
  }
  for (auto decode : {&tarvelo::b64::decode, &tarvelo::b64::decode_url, &tarvelo::b64::decode_lenient}) {
    try {
      decode(token);
    } catch (const std::exception&) {
    }
  }
  tarvelo::fernet::is_valid_key(token);
  return 0;
}
