// Fernet tokens against the published test vectors, plus keys, round trips,
// tampering and the age rules.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

#include "lib/b64.h"
#include "lib/clock.h"
#include "lib/fernet.h"
#include "lib/files.h"
#include "lib/json_text.h"
#include "tests/support/fixtures.h"

namespace tarvelo::fernet {
namespace {

// The published vectors, kept in the repository's fixtures.
json vectors(const std::string& name) {
  return json_text::parse(files::read_file(test::data_path("fernet/" + name)));
}

// "1985-10-26T01:20:01-07:00" -> seconds since the epoch.
std::uint64_t parse_time(const std::string& s) {
  int y, mo, d, h, mi, sec, oh, om;
  char sign;
  // The sign is read as a character of its own, so that an offset such as -00:30 does not lose it.
  // Fewer than nine converted fields means a malformed time.
  if (std::sscanf(s.c_str(), "%d-%d-%dT%d:%d:%d%c%d:%d", &y, &mo, &d, &h, &mi, &sec, &sign, &oh, &om) != 9)
    throw std::invalid_argument("bad time " + s);
  using namespace std::chrono;
  auto days = sys_days{year{y} / month{static_cast<unsigned>(mo)} / day{static_cast<unsigned>(d)}};
  long long t = duration_cast<seconds>(days.time_since_epoch()).count() + h * 3600 + mi * 60 + sec;
  // Local time is UTC plus the offset, so the offset is subtracted: 01:20:01 at -07:00 gives off =
  // -25200 and therefore 08:20:01 UTC.
  long long off = (oh * 3600 + om * 60) * (sign == '-' ? -1 : 1);
  return static_cast<std::uint64_t>(t - off);
}

// Turns a JSON array of byte values, the form in which the vectors give the IV, into a byte
// string.
std::string bytes_of(const json& arr) {
  std::string out;
  for (const auto& b : arr) out += static_cast<char>(b.get<int>());
  return out;
}

TEST(Fernet, GenerateVectorsGiveTheSameTokens) {
  json cases = vectors("generate.json");
  // With an empty list the loop would check nothing and the test would still pass.
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    // With the time and the IV both given, the token is fully determined and can be compared as
    // text.
    EXPECT_EQ(encrypt_at(c["secret"], c["src"], parse_time(c["now"]), bytes_of(c["iv"])),
              c["token"].get<std::string>());
  }
}

TEST(Fernet, VerifyVectorsDecrypt) {
  json cases = vectors("verify.json");
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    std::uint64_t now = parse_time(c["now"]);
    EXPECT_EQ(decrypt(c["secret"], c["token"], c["ttl_sec"].get<std::uint64_t>(), now),
              c["src"].get<std::string>());
    // Leaving out the ttl switches off the age test, so the token must decrypt however old it is.
    EXPECT_EQ(decrypt(c["secret"], c["token"]), c["src"].get<std::string>());
  }
}

TEST(Fernet, InvalidVectorsAreRefusedAndOnlyTheAgeCasesPassWithoutTtl) {
  json cases = vectors("invalid.json");
  ASSERT_GE(cases.size(), 10u);
  std::set<std::string> passed_without_ttl;
  for (const auto& c : cases) {
    std::string desc = c["desc"];
    SCOPED_TRACE(desc);
    EXPECT_THROW(decrypt(c["secret"], c["token"], c["ttl_sec"].get<std::uint64_t>(), parse_time(c["now"])),
                 InvalidToken);
    // Trying again without a ttl separates the causes: a token refused only for its timestamp now
    // decrypts, while a damaged one still throws.
    try {
      decrypt(c["secret"], c["token"]);
      passed_without_ttl.insert(desc);
    } catch (const InvalidToken&) {
    }
  }
  EXPECT_EQ(passed_without_ttl,
            (std::set<std::string>{"far-future TS (unacceptable clock skew)", "expired TTL"}));
}

