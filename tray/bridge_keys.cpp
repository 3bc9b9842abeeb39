/*
 * Makes and checks short texts that can only be produced by a holder of the bridge token, without
 * the token appearing in them. Makers join random or received bytes with a keyed MAC and encode
 * the result; checkers decode strictly, recompute the MAC from the decoded bytes and compare.
 * Codes also carry their time of issue, and CodeBook adds the single-use rule on top of
 * check_code. Apart from CodeBook, nothing here keeps state, so another process with the same
 * token and port reaches the same verdict on a key or proof.
 */
#include "tray/bridge_keys.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cmath>
#include <cstdint>
#include <iterator>
#include <stdexcept>

#include "lib/b64.h"
#include "lib/clock.h"

namespace tarvelo::bridge_keys {

namespace {

// Sizes in bytes, which must stay in step with the character counts in the header: a code is 8 +
// 16 + 16 = 40 bytes, or 54 characters unpadded; a page key is 16 + 32 = 48 bytes, or 64
// characters.
constexpr std::size_t NONCE = 16, ISSUED = 8, CODE_MAC = 16, MAC = 32, CHALLENGE = 32;

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    throw std::runtime_error("no secure random bytes available");
  return out;
}

std::string mac(const std::string& token, const char* label, int port, const std::string& bytes) {
  // The label and the port each end with a newline, and neither contains one, so two different
  // label and port pairs cannot yield the same message.
  const std::string message = std::string(label) + "\n" + std::to_string(port) + "\n" + bytes;
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!HMAC(EVP_sha256(), token.data(), static_cast<int>(token.size()),
            reinterpret_cast<const unsigned char*>(message.data()), message.size(), out, &n) ||
      n != MAC)
    throw std::runtime_error("HMAC-SHA256 failed");
  return std::string(reinterpret_cast<const char*>(out), n);
}

const char* CODE_LABEL = "tarvelo/page-code/v1";
const char* KEY_LABEL = "tarvelo/page-key/v1";
const char* PROOF_LABEL = "tarvelo/instance-proof/v1";

std::string encode(const std::string& bytes) {
  std::string t = b64::encode_url(bytes);
  while (!t.empty() && t.back() == '=') t.pop_back();
  return t;
}

