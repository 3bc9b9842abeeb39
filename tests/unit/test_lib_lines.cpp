// Lines: split at every line break, and the last lines read backwards from a
// file's end. Checked against Python's bytes.decode("utf-8", "replace") and
// str.splitlines() (the same breaks and the same replacement), on texts full
// of breaks split across blocks and bytes that are not UTF-8, with every block
// size down to one byte; and on a file of many megabytes, where only the end
// may be read.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "lib/files.h"
#include "lib/lines.h"
#include "platform/platform.h"
#include "tests/support/python_oracle.h"
#include "tests/support/temp_dir.h"

namespace tarvelo {
namespace {

using Lines = std::vector<std::string>;

// The returned reader holds a reference to bytes, so the string must outlive every call made
// through it. An offset at or past the end gives an empty string, where substr would throw for an
// offset beyond the size; a range that only runs over the end is cut short.
lines::Reader reader_of(const std::string& bytes, std::uint64_t* read_bytes = nullptr) {
  return [&bytes, read_bytes](std::uint64_t offset, std::size_t size) {
    if (read_bytes) *read_bytes += size;
    return offset >= bytes.size() ? std::string() : bytes.substr(offset, size);
  };
}

Lines last_of(const std::string& bytes, std::uint64_t count, std::size_t block) {
  return lines::last(bytes.size(), count, reader_of(bytes), block);
}

const std::string U_FFFD = "\xEF\xBF\xBD";

TEST(Lines, BreaksAndReplacementsByHand) {
  struct Case {
    const char* what;
    std::string bytes;
    // Expected lines without their break bytes, and with U+FFFD already in place of bytes that do
    // not decode.
    Lines lines;
  } cases[] = {
      {"empty", "", {}},
      {"one break", "\n", {""}},
      {"no final break", "a\nb", {"a", "b"}},
      {"a final break adds no line", "a\nb\n", {"a", "b"}},
      {"CR LF is one break, CR and LF alone too", "a\r\nb\rc\n\nd", {"a", "b", "c", "", "d"}},
      {"LF CR is two", "a\n\rb", {"a", "", "b"}},
      {"VT FF FS GS RS", "a\x0b" "b\x0c" "c\x1c" "d\x1d" "e\x1e" "f", {"a", "b", "c", "d", "e", "f"}},
      {"NEL LS PS", "一\xC2\x85二\xE2\x80\xA8三\xE2\x80\xA9四", {"一", "二", "三", "四"}},
      {"a cut LS is no break", "a\xE2\x80" "b\n", {"a" + U_FFFD + "b"}},
      {"a lone continuation byte is no break", "a\x85" "b", {"a" + U_FFFD + "b"}},
      {"a cut sequence before a break", "a\xE4\xB8\nb", {"a" + U_FFFD, "b"}},
      {"a cut sequence at the end", "a\n\xE4\xB8", {"a", U_FFFD}},
      {"bytes that are never UTF-8", "\xFF\xFE\r\n\xC0\xAF", {U_FFFD + U_FFFD, U_FFFD + U_FFFD}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lines::split(c.bytes), c.lines) << c.what;
    // Blocks of one byte part CR from LF and cut every multi-byte sequence, while 65536 bytes are
    // more than any text here holds.
    for (std::size_t block : {1, 2, 3, 1 << 16})
      for (std::uint64_t count = 1; count <= c.lines.size() + 1; ++count) {
        // The cap keeps the iterator from moving before begin(): with five lines and count 6, min
        // gives 5 and all five lines are wanted.
        Lines want(c.lines.end() - static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(count, c.lines.size())),
                   c.lines.end());
        EXPECT_EQ(last_of(c.bytes, count, block), want) << c.what << ", count " << count << ", block " << block;
      }
    EXPECT_EQ(last_of(c.bytes, 0, 3), Lines{}) << c.what;
  }
}

TEST(Lines, EveryBlockSizeAgreesWithPython) {
  if (!test::have_python()) GTEST_SKIP() << "python3 is not installed";
  // Texts made of pieces that break, half break, or are not UTF-8 at all.
  const std::vector<std::string> pieces = {"a",      "中",   "\n",   "\r",   "\r\n", "\n\r", "\x0b", "\x0c",
                                           "\x1c",   "\x1d", "\x1e", "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9",
                                           "\xE2\x80", "\xC2", "\x85", "\xA8", "\xFF", "\xE4\xB8", "  "};
  // With a fixed seed the generator gives the same numbers on every run, so a failing text comes
  // back with the same standard library.
  std::mt19937 gen(20240611);
  std::vector<std::string> texts;
  for (int i = 0; i < 300; ++i) {
    std::string t;
    const int n = std::uniform_int_distribution<int>(0, 40)(gen);
    for (int k = 0; k < n; ++k) t += pieces[std::uniform_int_distribution<std::size_t>(0, pieces.size() - 1)(gen)];
    texts.push_back(t);
  }
  std::string input;
  // The texts contain line breaks themselves, so each travels as one line of hex. An empty text
  // becomes an empty line, and the script's [:-1] drops only the piece after the final line feed.
  for (const auto& t : texts) input += test::to_hex(t) + "\n";
  const json py = test::run_python(R"(import json, sys
out = []
for line in open(sys.argv[1]).read().split("\n")[:-1]:
    out.append(bytes.fromhex(line).decode("utf-8", "replace").splitlines())
json.dump(out, open(sys.argv[2], "w"))
)", input);
  // The loop below pairs py[i] with texts[i] by index, so a difference in count must stop the test
  // here.
  ASSERT_EQ(py.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const Lines want = py[i].get<Lines>();
    ASSERT_EQ(lines::split(texts[i]), want) << test::to_hex(texts[i]);
    for (std::size_t block : {1, 2, 3, 4, 7, 64})
      for (std::uint64_t count : {std::uint64_t{1}, std::uint64_t{2}, std::uint64_t{3}, std::uint64_t{5},
                                  std::uint64_t{want.size() + 2}}) {
        const Lines tail(want.end() - static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(count, want.size())),
                         want.end());
        ASSERT_EQ(last_of(texts[i], count, block), tail)
            << test::to_hex(texts[i]) << ", count " << count << ", block " << block;
      }
  }
}

