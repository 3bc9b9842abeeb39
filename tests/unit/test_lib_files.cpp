// Whole-file reads, atomic writes, owner-only secrets, paths and UTF-8. (The
// Linux file modes behind "owner-only" are checked with the Linux layer's own
// tests.)
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "lib/files.h"
#include "platform/platform.h"
#include "tests/support/host.h"
#include "tests/support/temp_dir.h"

namespace tarvelo {
namespace {

namespace fs = std::filesystem;

// Exercises file reading, atomic writing and clean-up on real files: contents, private access,
// UTF-8 names, error texts, links and stale temporaries. Results are checked by reading files
// back, asking the platform about access or listing a folder, which also reveals anything left
// behind. The listing is sorted because directory iteration has no fixed order. Each test makes
// its own temporary folder, so the tests can run in any order.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(files::path_to_utf8(e.path().filename()));
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Files, WriteThenReadKeepsEveryByteAndLeavesNoTemporaryFile) {
  test::TempDir dir;
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  bytes += std::string(200000, 'x');  // more than one read buffer
  fs::path p = dir.path() / "data.bin";
  files::write_file_atomic(p, bytes);
  EXPECT_EQ(files::read_file(p), bytes);
  // Replacing a long file with a short one, then an empty one, shows that no tail of the old
  // content remains.
  files::write_file_atomic(p, "short");
  EXPECT_EQ(files::read_file(p), "short");
  files::write_file_atomic(p, "");
  EXPECT_EQ(files::read_file(p), "");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"data.bin"});
}

TEST(Files, SecretsAreOwnerOnlyAndRewritingAsASecretMakesAFilePrivate) {
  test::TempDir dir;
  fs::path p = dir.path() / "config.json";
  files::write_file_atomic(p, "{}", true);
  EXPECT_TRUE(platform::is_owner_only(p));
  fs::path q = dir.path() / "plain.json";
  files::write_file_atomic(q, "{}");
  // The file is opened to others first, and that is confirmed, so that the secret rewrite really
  // has access to take away.
  test::let_others_read(q, true);
  EXPECT_FALSE(platform::is_owner_only(q));
  files::write_file_atomic(q, "{\"key\": 1}", true);
  EXPECT_TRUE(platform::is_owner_only(q));
  // A missing file is an error, not a plain false, so it can't be mistaken for a readable one.
  EXPECT_THROW(platform::is_owner_only(dir.path() / "missing"), platform::Error);
}

TEST(Files, PathsTravelAsUtf8BothWays) {
  const std::string name = "张三的简历 ✓.txt";
  EXPECT_EQ(files::path_to_utf8(files::path_from_utf8(name)), name);
  // The round trip above would also pass if both conversions were wrong in matching ways; the u8
  // literal gives an independent path to compare with.
  EXPECT_EQ(files::path_from_utf8(name).filename(), fs::path(u8"张三的简历 ✓.txt"));
  // A real folder and file with a Chinese name, written and read back.
  test::TempDir dir;
  const fs::path folder = dir.path() / files::path_from_utf8("用户 张三");
  files::make_dirs(folder);
  files::write_file_atomic(folder / files::path_from_utf8(name), "内容");
  EXPECT_EQ(files::read_file(files::path_from_utf8(files::path_to_utf8(folder) + "/" + name)), "内容");
  EXPECT_EQ(names_in(folder), std::vector<std::string>{name});
}

TEST(Files, ReplacingAFileNeverShowsAPartialOneAndNoReaderHoldsItUp) {
  // A reader sees either the old or the new content, never a mix or nothing,
  // and a reader that reads the file over and over never keeps it from being
  // replaced (on Windows a rename may replace only a file nobody has open).
  test::TempDir dir;
  fs::path p = dir.path() / "state.json";
  const std::string a(100000, 'a'), b(150000, 'b');
  files::write_file_atomic(p, a);
  std::atomic<int> reads{0}, bad{0}, failed{0};
  std::string first_failure;
  {
    // Stopped and joined when the block ends, however it ends.
    std::jthread reader([&](std::stop_token stop) {
      while (!stop.stop_requested()) {
        try {
          const std::string s = files::read_file(p);
          if (s != a && s != b) ++bad;
        } catch (const std::exception& e) {
          if (failed++ == 0) first_failure = e.what();
        }
        ++reads;
      }
    });
    while (reads == 0) std::this_thread::yield();
    for (int i = 0; i < 50; ++i) {
      try {
        files::write_file_atomic(p, i % 2 ? a : b);
      } catch (const std::exception& e) {
        ADD_FAILURE() << "replacement " << i << " failed while the file was being read: " << e.what();
        break;
      }
    }
  }
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(failed, 0) << first_failure;
  EXPECT_EQ(files::read_file(p), a);  // the last one written
}

