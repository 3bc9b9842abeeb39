// The page's one-time codes and keys and the instance's proof: each checked
// against Python's hmac on the documented messages, each valid only as
// itself, on its port, under its token, and a code only once and for 60 s.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "lib/b64.h"
#include "lib/json_text.h"
#include "tests/support/python_oracle.h"
#include "tray/bridge_keys.h"

namespace tarvelo::bridge_keys {
namespace {

const std::string TOKEN = "Qk9SSU5HLXRva2VuLWZvci10aGUtdGVzdHMtMDAwMDA";
const std::string OTHER = "T1RIRVItdG9rZW4tZm9yLXRoZS10ZXN0cy0wMDAwMDA";
constexpr int PORT = 17890;
constexpr std::int64_t NOW = 1'767'225'600'000;  // 2026-01-01 00:00:00 UTC

std::string bytes_of(const std::string& text) {
  std::string padded = text;
  while (padded.size() % 4) padded += '=';
  return b64::decode_url(padded);
}

// Every character of the text in turn changed to another one of the alphabet.
std::vector<std::string> one_character_off(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::string t = text;
    t[i] = t[i] == 'A' ? 'B' : 'A';
    out.push_back(t);
  }
  return out;
}

TEST(BridgeKeys, EachIsTheHmacOfItsOwnDocumentedMessage) {
  if (auto why = test::python_missing()) GTEST_SKIP() << *why;
  const std::string code = make_code(TOKEN, PORT, NOW), key = make_page_key(TOKEN, PORT);
  const std::string challenge = make_challenge(), answer = proof(TOKEN, PORT, challenge);
  const json in = json::object({{"token", TOKEN},
                                {"port", PORT},
                                {"code", test::to_hex(bytes_of(code))},
                                {"key", test::to_hex(bytes_of(key))},
                                {"challenge", test::to_hex(bytes_of(challenge))}});
  const json py = test::run_python(R"(import hashlib, hmac, json, sys
i = json.load(open(sys.argv[1]))
def mac(label, data):
    msg = label.encode() + b"\n" + str(i["port"]).encode() + b"\n" + data
    return hmac.new(i["token"].encode(), msg, hashlib.sha256).digest()
code, key, challenge = (bytes.fromhex(i[k]) for k in ("code", "key", "challenge"))
out = {
    "code": mac("tarvelo/page-code/v1", code[:24])[:16].hex() == code[24:].hex() and len(code) == 40,
    "issued": int.from_bytes(code[:8], "big"),
    "key": mac("tarvelo/page-key/v1", key[:16]).hex() == key[16:].hex() and len(key) == 48,
    "proof": mac("tarvelo/instance-proof/v1", challenge).hex(),
}
open(sys.argv[2], "w").write(json.dumps(out))
)", json_text::dumps(in));
  EXPECT_EQ(py["code"], true);
  EXPECT_EQ(py["issued"], NOW);
  EXPECT_EQ(py["key"], true);
  EXPECT_EQ(test::to_hex(bytes_of(answer)), py["proof"].get<std::string>());
  EXPECT_EQ(code.size(), CODE_CHARS);
  EXPECT_EQ(key.size(), PAGE_KEY_CHARS);
  EXPECT_EQ(challenge.size(), CHALLENGE_CHARS);
}

// A code is good from when it was made (a little earlier on another clock)
// until 60 s later, for its port and token; nothing else passes as one, and
// no one kind passes as another (the proof is given to anyone who asks: it
// must never open the bridge).
TEST(BridgeKeys, EachKindIsValidOnlyAsItselfOnItsPortUnderItsToken) {
  const std::string code = make_code(TOKEN, PORT, NOW);
  const struct {
    const char* what;
    std::int64_t at;
    bool valid;
  } times[] = {
      {"at once", NOW, true},
      {"60 s later", NOW + 60'000, true},
      {"a moment after 60 s", NOW + 60'001, false},
      {"made 2 s ahead of this clock", NOW - CODE_SKEW_MS, true},
      {"made further ahead", NOW - CODE_SKEW_MS - 1, false},
  };
  for (const auto& t : times) {
    const auto c = check_code(code, TOKEN, PORT, t.at);
    EXPECT_EQ(c.has_value(), t.valid) << t.what;
    if (c) {
      EXPECT_EQ(c->issued_ms, NOW);
    }
  }
  const std::string key = make_page_key(TOKEN, PORT);
  const std::string challenge = make_challenge(), answer = proof(TOKEN, PORT, challenge);
  EXPECT_TRUE(is_page_key(key, TOKEN, PORT));
  EXPECT_TRUE(proof_matches(answer, TOKEN, PORT, challenge));
  EXPECT_NE(make_page_key(TOKEN, PORT), key) << "fresh each time";
  EXPECT_NE(make_code(TOKEN, PORT, NOW), code);
  EXPECT_NE(make_challenge(), challenge);

  EXPECT_FALSE(check_code(code, TOKEN, PORT + 1, NOW));
  EXPECT_FALSE(check_code(code, OTHER, PORT, NOW));
  EXPECT_FALSE(check_code(code, "", PORT, NOW));
  EXPECT_FALSE(is_page_key(key, TOKEN, PORT + 1));
  EXPECT_FALSE(is_page_key(key, OTHER, PORT));
  EXPECT_FALSE(is_page_key(key, "", PORT));
  EXPECT_FALSE(proof_matches(answer, TOKEN, PORT + 1, challenge)) << "a proof relayed from another port";
  EXPECT_FALSE(proof_matches(answer, OTHER, PORT, challenge));
  EXPECT_FALSE(proof_matches(answer, TOKEN, PORT, make_challenge()));
  EXPECT_FALSE(proof_matches(challenge, TOKEN, PORT, challenge)) << "the challenge handed back";

  for (const std::string& bad : one_character_off(code)) EXPECT_FALSE(check_code(bad, TOKEN, PORT, NOW)) << bad;
  for (const std::string& bad : one_character_off(key)) EXPECT_FALSE(is_page_key(bad, TOKEN, PORT)) << bad;
  for (const std::string& bad : one_character_off(answer)) EXPECT_FALSE(proof_matches(bad, TOKEN, PORT, challenge)) << bad;

  // Every kind, and the token, as every other kind.
  const std::vector<std::pair<std::string, std::string>> all = {
      {"code", code}, {"key", key}, {"proof", answer}, {"challenge", challenge}, {"token", TOKEN},
      {"code padded", code + "=="}, {"key with a space", key + " "}, {"empty", ""}};
  for (const auto& [what, v] : all) {
    EXPECT_EQ(check_code(v, TOKEN, PORT, NOW).has_value(), what == "code") << what;
    EXPECT_EQ(is_page_key(v, TOKEN, PORT), what == "key") << what;
    EXPECT_EQ(proof_matches(v, TOKEN, PORT, challenge), what == "proof") << what;
  }
  // The proof of a challenge made of a key's own bytes is no key either.
  const std::string key_bytes = bytes_of(key).substr(0, 32);
  std::string as_challenge = b64::encode_url(key_bytes);
  while (as_challenge.back() == '=') as_challenge.pop_back();
  EXPECT_FALSE(is_page_key(proof(TOKEN, PORT, as_challenge), TOKEN, PORT));
  for (const std::string& not_a_challenge : {std::string(""), code, key, challenge + "A", challenge.substr(1)})
    EXPECT_THROW(proof(TOKEN, PORT, not_a_challenge), std::invalid_argument) << not_a_challenge;
}

TEST(BridgeKeys, ACodeIsTakenOnceAndOnlyWhenMadeSinceTheStart) {
  CodeBook book(NOW);
  const std::string code = make_code(TOKEN, PORT, NOW + 5);
  EXPECT_TRUE(book.take(code, TOKEN, PORT, NOW + 10));
  EXPECT_FALSE(book.take(code, TOKEN, PORT, NOW + 10)) << "spent";
  EXPECT_FALSE(book.take(code, TOKEN, PORT, NOW + 30'000)) << "still spent";
  EXPECT_FALSE(book.take(make_code(TOKEN, PORT, NOW - 1), TOKEN, PORT, NOW + 10))
      << "made before this instance started, perhaps used at the previous one";
  EXPECT_FALSE(book.take(make_code(TOKEN, PORT, NOW), TOKEN, PORT + 1, NOW));
  EXPECT_FALSE(book.take(make_code(TOKEN, PORT, NOW), TOKEN, PORT, NOW + 61'000)) << "expired";
  // Long after, the spent codes are forgotten, and they stay refused (expired).
  const std::string late = make_code(TOKEN, PORT, NOW + 200'000);
  EXPECT_TRUE(book.take(late, TOKEN, PORT, NOW + 200'000));
  EXPECT_FALSE(book.take(code, TOKEN, PORT, NOW + 200'000));
  // A clock put back before the start: the codes made from then on count.
  EXPECT_TRUE(book.take(make_code(TOKEN, PORT, NOW - 3'600'000), TOKEN, PORT, NOW - 3'600'000));
}

}  // namespace
}  // namespace tarvelo::bridge_keys
