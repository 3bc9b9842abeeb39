/*
 * Stores one resume encrypted on disk and keeps its clear text in memory for a limited time.
 * save() gets the key, encrypts, replaces the file and then fills the cache; load() answers from a
 * fresh cache or else decrypts the file and refills it. Both call _get_key() while holding the
 * lock, which is why the mutex is recursive. They report failures by a log line and a false or
 * empty result, not by an exception.
 */
#include "core/resume_manager.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <vector>

#include "lib/b64.h"
#include "lib/clock.h"
#include "lib/fernet.h"
#include "lib/files.h"
#include "lib/log.h"
#include "lib/utf8.h"
#include "platform/platform.h"

namespace tarvelo::core {
namespace {

constexpr const char* KEY_FILE = ".resume_key";
constexpr const char* RESUME_FILE = ".resume_encrypted";
// Fixed salt of the key derivation (24 ASCII bytes). The derived key is stored,
// never derived again, so the salt only has to stay fixed.
constexpr const char KEY_SALT[] = "tarvelo.resume.key.salt1";
static_assert(sizeof(KEY_SALT) - 1 == 24);
constexpr int KEY_ITERATIONS = 100000;

files::fs::path key_path() { return state_dir() / KEY_FILE; }
files::fs::path resume_path() { return state_dir() / RESUME_FILE; }

// A random UUID of version 4 in its canonical text form.
std::string uuid4() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("no secure random bytes available");
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    // Hyphens go before bytes 4, 6, 8 and 10, which gives the groups 8-4-4-4-12.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 0x0F];
  }
  return out;
}

// Turns the seed into 32 bytes in URL-safe base64, the form of a Fernet key.
std::string derive_key(const std::string& seed) {
  unsigned char out[32];
  if (PKCS5_PBKDF2_HMAC(seed.data(), static_cast<int>(seed.size()),
                        reinterpret_cast<const unsigned char*>(KEY_SALT), sizeof(KEY_SALT) - 1,
                        KEY_ITERATIONS, EVP_sha256(), sizeof out, out) != 1)
    throw std::runtime_error("key derivation failed");
  return b64::encode_url(std::string(reinterpret_cast<const char*>(out), sizeof out));
}

std::vector<std::uint8_t> to_bytes(const std::string& s) { return {s.begin(), s.end()}; }

}  // namespace

ResumeManager::ResumeManager() = default;

std::string ResumeManager::_get_key() {
  std::lock_guard lock(_mu);
  const auto path = key_path();
  if (files::exists(path)) {
    const std::string content = files::read_file(path);
    // A plain key, as key files written before protection held.
    if (fernet::is_valid_key(content)) return content;
    const auto clear = platform::unprotect(to_bytes(content));
    return std::string(clear.begin(), clear.end());
  }
  // The random UUID makes each derived key different, so a lost key file cannot be rebuilt and
  // tokens made under it stay unreadable.
  const std::string key = derive_key(platform::host_name() + "-" + uuid4());
  const auto sealed = platform::protect(to_bytes(key));
  // Written before the key is returned: if the write throws, nothing gets encrypted under a key
  // that was never stored.
  files::write_file_atomic(path, std::string(sealed.begin(), sealed.end()), /*secret=*/true);
  return key;
}

bool ResumeManager::save(const json& text) {
  std::lock_guard lock(_mu);
  try {
    const std::string key = _get_key();
    if (!text.is_string())
      throw std::invalid_argument(std::string("the resume must be a text, not ") + text.type_name());
    const std::string& plain = text.get_ref<const std::string&>();
    const std::string token = fernet::encrypt(key, plain);
    files::write_file_atomic(resume_path(), token, /*secret=*/true);
    // The cache changes only after the write succeeded, so a failed save leaves the earlier text
    // in both places.
    _cache = plain;
    _cache_time = clock::now_epoch();
    return true;
  } catch (const std::exception& e) {
    write_log_line(std::string("[ResumeManager] 保存失败: ") + e.what());
    return false;
  }
}

std::string ResumeManager::load() {
  std::lock_guard lock(_mu);
  // The age counts from the last save or disk read; a cache hit does not extend it. At 604799
  // seconds the cache still answers, at 604800 the file is read again. An empty cached text counts
  // as no cache.
  if (_cache && !_cache->empty() && clock::now_epoch() - _cache_time < static_cast<double>(_cache_ttl))
    return *_cache;
  const auto path = resume_path();
  if (!files::exists(path)) return "";
  try {
    const std::string key = _get_key();
    const std::string token = files::read_file(path);
    std::string plain = fernet::decrypt(key, token);
    // Tested before the cache is filled, so text that is not UTF-8 is never served from memory.
    if (!utf8::is_valid(plain)) throw std::runtime_error("the resume is not valid UTF-8 text");
    _cache = plain;
    _cache_time = clock::now_epoch();
    return plain;
  } catch (const std::exception& e) {
    write_log_line(std::string("[ResumeManager] 解密失败: ") + e.what());
    return "";
  }
}

// The key file stays, so the next save() uses the same key.
void ResumeManager::clear() {
  std::lock_guard lock(_mu);
  _cache.reset();
  files::remove_file(resume_path());
}

// Ignores the cache's age and decrypts nothing, so true does not promise that load() returns text.
bool ResumeManager::is_cached() {
  std::lock_guard lock(_mu);
  if (_cache && !_cache->empty()) return true;
  return files::exists(resume_path());
}

}  // namespace tarvelo::core
