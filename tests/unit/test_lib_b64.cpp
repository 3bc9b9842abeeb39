// Base64: the standard vectors, strict decoding, and lenient decoding
// checked against Python's base64.b64decode on the same inputs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/b64.h"
#include "tests/support/python_oracle.h"

namespace tarvelo::b64 {
namespace {

// Checks the encoders and decoders for both Base64 alphabets, then the two ways of treating
// malformed text. Fixed vectors and byte round trips pin what must be accepted, a list of damaged
// texts pins what strict decoding must refuse with std::invalid_argument, and the lenient decoder
// is compared input by input with the results of one Python run. The tests share no state.
TEST(B64, StandardVectorsAndTheUrlAlphabet) {
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},       {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, text] : vectors) {
    EXPECT_EQ(encode(plain), text);
    EXPECT_EQ(encode_url(plain), text);
    EXPECT_EQ(decode(text), plain);
    EXPECT_EQ(decode_url(text), plain);
    EXPECT_EQ(decode_lenient(text), plain);
  }
  // The explicit length 6 keeps the zero byte from ending the string. The first three bytes split
  // into the six-bit values 62, 63, 62, 63, exactly the two places where the alphabets differ.
  const std::string bytes("\xfb\xff\xbf\x00\x10\x83", 6);
  EXPECT_EQ(encode(bytes), "+/+/ABCD");
  EXPECT_EQ(encode_url(bytes), "-_-_ABCD");
  EXPECT_EQ(decode("+/+/ABCD"), bytes);
  EXPECT_EQ(decode_url("-_-_ABCD"), bytes);
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // As 37 leaves a remainder of 1 when divided by 3, the lengths 0, 37, 74 and so on pass through
  // all three padding cases.
  for (std::size_t n = 0; n <= all.size(); n += 37) {
    EXPECT_EQ(decode(encode(all.substr(0, n))), all.substr(0, n));
    EXPECT_EQ(decode_url(encode_url(all.substr(0, n))), all.substr(0, n));
  }
}

TEST(B64, StrictDecodingRefusesAnythingOffTheForm) {
  const std::vector<std::string> bad = {
      "Zg",        // no padding
      "Zg=",       // short padding
      "Zg===",     // too much
      "Z===",
      "====",
      "Zm9v\n",    // line break
      " Zm9v",
      "Zm 9v",
      "Zm9v=",
      "Zg==Zg==",  // data after padding
      "Zm=v",
      "Zm9v\xc3\xa9=",
  };
  for (const auto& t : bad) {
    SCOPED_TRACE(t);
    EXPECT_THROW(decode(t), std::invalid_argument);
    EXPECT_THROW(decode_url(t), std::invalid_argument);
  }
  EXPECT_THROW(decode("-_-_ABCD"), std::invalid_argument);   // url alphabet in standard
  EXPECT_THROW(decode_url("+/+/ABCD"), std::invalid_argument);
}

TEST(B64, LenientDecodingMatchesPython) {
  if (auto why = test::python_missing()) GTEST_SKIP() << *why;
  const std::vector<std::string> inputs = {
      "Zm9vYmFy",
      "Zm9v\nYmFy\r\n",
      "  Zm9v YmE=  ",
      "Zm9vYmE",        // missing padding
      "Zm9vYg",
      "Zm9vY",          // one data character too many
      "Zm9vYg=",
      "Zm9vYg==",
      "Zm9vYg===",
      "Zm9vYg==Zm9v",   // data after complete padding is ignored
      "Zm9v=YmFy",      // '=' early in a quad is skipped
      "Z=m9v",
      "Zm=9v",
      "Zm9vYg=\n=",
      "Zm9vYg=x=",
      "-_-_ABCD",       // url characters are not in the alphabet
      "+/+/ABCD",
      "!!!",
      "",
      "====",
      "Zm9v\xc3\xa9YmFy",
  };
  std::string in;
  // Hex keeps each input on one line even if it contains line breaks. The empty input becomes a
  // blank line, which the script keeps, since it drops only the piece after the last newline.
  for (const auto& t : inputs) in += test::to_hex(t) + "\n";
  json py = test::run_python(R"(import base64, binascii, json, sys
out = []
for line in open(sys.argv[1]).read().split("\n")[:-1]:
    try:
        out.append(base64.b64decode(bytes.fromhex(line)).hex())
    except (binascii.Error, ValueError):
        out.append(None)
open(sys.argv[2], "w").write(json.dumps(out))
)", in);
  ASSERT_EQ(py.size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE(inputs[i]);
    // Null marks an input that Python refused, so the decoder here must refuse it too.
    if (py[i].is_null()) {
      EXPECT_THROW(decode_lenient(inputs[i]), std::invalid_argument);
    } else {
      std::string got;
      ASSERT_NO_THROW(got = decode_lenient(inputs[i]));
      EXPECT_EQ(test::to_hex(got), py[i].get<std::string>());
    }
  }
}

}  // namespace
}  // namespace tarvelo::b64