TEST(Lines, AFileOfManyMegabytesIsReadOnlyAtItsEnd) {
  test::TempDir dir;
  const auto path = dir.path() / "tarvelo.log";
  // 40 MB of lines of every kind, CR LF among them.
  std::string text;
  std::vector<std::string> expected;
  for (int i = 0; text.size() < 40u * 1024 * 1024; ++i) {
    // The run of x grows from 0 to 96 and starts over, so line ends fall at shifting distances
    // from each other.
    std::string line = "[Tarvelo] 第 " + std::to_string(i) + " 行 " + std::string(static_cast<std::size_t>(i % 97), 'x');
    expected.push_back(line);
    text += line + (i % 3 == 0 ? "\r\n" : "\n");
  }
  files::write_file_atomic(path, text);
  std::uint64_t read_bytes = 0;
  auto counted = [&](std::uint64_t offset, std::size_t size) {
    read_bytes += size;
    return platform::read_file_range(path, offset, size);
  };
  const std::uint64_t size = text.size();
  for (std::uint64_t count : {1, 50, 200, 5000}) {
    // Each count gets a budget of its own, so the bytes read for the previous one must not carry
    // over.
    read_bytes = 0;
    const Lines got = lines::last(size, count, counted);
    // No cap is needed here: a line with its break takes fewer than 130 bytes, so 40 MiB hold over
    // 300,000 lines, far more than 5000.
    ASSERT_EQ(got, Lines(expected.end() - static_cast<std::ptrdiff_t>(count), expected.end())) << count;
    std::uint64_t answer = 0;
    // Two bytes per line allow for CR LF, which is one more than a line ending in LF alone needs.
    for (const auto& l : got) answer += l.size() + 2;
    // The bound grows with the answer and not with the file: for count 1 it is about 66 KB, so
    // reading the whole 40 MiB would fail.
    EXPECT_LE(read_bytes, answer + 64 * 1024 + 200 + 3) << "count " << count << " read " << read_bytes << " of " << size;
  }
}

TEST(Lines, AFileThatShrinksWhileReadIsAnError) {
  const std::string bytes = "one\ntwo\nthree\n";
  // The text has 14 bytes but 24 are claimed, so a read past byte 14 comes back short or empty.
  // That must throw instead of passing for a file with fewer lines.
  EXPECT_THROW(lines::last(bytes.size() + 10, 2, reader_of(bytes), 4), std::runtime_error);
  EXPECT_EQ(lines::last(bytes.size(), 2, reader_of(bytes), 4), (Lines{"two", "three"}));
}

}  // namespace
}  // namespace tarvelo
