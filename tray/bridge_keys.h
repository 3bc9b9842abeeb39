// What the bridge token vouches for without ever being sent: the page's
// one-time codes and page keys, and the proof a running instance gives a
// second start that it holds the token.
//
// Each is an HMAC-SHA256 under the token (the token's 43 characters as the
// key) over a message of its own kind: a label, the port, then fixed-length
// bytes,
//
//   "tarvelo/page-code/v1\n<port>\n" + issued (8 bytes, ms since the epoch, big-endian) + nonce (16)
//   "tarvelo/page-key/v1\n<port>\n"  + nonce (16)
//   "tarvelo/instance-proof/v1\n<port>\n" + challenge (32)
//
// so that no answer of one kind is ever valid as another (the proof is given
// to anyone who asks: its label keeps it from being a page key or a code), and
// none is valid on another port. All texts are URL-safe base64 without
// padding:
//
// - a one-time code: issued + nonce + the first 16 bytes of its HMAC (54
//   characters). It goes in the launcher's address, works for CODE_SECONDS
//   after it was made, and once (see CodeBook);
// - a page key: nonce + its HMAC (64 characters). The page gets it for a code
//   and sends it in the X-Tarvelo-Token header; any instance of the same user
//   on the same port accepts it, so an open tab survives a restart. It is
//   kept in the tab's sessionStorage, never in a file of ours;
// - a challenge: 32 random bytes (43 characters); its proof: the whole HMAC
//   (43 characters).
//
// Every comparison takes time that does not depend on where the values
// differ.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace tarvelo::bridge_keys {

// A code works this long after it was made.
inline constexpr std::int64_t CODE_SECONDS = 60;
// A code made up to this much "later" than the clock that checks it still
// works (two processes read the wall clock at different moments).
inline constexpr std::int64_t CODE_SKEW_MS = 2000;

inline constexpr std::size_t CODE_CHARS = 54;
inline constexpr std::size_t PAGE_KEY_CHARS = 64;
inline constexpr std::size_t CHALLENGE_CHARS = 43;

// A fresh code, made at `now_ms` for the bridge on `port`.
std::string make_code(const std::string& token, int port, std::int64_t now_ms);

// What a code that is genuine and not expired tells: its identity (for the
// one-time check) and when it was made.
struct Code {
  std::string id;
  std::int64_t issued_ms = 0;
};
// The code's facts when it was made under `token` for `port` and `now_ms` lies
// within CODE_SECONDS after it was made (CODE_SKEW_MS before it allowed);
// nothing for anything else.
std::optional<Code> check_code(const std::string& code, const std::string& token, int port, std::int64_t now_ms);

// A fresh page key for the bridge on `port`.
std::string make_page_key(const std::string& token, int port);
// True for a page key made under `token` for `port`.
bool is_page_key(const std::string& candidate, const std::string& token, int port);

// A fresh random challenge.
std::string make_challenge();
// The proof of holding `token` for a challenge sent to `port`; raises
// std::invalid_argument for a challenge that is not CHALLENGE_CHARS of the
// alphabet (32 bytes).
std::string proof(const std::string& token, int port, const std::string& challenge);
// True when `answer` is the proof for `challenge` on `port`.
bool proof_matches(const std::string& answer, const std::string& token, int port, const std::string& challenge);

// The codes that were used, each kept until it would have expired anyway:
// a code is taken once. Only codes made at or after `not_before_ms` are
// taken, so that a code made for (and perhaps used at) a previous instance
// of the program is not taken again by the next one.
class CodeBook {
 public:
  explicit CodeBook(std::int64_t not_before_ms) : not_before_ms_(not_before_ms) {}
  // True the first time a genuine, fresh code is presented; false for every
  // other code and every later time.
  bool take(const std::string& code, const std::string& token, int port, std::int64_t now_ms);

 private:
  std::mutex mu_;
  std::int64_t not_before_ms_;
  std::unordered_map<std::string, std::int64_t> spent_;  // id -> when it expires
};

// Milliseconds since the epoch on the program's clock.
std::int64_t now_ms();

}  // namespace tarvelo::bridge_keys
