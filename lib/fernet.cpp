/*
 * Seals text into signed, encrypted tokens and opens them again. One key splits into a signing
 * half and an encryption half. encrypt picks the IV and the time and hands them to encrypt_at,
 * which lays out version, time stamp, IV and ciphertext, signs all of that and encodes the result
 * as url-safe base64. decrypt takes the same layout apart: it checks shape, version and, if asked,
 * age, then the signature, and only then deciphers. Keys come with each call and are not kept.
 */
#include "lib/fernet.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <memory>

#include "lib/b64.h"
#include "lib/clock.h"

namespace tarvelo::fernet {
namespace {

constexpr unsigned char VERSION = 0x80;
constexpr std::size_t HEADER = 1 + 8 + 16;  // version, time stamp, IV
constexpr std::size_t MAC = 32;
constexpr std::uint64_t MAX_CLOCK_SKEW = 60;

struct Keys {
  std::string signing;     // first 16 bytes
  std::string encryption;  // last 16 bytes
};

// Decodes a key; nullopt when it is not a valid one.
std::optional<Keys> split_key(const std::string& key) {
  if (key.size() != 44) return std::nullopt;
  std::string raw;
  try {
    raw = b64::decode_url(key);
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
  // The text length does not settle this: 44 characters decode to 33, 32 or 31 bytes with no, one
  // or two '=' at the end.
  if (raw.size() != 32) return std::nullopt;
  return Keys{raw.substr(0, 16), raw.substr(16)};
}

std::string hmac_sha256(const std::string& key, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len))
    throw std::runtime_error("HMAC-SHA256 failed");
  return std::string(reinterpret_cast<char*>(out), len);
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// AES-128-CBC with PKCS#7 padding; nullopt when decryption finds bad padding.
std::optional<std::string> aes_cbc(bool encrypt, const std::string& key, const std::string& iv,
                                   const std::string& in) {
  // OpenSSL reads 16 bytes each from key and IV and never sees the string sizes, so callers must
  // pass strings of that length.
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx) throw std::runtime_error("cannot create cipher context");
  auto k = reinterpret_cast<const unsigned char*>(key.data());
  auto v = reinterpret_cast<const unsigned char*>(iv.data());
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, k, v, encrypt ? 1 : 0) != 1)
    throw std::runtime_error("cannot initialise AES-128-CBC");
  // Padding adds 1 to 16 bytes when encrypting, so 16 spare bytes are enough: 16 bytes in give 32
  // out, and so do 20. The final step writes right after the n1 bytes of the update, and resize
  // cuts off what neither filled.
  std::string out(in.size() + 16, '\0');
  int n1 = 0, n2 = 0;
  auto o = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_CipherUpdate(ctx.get(), o, &n1, reinterpret_cast<const unsigned char*>(in.data()),
                       static_cast<int>(in.size())) != 1)
    return std::nullopt;
  if (EVP_CipherFinal_ex(ctx.get(), o + n1, &n2) != 1) return std::nullopt;
  out.resize(static_cast<std::size_t>(n1 + n2));
  return out;
}

}  // namespace

std::string generate_key() {
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) throw std::runtime_error("no secure random bytes available");
  std::string key = b64::encode_url(std::string(reinterpret_cast<char*>(raw), sizeof raw));
  OPENSSL_cleanse(raw, sizeof raw);
  return key;
}

bool is_valid_key(const std::string& key) { return split_key(key).has_value(); }

std::string encrypt_at(const std::string& key, const std::string& plain, std::uint64_t timestamp,
                       const std::string& iv16) {
  auto keys = split_key(key);
  if (!keys) throw std::invalid_argument("Fernet key must be 32 url-safe base64-encoded bytes");
  if (iv16.size() != 16) throw std::invalid_argument("Fernet IV must be 16 bytes");
  auto cipher = aes_cbc(true, keys->encryption, iv16, plain);
  if (!cipher) throw std::runtime_error("AES-128-CBC encryption failed");
  std::string token;
  token.reserve(HEADER + cipher->size() + MAC);
  token += static_cast<char>(VERSION);
  // The time stamp goes in as 8 bytes, highest first, and decrypt reads it back in that order:
  // 1700000000 ends in 65 53 F1 00.
  for (int shift = 56; shift >= 0; shift -= 8) token += static_cast<char>((timestamp >> shift) & 0xFF);
  token += iv16;
  token += *cipher;
  // The signature is computed before it is appended, so it covers every byte in front of it.
  token += hmac_sha256(keys->signing, token);
  return b64::encode_url(token);
}

std::string encrypt(const std::string& key, const std::string& plain) {
  unsigned char iv[16];
  if (RAND_bytes(iv, sizeof iv) != 1) throw std::runtime_error("no secure random bytes available");
  double now = clock::now_epoch();
  // Converting a negative double to an unsigned type is undefined, so a clock before 1970 counts
  // as 0.
  auto ts = now > 0 ? static_cast<std::uint64_t>(now) : 0;
  return encrypt_at(key, plain, ts, std::string(reinterpret_cast<char*>(iv), sizeof iv));
}

std::string decrypt(const std::string& key, const std::string& token,
                    std::optional<std::uint64_t> ttl, std::optional<std::uint64_t> now) {
  auto keys = split_key(key);
  if (!keys) throw InvalidToken("invalid Fernet key");
  std::string raw;
  try {
    raw = b64::decode_url(token);
  } catch (const std::invalid_argument&) {
    throw InvalidToken("token is not url-safe base64");
  }
  // Even empty text is padded to one block, so the shortest token has 25 + 16 + 32 = 73 bytes. The
  // fixed offsets used below rely on this test.
  if (raw.size() < HEADER + 16 + MAC || (raw.size() - HEADER - MAC) % 16 != 0)
    throw InvalidToken("token has the wrong length");
  if (static_cast<unsigned char>(raw[0]) != VERSION) throw InvalidToken("unknown token version");
  std::uint64_t ts = 0;
  for (int i = 1; i <= 8; ++i) ts = (ts << 8) | static_cast<unsigned char>(raw[i]);
  // Without ttl, `now` is ignored and the clock is not read. Both limits are inclusive: with ts
  // 1000 and ttl 30, time 1030 passes and 1031 is expired; at time 1000, ts 1060 passes and 1061
  // is refused.
  if (ttl) {
    std::uint64_t t;
    if (now) {
      t = *now;
    } else {
      double n = clock::now_epoch();
      t = n > 0 ? static_cast<std::uint64_t>(n) : 0;
    }
    // Overflow-safe forms of ts + ttl < t and t + skew < ts.
    if (ts < t && t - ts > *ttl) throw InvalidToken("token has expired");
    if (ts > t && ts - t > MAX_CLOCK_SKEW) throw InvalidToken("token is from the future");
  }
  std::size_t body = raw.size() - MAC;
  std::string expected = hmac_sha256(keys->signing, raw.substr(0, body));
  // Compares in a time that does not depend on where the bytes differ. It must come before
  // deciphering, so that a padding error can only be reported for a token whose signature matched.
  if (CRYPTO_memcmp(expected.data(), raw.data() + body, MAC) != 0)
    throw InvalidToken("token signature does not match");
  auto plain = aes_cbc(false, keys->encryption, raw.substr(9, 16), raw.substr(HEADER, body - HEADER));
  if (!plain) throw InvalidToken("token padding is wrong");
  return *plain;
}

}  // namespace tarvelo::fernet
