// UTF-8 decoding, validation, replacement and encoding against Python's own
// codec, the independent reference for the one replacement policy.
#include "lib/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/python_oracle.h"

namespace tarvelo::utf8 {
namespace {

// Byte strings, valid and invalid.
const std::vector<std::string> CASES = {
    "",
    "plain ascii",
    "caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf \xef\xbf\xbf",
    std::string("nul\0inside", 10),
    "\x7f\xc2\x80\xdf\xbf\xe0\xa0\x80",  // the edges of each length
    "\x80",                          // lone continuation byte
    "\xbf\x80\x80",                  // several
    "\xc0\xaf",                      // overlong '/'
    "\xc0\xa0x",                     // overlong space
    "\xc1\xbf",                      // overlong
    "\xe0\x80\xaf",                  // overlong 3-byte
    "\xe0\x9f\xbf",                  // overlong 3-byte, upper edge
    "\xf0\x80\x80\xaf",              // overlong 4-byte
    "\xf0\x8f\xbf\xbf",              // overlong 4-byte, upper edge
    "\xed\xa0\x80",                  // surrogate U+D800
    "\xed\xbf\xbf",                  // surrogate U+DFFF
    "\xed\x9f\xbf",                  // U+D7FF is fine
    "\xf4\x90\x80\x80",              // above U+10FFFF
    "\xf5\x80\x80\x80",              // lead byte never valid
    "\xfe\xff",                      // never valid
    "a\xe4\xb8",                     // truncated at the end
    "a\xe4\xb8z",                    // truncated in the middle
    "\xf0\x9f\x98z\xf0\x9f",         // truncated 4-byte twice
    "\xe4\xb8\xad\xe4\xc3\xa9",      // valid, truncated, valid
    "\xc3\x28",                      // bad continuation
    "\xe2\x28\xa1",                  // bad second byte, then stray continuation
    "\xf0\x28\x8c\xbc",              // bad second of 4
};

TEST(Utf8, ValidationReplacementAndCodePointsMatchPythonsDecoder) {
  if (auto why = test::python_missing()) GTEST_SKIP() << *why;
  std::string in;
  for (const auto& c : CASES) in += test::to_hex(c) + "\n";
  json py = test::run_python(R"(import json, sys
out = []
for line in open(sys.argv[1]).read().split("\n")[:-1]:
    b = bytes.fromhex(line)
    try:
        b.decode("utf-8")
        ok = True
    except UnicodeDecodeError:
        ok = False
    text = b.decode("utf-8", "replace")
    out.append([ok, text.encode("utf-8").hex(), [ord(c) for c in text]])
open(sys.argv[2], "w").write(json.dumps(out))
)", in);
  ASSERT_EQ(py.size(), CASES.size());
  for (std::size_t i = 0; i < CASES.size(); ++i) {
    SCOPED_TRACE(test::to_hex(CASES[i]));
    EXPECT_EQ(is_valid(CASES[i]), py[i][0].get<bool>());
    EXPECT_EQ(test::to_hex(replace_invalid(CASES[i])), py[i][1].get<std::string>());
    std::vector<char32_t> expected;
    for (const auto& cp : py[i][2]) expected.push_back(cp.get<char32_t>());
    EXPECT_EQ(code_points(CASES[i]), expected);
    // decode() walks the same sequences: lengths add up to the whole text,
    // and a valid sequence is exactly its own bytes re-encoded.
    std::size_t total = 0;
    for (std::size_t at = 0; at < CASES[i].size();) {
      const Decoded d = decode(CASES[i], at);
      ASSERT_GE(d.length, 1u);
      if (d.valid) EXPECT_EQ(encode(d.code_point), CASES[i].substr(at, d.length));
      else EXPECT_EQ(d.code_point, REPLACEMENT);
      at += d.length;
      total += d.length;
    }
    EXPECT_EQ(total, CASES[i].size());
  }
}

TEST(Utf8, EncodingMatchesPythonAndRefusesWhatIsNoCharacter) {
  if (auto why = test::python_missing()) GTEST_SKIP() << *why;
  const std::vector<char32_t> cps = {0, 0x41, 0x7F, 0x80, 0xE9, 0x7FF, 0x800, 0x4E2D, 0xD7FF,
                                     0xE000, 0xFFFD, 0xFFFF, 0x10000, 0x1F600, 0x10FFFF};
  std::string in;
  for (char32_t cp : cps) in += std::to_string(cp) + "\n";
  json py = test::run_python(R"(import json, sys
lines = open(sys.argv[1]).read().split("\n")[:-1]
open(sys.argv[2], "w").write(json.dumps([chr(int(l)).encode("utf-8").hex() for l in lines]))
)", in);
  ASSERT_EQ(py.size(), cps.size());
  for (std::size_t i = 0; i < cps.size(); ++i) EXPECT_EQ(test::to_hex(encode(cps[i])), py[i].get<std::string>());
  // Surrogates and values past U+10FFFF have no UTF-8 form: U+FFFD stands in.
  for (char32_t cp : {0xD800u, 0xDFFFu, 0x110000u, 0xFFFFFFFFu})
    EXPECT_EQ(encode(cp), "\xef\xbf\xbd") << static_cast<unsigned long>(cp);
  std::string out = "a";
  append(out, 0x4E2D);
  append(out, 0x1F600);
  EXPECT_EQ(out, "a\xe4\xb8\xad\xf0\x9f\x98\x80");
}

TEST(Utf8, ReplacementKnownCases) {
  const std::string R = "\xef\xbf\xbd";
  EXPECT_EQ(replace_invalid("a\xe4\xb8z"), "a" + R + "z");  // one for the maximal prefix
  EXPECT_EQ(replace_invalid("\xc0\xaf"), R + R);            // one per byte: no overlong '/'
  EXPECT_EQ(replace_invalid("\xed\xa0\x80"), R + R + R);     // no surrogates
  EXPECT_EQ(replace_invalid("ok \xc3\xa9"), "ok \xc3\xa9");
  const Decoded d = decode("\xe4\xb8", 0);
  EXPECT_FALSE(d.valid);
  EXPECT_EQ(d.length, 2u);
  EXPECT_EQ(d.code_point, REPLACEMENT);
}

}  // namespace
}  // namespace tarvelo::utf8
