// Log lines reach standard output whole, and the mirror file gets the same.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/files.h"
#include "lib/log.h"
#include "platform/platform.h"
#include "lib/utf8.h"
#include "tests/support/program.h"

namespace tarvelo {
namespace {

namespace fs = std::filesystem;

// getline drops the line feed and gives no extra entry after a final one, so the size of the
// result is the number of lines written.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(Log, LinesGoToStdoutAndTheMirrorWhichAppends) {
  test::TempDir dir;
  std::string mirror = (dir.path() / "tarvelo.log").string();
  // This content must still be there at the end, which shows that setting a mirror does not
  // truncate an existing file.
  files::write_file_atomic(mirror, "earlier run\n");
  testing::internal::CaptureStdout();
  write_log_line("before mirror");
  set_log_mirror(mirror);
  write_log_line("[Tarvelo] started");
  write_log_line("caf\xc3\xa9 line");
  // An empty path ends mirroring, so the next line reaches standard output but not the file. The
  // setting belongs to the process and would otherwise carry over into later tests.
  set_log_mirror("");
  write_log_line("after mirror");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "before mirror\n[Tarvelo] started\ncaf\xc3\xa9 line\nafter mirror\n");
  EXPECT_EQ(files::read_file(mirror), "earlier run\n[Tarvelo] started\ncaf\xc3\xa9 line\n");
}

// Texts from elsewhere (a published version, a server's message) reach a log
// line: none of them may start a line of its own, forge one, or steer the
// terminal that shows standard output.
TEST(Log, ControlCharactersAndBrokenUtf8AreEscaped) {
  struct Case {
    std::string text, logged;
  };
  const Case cases[] = {
      {"plain 中文 \\ and a backslash", "plain 中文 \\ and a backslash"},
      {"v2.3\n[Tarvelo] 已更新，重启中...", "v2.3\\n[Tarvelo] 已更新，重启中..."},
      {"a\r\tb", "a\\r\\tb"},
      {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
      {std::string("nul\0in", 6), "nul\\x00in"},
      {"del\x7f", "del\\x7f"},
      {"vt\x0b ff\x0c fs\x1c", "vt\\x0b ff\\x0c fs\\x1c"},
      {"nel\xc2\x85 csi\xc2\x9b", "nel\\u0085 csi\\u009b"},
      {"nbsp\xc2\xa0 ok", "nbsp\xc2\xa0 ok"},
      {"ls\xe2\x80\xa8ps\xe2\x80\xa9", "ls\\u2028ps\\u2029"},
      {"bad \xff\xfe, cut \xe4\xb8", "bad \\xff\\xfe, cut \\xe4\\xb8"},
      {"overlong \xc0\xaf, surrogate \xed\xa0\x80", "overlong \\xc0\\xaf, surrogate \\xed\\xa0\\x80"},
      {"emoji \xf0\x9f\x98\x80", "emoji \xf0\x9f\x98\x80"},
  };
  test::TempDir dir;
  const std::string mirror = (dir.path() / "tarvelo.log").string();
  set_log_mirror(mirror);
  testing::internal::CaptureStdout();
  std::string expected;
  for (const auto& c : cases) {
    EXPECT_EQ(escape_log_text(c.text), c.logged) << c.text;
    write_log_line("[Updater] " + c.text);
    expected += "[Updater] " + c.logged + "\n";
  }
  std::string out = testing::internal::GetCapturedStdout();
  set_log_mirror("");
  EXPECT_EQ(out, expected);
  EXPECT_EQ(files::read_file(mirror), expected);
  // Holds although some of the inputs are not UTF-8, since their bad bytes were written as ASCII
  // escapes.
  EXPECT_TRUE(utf8::is_valid(out));
}

TEST(Log, MirrorFileRemovedMeanwhileIsStartedAnew) {
  test::TempDir dir;
  std::string mirror = (dir.path() / "tarvelo.log").string();
  testing::internal::CaptureStdout();
  set_log_mirror(mirror);
  write_log_line("one");
  // The mirror stays set while its file goes away. The next write must create the file again under
  // the same path, not go on writing to the one that was removed.
  files::remove_file(mirror);
  write_log_line("two");
  set_log_mirror("");
  // The text is not needed, but the capture has to be ended before another test can start one.
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(files::read_file(mirror), "two\n");
}

TEST(Log, ConcurrentWritersNeverInterleaveWithinALine) {
  test::TempDir dir;
  std::string mirror = (dir.path() / "tarvelo.log").string();
  // The checks below read the thread number as one digit and count on a prefix of five characters,
  // so there can be at most ten threads.
  const int threads = 8, per = 300;
  testing::internal::CaptureStdout();
  set_log_mirror(mirror);
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t)
    ts.emplace_back([t] {
      // The running number makes each line unique, so a lost or doubled line shows in the counts
      // below.
      for (int i = 0; i < per; ++i)
        write_log_line("[T" + std::to_string(t) + "] " + std::string(200, static_cast<char>('a' + t)) +
                       " " + std::to_string(i));
    });
  // The mirror is turned off only after every writer is done; otherwise late lines would be
  // missing from the file.
  for (auto& t : ts) t.join();
  set_log_mirror("");
  std::string out = testing::internal::GetCapturedStdout();
  for (const std::string& text : {out, files::read_file(mirror)}) {
    auto lines = lines_of(text);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(threads * per));
    std::set<std::string> unique(lines.begin(), lines.end());
    EXPECT_EQ(unique.size(), lines.size());
    for (const auto& l : lines) {
      // Five characters of prefix and 200 letters are the least a whole line has, and l[2] and
      // substr(5, 200) rely on that length.
      ASSERT_GE(l.size(), 205u) << l;
      int t = l[2] - '0';
      // A line starting with "[T3] " must go on with 200 times 'd'; a letter from another thread
      // means two lines were mixed.
      ASSERT_EQ(l.substr(5, 200), std::string(200, static_cast<char>('a' + t))) << l;
    }
  }
}