TEST(Files, ErrorsCarryThePathAndTheSystemMessage) {
  test::TempDir dir;
  fs::path missing = dir.path() / "missing.txt";
  // The message itself is examined, so the exception is caught by hand, and ADD_FAILURE covers the
  // case where nothing is thrown.
  try {
    files::read_file(missing);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    // "<what> <path>: <the system's own words>", in the system's language.
    const std::string what = e.what(), named = files::path_to_utf8(missing) + ": ";
    const auto at = what.find(named);
    ASSERT_NE(at, std::string::npos) << what;
    EXPECT_GT(what.size(), at + named.size() + 3) << "the system's reason follows the path: " << what;
  }
  EXPECT_THROW(files::read_file(dir.path()), std::runtime_error);  // a folder
  // Missing parent folders are not created by this call, and the check below confirms that the
  // failed write made none.
  EXPECT_THROW(files::write_file_atomic(dir.path() / "no" / "such" / "f.txt", "x"),
               std::runtime_error);
  EXPECT_FALSE(files::exists(dir.path() / "no"));
}

// Writes below a root never follow a link in a folder's place, at any depth.
TEST(Files, WritesBeneathARootNeverGoThroughALink) {
  test::TempDir root, outside;
  // Unlike write_file_atomic, this call creates the missing folders a and a/b below the root.
  files::write_file_beneath(root.path(), "a/b/c.txt", "deep");
  EXPECT_EQ(files::read_file(root.path() / "a/b/c.txt"), "deep");
  files::write_file_beneath(root.path(), "a/b/c.txt", "again", /*secret=*/true);
  EXPECT_EQ(files::read_file(root.path() / "a/b/c.txt"), "again");
  EXPECT_TRUE(platform::is_owner_only(root.path() / "a/b/c.txt"));

  // Refused are the empty path, an absolute one, an empty component, "..", "." and a trailing
  // slash that leaves no file name.
  for (const char* bad : {"", "/etc/x", "a//b", "../x", "a/./b", "a/"})
    EXPECT_THROW(files::write_file_beneath(root.path(), bad, "x"), std::runtime_error) << bad;
  // One link sits directly below the root and one inside the real folder a, which exists thanks to
  // the writes above. The checks before this point have already run if the test is skipped.
  if (!test::make_link(outside.path(), root.path() / "link", true) ||
      !test::make_link(outside.path(), root.path() / "a" / "inner", true))
    GTEST_SKIP() << "this system makes no links for the tests: the links' cases are not tried";
  files::write_file_atomic(root.path() / "plain", "a file");
  // rel is the path to write; folder is the component expected in the error, relative to the root.
  // For link/new/x.txt that is link, the first one that is not a real folder. An ordinary file in
  // a folder's place is reported the same way.
  struct Case {
    const char* rel;
    const char* folder;
  };
  for (const Case& c : {Case{"link/x.txt", "link"}, Case{"link/new/x.txt", "link"}, Case{"a/inner/x.txt", "a/inner"},
                        Case{"plain/x.txt", "plain"}}) {
    try {
      files::write_file_beneath(root.path(), c.rel, "evil");
      ADD_FAILURE() << c.rel << " was written";
    } catch (const files::LinkRefused& e) {
      EXPECT_EQ(e.folder(), c.folder) << c.rel;
    }
  }
  // Nothing may have been created through a link before the refusal, not even the folder new.
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

// What a killed writer leaves behind is recognised by its exact name, and
// only such files, once old enough, are removed.
TEST(Files, StaleTemporariesOfAtomicWritesAreRemovedAndNothingElse) {
  // The form is a dot, the target's name, ".tmp-" and three numbers joined by dashes. The target's
  // name may itself begin with a dot or contain .tmp, as in the last example.
  for (const char* name : {".config.json.tmp-12-0-99", ".a.tmp-1-2-3", "..x.tmp.tmp-4-5-6"})
    EXPECT_TRUE(files::is_atomic_temp_name(name)) << name;
  // These near misses include a missing leading dot, an empty target name, two or four numbers, an
  // empty number and a letter after the last digit.
  for (const char* name : {"config.json", ".config.json", ".config.json.tmp-12-0", ".config.json.tmp-12-0-9x",
                           "config.json.tmp-12-0-99", ".tmp-1-2-3", ".config.json.tmp-1-2-3-4", ".x.tmp--2-3",
                           ".program-output-1-0.txt", "master.key.tmp.77"})
    EXPECT_FALSE(files::is_atomic_temp_name(name)) << name;

  test::TempDir dir;
  // Writes a file and sets its modification time back by age seconds. The time comes from the file
  // clock, whose epoch may differ from the system clock's, and the fractional seconds are cast to
  // that clock's own unit.
  auto put = [&](const std::string& name, double age) {
    files::write_file_atomic(dir.path() / name, "x");
    fs::last_write_time(dir.path() / name, fs::file_time_type::clock::now() -
                                               std::chrono::duration_cast<fs::file_time_type::duration>(
                                                   std::chrono::duration<double>(age)));
  };
  put(".config.json.tmp-1-0-5", 120);
  // At 61 seconds this lies just beyond the limit of 60 used below.
  put(".resume_encrypted.tmp-2-3-4", 61);
  put(".config.json.tmp-3-0-6", 5);   // a write of a running program
  put("config.json", 500);
  put(".config.json.tmp-notes", 500);
  fs::create_directories(dir.path() / ".d.tmp-1-2-3");
  // The folder has to exist first, because the atomic write inside put makes no parent folders.
  fs::create_directories(dir.path() / "core");
  put("core/.pipeline.cpp.tmp-1-2-3", 500);  // not below the folder given
  auto removed = files::remove_stale_temporaries(dir.path(), 60);
  // Sorting makes the comparison independent of the order in which the files were found.
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{".config.json.tmp-1-0-5", ".resume_encrypted.tmp-2-3-4"}));
  for (const char* kept : {".config.json.tmp-3-0-6", "config.json", ".config.json.tmp-notes", ".d.tmp-1-2-3",
                           "core/.pipeline.cpp.tmp-1-2-3"})
    EXPECT_TRUE(fs::exists(dir.path() / kept)) << kept;
  // A folder that does not exist yields an empty list and no error.
  EXPECT_TRUE(files::remove_stale_temporaries(dir.path() / "missing", 60).empty());
}

TEST(Files, ExistsRemoveAndMakeDirs) {
  test::TempDir dir;
  fs::path deep = dir.path() / "a" / "b" / "c";
  files::make_dirs(deep);
  EXPECT_TRUE(fs::is_directory(deep));
  files::make_dirs(deep);  // already there: no error

  fs::path f = deep / "f.txt";
  EXPECT_FALSE(files::exists(f));
  files::write_file_atomic(f, "x");
  EXPECT_TRUE(files::exists(f));
  files::remove_file(f);
  EXPECT_FALSE(files::exists(f));
  files::remove_file(f);  // missing: no error

  files::write_file_atomic(dir.path() / "file", "x");
  // An existing folder is accepted, but a file standing at the path, or at one of its parents, is
  // an error.
  EXPECT_THROW(files::make_dirs(dir.path() / "file"), std::runtime_error);
  EXPECT_THROW(files::make_dirs(dir.path() / "file" / "sub"), std::runtime_error);
  EXPECT_THROW(files::remove_file(dir.path() / "a"), std::runtime_error);  // a folder
}

}  // namespace
}  // namespace tarvelo