TEST(Fernet, KeysAreFreshAndValid) {
  std::set<std::string> keys;
  for (int i = 0; i < 20; ++i) {
    std::string k = generate_key();
    // 32 key bytes take 43 Base64 characters and one '=' of padding.
    EXPECT_EQ(k.size(), 44u);
    EXPECT_TRUE(is_valid_key(k)) << k;
    EXPECT_EQ(b64::decode_url(k).size(), 32u);
    keys.insert(k);
  }
  EXPECT_EQ(keys.size(), 20u);
  const std::string good = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";
  EXPECT_TRUE(is_valid_key(good));
  // The bad keys are empty, stripped of padding, padded once too often, in the standard alphabet,
  // 33 bytes long and 31 bytes long; the last two still have 44 characters.
  for (const std::string& bad :
       {std::string(""), good.substr(0, 43), good + "=", std::string("cw/0x689RpI+jtRR7oE8h/eQsKImvJapLeSbXpwF4e4="),
        std::string(44, 'A'), std::string("cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e==")}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(is_valid_key(bad));
    // The IV has the right 16 bytes, so the key is the only fault. Encrypting reports it as an
    // invalid argument, decrypting as an invalid token.
    EXPECT_THROW(encrypt_at(bad, "x", 0, std::string(16, '\0')), std::invalid_argument);
    EXPECT_THROW(decrypt(bad, encrypt(good, "x")), InvalidToken);
  }
  EXPECT_THROW(encrypt_at(good, "x", 0, "short iv"), std::invalid_argument);
}

TEST(Fernet, RoundTripsAnyBytesAndUsesAFreshIvEachTime) {
  std::string key = generate_key();
  // The lengths surround the 16-byte AES block: padding adds one byte to 15, but a whole block to
  // 0 and 16.
  for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 1000u}) {
    std::string plain;
    for (std::size_t i = 0; i < n; ++i) plain += static_cast<char>(i * 7);
    std::string t1 = encrypt(key, plain), t2 = encrypt(key, plain);
    EXPECT_NE(t1, t2);
    EXPECT_EQ(decrypt(key, t1), plain);
    EXPECT_EQ(decrypt(key, t2), plain);
  }
  EXPECT_THROW(decrypt(generate_key(), encrypt(key, "secret")), InvalidToken);
}

TEST(Fernet, EveryTamperedByteIsRefused) {
  std::string key = generate_key();
  // Working on the decoded bytes and encoding them again keeps the Base64 well formed, so the
  // refusal has to come from the token's own checks.
  std::string raw = b64::decode_url(encrypt(key, "a secret worth keeping"));
  for (std::size_t i = 0; i < raw.size(); ++i) {
    std::string t = raw;
    t[i] = static_cast<char>(t[i] ^ 0x01);
    EXPECT_THROW(decrypt(key, b64::encode_url(t)), InvalidToken) << "byte " << i;
  }
  EXPECT_THROW(decrypt(key, b64::encode_url(raw.substr(0, raw.size() - 1))), InvalidToken);
  EXPECT_THROW(decrypt(key, ""), InvalidToken);
}

TEST(Fernet, AgeRulesUseTheInjectedClockWhenNoTimeIsGiven) {
  clock::ManualClock mc(2'000'000'000.0);
  // The scope must live to the end of the test, because the real clock returns when it goes.
  auto scope = mc.install();
  std::string key = generate_key();
  std::string token = encrypt(key, "hello");  // stamped with the manual clock
  EXPECT_EQ(decrypt(key, token, 60), "hello");
  mc.advance(60);
  EXPECT_EQ(decrypt(key, token, 60), "hello");  // exactly ttl old is still fine
  mc.advance(1);
  EXPECT_THROW(decrypt(key, token, 60), InvalidToken);
  EXPECT_EQ(decrypt(key, token), "hello");      // no ttl: no age test
  mc.set(2'000'000'000.0 - 60);
  EXPECT_EQ(decrypt(key, token, 60), "hello");  // 60 s ahead of us is tolerated
  mc.set(2'000'000'000.0 - 61);
  EXPECT_THROW(decrypt(key, token, 60), InvalidToken);
  EXPECT_EQ(decrypt(key, token, std::nullopt, 0), "hello");  // a time without ttl tests nothing
  // A ttl of 0 accepts age 0 and refuses age 1. The time passed in replaces the manual clock,
  // which still stands 61 seconds before the stamp.
  EXPECT_EQ(decrypt(key, token, 0, 2'000'000'000), "hello");
  EXPECT_THROW(decrypt(key, token, 0, 2'000'000'001), InvalidToken);
}

}  // namespace
}  // namespace tarvelo::fernet