// The bytes of `text` when it is exactly `chars` characters of the URL-safe
// alphabet (unpadded) decoding to `bytes` bytes.
std::optional<std::string> decode(const std::string& text, std::size_t chars, std::size_t bytes) {
  if (text.size() != chars) return std::nullopt;
  for (unsigned char c : text)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return std::nullopt;
  // Restores the padding that encode strips: 54 characters grow to 56, 43 to 44, and 64 need none.
  std::string padded = text;
  while (padded.size() % 4 != 0) padded += '=';
  try {
    std::string raw = b64::decode_url(padded);
    if (raw.size() != bytes) return std::nullopt;
    // One text per value: the unused low bits of the last character are zero.
    if (encode(raw) != text) return std::nullopt;
    return raw;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool same(const std::string& a, const std::string& b) {
  // Two empty texts do not match, so a missing value can never pass as a correct one.
  return a.size() == b.size() && !a.empty() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// An HMAC under an empty key could be computed by anyone, so makers throw and checkers refuse when
// there is no token.
bool usable(const std::string& token) { return !token.empty(); }

}  // namespace

std::int64_t now_ms() { return static_cast<std::int64_t>(std::floor(clock::now_epoch() * 1000.0)); }

std::string make_code(const std::string& token, int port, std::int64_t now) {
  if (!usable(token)) throw std::invalid_argument("no token to make a code under");
  std::string issued(ISSUED, '\0');
  auto v = static_cast<std::uint64_t>(now);
  // Fills from the last byte backwards, giving big-endian order: 258 ends in the bytes 01 02.
  // check_code reads them back in the same order.
  for (std::size_t i = ISSUED; i-- > 0; v >>= 8) issued[i] = static_cast<char>(v & 0xFF);
  const std::string body = issued + random_bytes(NONCE);
  return encode(body + mac(token, CODE_LABEL, port, body).substr(0, CODE_MAC));
}

std::optional<Code> check_code(const std::string& code, const std::string& token, int port, std::int64_t now) {
  if (!usable(token)) return std::nullopt;
  const auto raw = decode(code, CODE_CHARS, ISSUED + NONCE + CODE_MAC);
  if (!raw) return std::nullopt;
  const std::string body = raw->substr(0, ISSUED + NONCE);
  // The MAC is checked before the time of issue is read, so the bytes interpreted below are known
  // to come from a token holder.
  if (!same(raw->substr(ISSUED + NONCE), mac(token, CODE_LABEL, port, body).substr(0, CODE_MAC))) return std::nullopt;
  std::uint64_t issued = 0;
  for (std::size_t i = 0; i < ISSUED; ++i) issued = (issued << 8) | static_cast<unsigned char>((*raw)[i]);
  if (issued > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  const auto at = static_cast<std::int64_t>(issued);
  // Both ends are inclusive. A code issued at 100000 is accepted while now is between 98000 and
  // 160000, and refused at 160001.
  if (at > now + CODE_SKEW_MS || now - at > CODE_SECONDS * 1000) return std::nullopt;
  // The identity is the 16-byte nonce alone, which CodeBook uses as its key.
  return Code{body.substr(ISSUED), at};
}

std::string make_page_key(const std::string& token, int port) {
  if (!usable(token)) throw std::invalid_argument("no token to make a page key under");
  const std::string nonce = random_bytes(NONCE);
  return encode(nonce + mac(token, KEY_LABEL, port, nonce));
}

bool is_page_key(const std::string& candidate, const std::string& token, int port) {
  if (!usable(token)) return false;
  const auto raw = decode(candidate, PAGE_KEY_CHARS, NONCE + MAC);
  // The full 32-byte MAC is compared. A page key holds no time, so it stays valid for as long as
  // the token and port do.
  return raw && same(raw->substr(NONCE), mac(token, KEY_LABEL, port, raw->substr(0, NONCE)));
}

std::string make_challenge() { return encode(random_bytes(CHALLENGE)); }

std::string proof(const std::string& token, int port, const std::string& challenge) {
  const auto raw = decode(challenge, CHALLENGE_CHARS, CHALLENGE);
  if (!raw) throw std::invalid_argument("the challenge must be 32 bytes in URL-safe base64");
  if (!usable(token)) throw std::invalid_argument("no token to prove");
  return encode(mac(token, PROOF_LABEL, port, *raw));
}

bool proof_matches(const std::string& answer, const std::string& token, int port, const std::string& challenge) {
  // The challenge is decoded here first because proof throws on a malformed one, whereas this
  // function answers false.
  if (!usable(token) || !decode(challenge, CHALLENGE_CHARS, CHALLENGE)) return false;
  return same(answer, proof(token, port, challenge));
}

bool CodeBook::take(const std::string& code, const std::string& token, int port, std::int64_t now) {
  const auto c = check_code(code, token, port, now);
  if (!c) return false;
  // One lock covers the purge and the insertion, so when two requests present the same code
  // together only one emplace succeeds.
  std::lock_guard lock(mu_);
  // A clock put back to before the start: every code of the last minute
  // counts (the codes of a previous instance cannot be told apart then).
  if (now < not_before_ms_) not_before_ms_ = now - CODE_SECONDS * 1000;
  if (c->issued_ms < not_before_ms_) return false;
  // Dropping expired entries on each accepted attempt keeps the map limited to recent codes.
  for (auto it = spent_.begin(); it != spent_.end();)
    it = it->second < now ? spent_.erase(it) : std::next(it);
  // Kept past the last moment it could still be taken.
  return spent_.emplace(c->id, c->issued_ms + CODE_SECONDS * 1000 + 1).second;
}

}  // namespace tarvelo::bridge_keys
