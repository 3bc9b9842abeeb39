// The JSON writer against Python's json.dumps on the same values, and the
// reader's rules (duplicate keys, invalid UTF-8, errors).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "lib/json_text.h"
#include "tests/support/python_oracle.h"

namespace tarvelo {
namespace {

struct Case {
  std::string name;
  json value;
  // Text Python reads to get the same value; empty: nlohmann's own dump.
  std::string python_input;
};

std::string all_controls() {
  std::string s;
  for (int c = 0; c < 0x20; ++c) s += static_cast<char>(c);
  s += "\x7f";
  return s;
}

std::vector<Case> cases() {
  std::vector<Case> v;
  v.push_back({"null", nullptr, ""});
  v.push_back({"bools", json::array({true, false}), ""});
  v.push_back({"ints", json::array({0, -1, 42, std::numeric_limits<std::int64_t>::min(),
                                    std::numeric_limits<std::int64_t>::max(),
                                    std::numeric_limits<std::uint64_t>::max()}),
               ""});
  v.push_back({"floats",
               json::array({0.0, -0.0, 1.0, -2.0, 0.1, 0.5, 1.0 / 3.0, 100.0, 123.456, 1e-4,
                            1.234e-4, 1e-5, 2.5e-7, 1e15, 9999999999999998.0, 1e16, 1.5e16,
                            12345678901234567890.0, 1e22, 1e100, 5e-324,
                            std::numeric_limits<double>::max(), 0.30000000000000004,
                            123456789.123}),
               ""});
  v.push_back({"ascii escapes", json("quote\" backslash\\ slash/ tab\t nl\n cr\r bs\b ff\f"), ""});
  v.push_back({"controls", json(all_controls()), ""});
  v.push_back({"non-ascii",
               json("caf\xc3\xa9 \xe4\xb8\xad\xe6\x96\x87 \xe2\x80\xa8 \xef\xbf\xbf \xc2\x80"), ""});
  v.push_back({"astral", json("\xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf \xf0\x90\x80\x80"), ""});
  v.push_back({"empty containers", json::parse(R"({"a": {}, "b": [], "c": [[]], "d": [{}],
                                                  "e": {"f": {"g": []}}, "h": ""})"),
               ""});
  v.push_back({"top-level empty list", json::array(), ""});
  v.push_back({"top-level empty object", json::object(), ""});
  json order = json::object();
  order["zeta"] = 1;
  order["alpha"] = json::array({1, json::object({{"y", 2}, {"x", 3}})});
  order["m\xc3\xa9"] = json::object({{"\xf0\x9f\x98\x80", nullptr}, {"b", false}});
  order["nested"] = json::array({json::array({1, json::array({2, json::array()})}), "s"});
  v.push_back({"key order and nesting", order, ""});
  return v;
}

// Runs Python on every case; returns, per case, the four text forms.
std::vector<std::vector<std::string>> python_forms(const std::vector<Case>& cs) {
  std::string in;
  for (const auto& c : cs) in += (c.python_input.empty() ? c.value.dump() : c.python_input) + "\n";
  json out = test::run_python(R"(import json, sys
out = []
for line in open(sys.argv[1], encoding="utf-8"):
    v = json.loads(line)
    out.append([json.dumps(v), json.dumps(v, ensure_ascii=False),
                json.dumps(v, indent=2), json.dumps(v, indent=2, ensure_ascii=False)])
open(sys.argv[2], "w", encoding="ascii").write(json.dumps(out))
)", in);
  std::vector<std::vector<std::string>> result;
  for (const auto& row : out) result.push_back(row.get<std::vector<std::string>>());
  return result;
}

TEST(JsonText, AllFourFormsMatchPython) {
  if (auto why = test::python_missing()) GTEST_SKIP() << *why;
  auto cs = cases();
  auto py = python_forms(cs);
  ASSERT_EQ(py.size(), cs.size()) << "python run failed";
  for (std::size_t i = 0; i < cs.size(); ++i) {
    SCOPED_TRACE(cs[i].name);
    EXPECT_EQ(json_text::dumps(cs[i].value, true), py[i][0]);
    EXPECT_EQ(json_text::dumps(cs[i].value, false), py[i][1]);
    EXPECT_EQ(json_text::dumps_indent2(cs[i].value, true), py[i][2]);
    EXPECT_EQ(json_text::dumps_indent2(cs[i].value, false), py[i][3]);
  }
}

TEST(JsonText, KnownFormsWithoutPython) {
  // The forms spelled out, so a missing Python never leaves the writer untested.
  json v = json::parse(R"({"b": [1.0, 1e-05, 1e16, "\u00e9\ud83d\ude00\u007f"], "a": {}, "c": []})");
  EXPECT_EQ(json_text::dumps(v),
            "{\"b\": [1.0, 1e-05, 1e+16, \"\xc3\xa9\xf0\x9f\x98\x80\x7f\"], \"a\": {}, \"c\": []}");
  EXPECT_EQ(json_text::dumps(v, true),
            "{\"b\": [1.0, 1e-05, 1e+16, \"\\u00e9\\ud83d\\ude00\\u007f\"], \"a\": {}, \"c\": []}");
  EXPECT_EQ(json_text::dumps_indent2(v, true),
            "{\n  \"b\": [\n    1.0,\n    1e-05,\n    1e+16,\n    \"\\u00e9\\ud83d\\ude00\\u007f\"\n"
            "  ],\n  \"a\": {},\n  \"c\": []\n}");
}

TEST(JsonText, InvalidUtf8InAStringIsWrittenAsReplacementCharacters) {
  json v = json::array({std::string("a\xff" "b\xe4\xb8")});
  EXPECT_EQ(json_text::dumps(v, true), "[\"a\\ufffdb\\ufffd\"]");
  EXPECT_EQ(json_text::dumps(v, false), "[\"a\xef\xbf\xbd" "b\xef\xbf\xbd\"]");
}

TEST(JsonText, ParseKeepsTheLastOfDuplicateKeysInTheFirstPlace) {
  json v = json_text::parse(R"({"a": 1, "b": 2, "a": 3, "c": {"x": 1, "x": {"y": 2}}})");
  EXPECT_EQ(json_text::dumps(v), R"({"a": 3, "b": 2, "c": {"x": {"y": 2}}})");
}

TEST(JsonText, ParseKeepsOrderAndRoundTripsOurOwnOutput) {
  std::string text = "{\"z\": [1, 2.5, -0.0, 18446744073709551615], \"\xc3\xa9\": \"\xe2\x80\xa8\\\\\", "
                     "\"a\": {\"n\": null, \"t\": true}}";
  json v = json_text::parse(text);
  EXPECT_EQ(json_text::dumps(v), text);
  EXPECT_EQ(json_text::parse(json_text::dumps_indent2(v, true)), v);
}

// Python writes special floats as NaN, Infinity and -Infinity, which are not
// JSON: no browser reads them. The writer gives null for them, in every form.
TEST(JsonText, TheWriterNeverWritesNumberWords) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  json v = json::object({{"a", nan}, {"b", json::array({inf, -inf, 1.5})}});
  for (bool ascii : {false, true}) {
    EXPECT_EQ(json_text::dumps(v, ascii), R"({"a": null, "b": [null, null, 1.5]})");
    EXPECT_EQ(json_text::dumps_indent2(v, ascii), "{\n  \"a\": null,\n  \"b\": [\n    null,\n    null,\n    1.5\n  ]\n}");
  }
  EXPECT_EQ(json_text::dumps(json(-nan)), "null");
}