TEST(Log, TheMirrorIsOwnerOnlyAndRotatesAtFiveMebibytesKeepingOnePreviousFile) {
  test::TempDir dir;
  const auto path = dir.path() / "tarvelo.log";
  const std::string mirror = files::path_to_utf8(path), previous = rotated_log_path(mirror);
  EXPECT_EQ(previous, mirror + ".1");
  // A log that an older version left readable by others, 100 bytes short of the limit.
  const std::string earlier(LOG_ROTATE_BYTES - 100, 'e');
  files::write_file_atomic(path, earlier);
  // Makes the file readable by others beforehand, so that the owner-only check after the first
  // line proves a change.
  fs::permissions(path, fs::perms::group_read | fs::perms::others_read, fs::perm_options::add);
  files::write_file_atomic(files::path_from_utf8(previous), "the oldest log\n");

  testing::internal::CaptureStdout();
  set_log_mirror(mirror);
  const std::string line(40, 'a');  // 41 bytes with its line feed
  write_log_line(line);             // 5 MiB - 59: still fits
  EXPECT_TRUE(platform::is_owner_only(path)) << "narrowed at the first line";
  write_log_line(line);             // 5 MiB - 18
  write_log_line("next");           // 5 bytes more would still fit: 5 MiB - 13
  write_log_line(line);             // would pass the limit: the file is rotated first
  write_log_line("after");
  set_log_mirror("");
  testing::internal::GetCapturedStdout();

  // The old file ends 13 bytes short of 5 MiB. The next 41 bytes would have taken it 28 over, so
  // that line opens the new file.
  EXPECT_EQ(files::read_file(files::path_from_utf8(previous)), earlier + line + "\n" + line + "\n" + "next\n")
      << "the full log replaced the oldest one";
  EXPECT_EQ(files::read_file(path), line + "\nafter\n");
  EXPECT_TRUE(platform::is_owner_only(path));
  EXPECT_TRUE(platform::is_owner_only(files::path_from_utf8(previous)));
  EXPECT_LE(fs::file_size(files::path_from_utf8(previous)), LOG_ROTATE_BYTES);
}

TEST(Log, ALineLongerThanTheLimitStillGoesIntoAFileOfItsOwn) {
  test::TempDir dir;
  const std::string mirror = files::path_to_utf8(dir.path() / "tarvelo.log");
  const std::string huge(LOG_ROTATE_BYTES + 10, 'h');
  testing::internal::CaptureStdout();
  set_log_mirror(mirror);
  write_log_line(huge);  // into the empty file: nothing to rotate
  // The file is already past the limit, so even this short line has to rotate it first.
  write_log_line("small");
  set_log_mirror("");
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(files::read_file(files::path_from_utf8(rotated_log_path(mirror))), huge + "\n");
  EXPECT_EQ(files::read_file(files::path_from_utf8(mirror)), "small\n");
}

}  // namespace
}  // namespace tarvelo