// Local files that Python wrote (or a user edited) may hold them: the plain
// reader takes them as the special floats.
TEST(JsonText, ParseReadsPythonsSpecialFloats) {
  json v = json_text::parse(
      "{\"a\": NaN, \"b\": [Infinity, -Infinity, \"NaN\", \"Infinity\"], \"NaN\": -Infinity}");
  EXPECT_TRUE(std::isnan(v["a"].get<double>()));
  EXPECT_EQ(v["b"][0].get<double>(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(v["b"][1].get<double>(), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(v["b"][2], "NaN");
  EXPECT_EQ(v["b"][3], "Infinity");
  EXPECT_EQ(v["NaN"].get<double>(), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(json_text::dumps(v), "{\"a\": null, \"b\": [null, null, \"NaN\", \"Infinity\"], \"NaN\": null}");
  EXPECT_THROW(json_text::parse("[NaN"), std::runtime_error);
  EXPECT_THROW(json_text::parse("[nan]"), std::runtime_error);
  EXPECT_THROW(json_text::parse("[Infinit]"), std::runtime_error);
}

// Answers from the network: standard JSON only. The number words are refused
// wherever they stand outside strings; inside strings they are plain text.
TEST(JsonText, StrictParseRefusesNumberWords) {
  for (const std::string t : {"NaN", "[Infinity]", "-Infinity", "{\"a\": NaN}", "{\"a\": [1, {\"b\": -Infinity}]}",
                              " [NaN] "}) {
    SCOPED_TRACE(t);
    EXPECT_THROW(json_text::parse_strict(t), std::runtime_error);
    EXPECT_NO_THROW(json_text::parse(t));
  }
  EXPECT_EQ(json_text::dumps(json_text::parse_strict(R"({"NaN": "Infinity", "b": [1.5e300, -0.0]})")),
            R"({"NaN": "Infinity", "b": [1.5e+300, -0.0]})");
  // Everything else is read as by parse(): the last of duplicate keys, depth, UTF-8.
  EXPECT_EQ(json_text::dumps(json_text::parse_strict(R"({"a": 1, "a": 2})")), R"({"a": 2})");
  EXPECT_THROW(json_text::parse_strict(std::string(1001, '[') + std::string(1001, ']')), std::runtime_error);
  EXPECT_THROW(json_text::parse_strict("[\"\xff\"]"), std::runtime_error);
  EXPECT_THROW(json_text::parse_strict("1e400"), std::runtime_error);
}

TEST(JsonText, ParseRefusesAbsurdNesting) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_EQ(json_text::dumps(json_text::parse(nested(3))), "[[[]]]");
  EXPECT_NO_THROW(json_text::parse(nested(1000)));
  EXPECT_THROW(json_text::parse(nested(1001)), std::runtime_error);
  EXPECT_THROW(json_text::parse(nested(200000)), std::runtime_error);
  // Brackets inside strings do not count.
  EXPECT_NO_THROW(json_text::parse("[\"" + std::string(5000, '[') + "\"]"));
}

TEST(JsonText, ParseRaisesRuntimeErrorOnBadText) {
  const std::vector<std::string> bad = {
      "",
      "{",
      "{\"a\": 1,}",
      "[1 2]",
      "\"unterminated",
      "{\"a\": \"\xff\"}",          // invalid byte inside a string
      "[\"\xc0\xaf\"]",              // overlong encoding
      "[\"\xed\xa0\x80\"]",          // encoded surrogate
      "\xef\xbb\xbf\xff[]",          // junk after a byte-order mark
      "[1] \xff",                    // invalid byte outside strings
      "{\"a\": 1} trailing",
  };
  for (const auto& t : bad) {
    SCOPED_TRACE(t);
    EXPECT_THROW(json_text::parse(t), std::runtime_error);
  }
}

}  // namespace
}  // namespace tarvelo
