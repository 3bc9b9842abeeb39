// Whole-file reads, atomic writes and their modes, UTF-8 checks against
// Python's decoder, and the application folder rule.
#include <gtest/gtest.h>
#include <sys/stat.h>
#ifdef __linux__
#include <sys/inotify.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/files.h"
#include "tests/support/program.h"
#include "tests/support/python_oracle.h"

namespace tarvelo {
namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Sets the process umask for the scope.
class Umask {
 public:
  explicit Umask(mode_t m) : prev_(::umask(m)) {}
  ~Umask() { ::umask(prev_); }

 private:
  mode_t prev_;
};

TEST(Files, WriteThenReadKeepsEveryByteAndLeavesNoTemporaryFile) {
  test::TempDir dir;
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  bytes += std::string(200000, 'x');  // more than one read buffer
  fs::path p = dir.path() / "data.bin";
  files::write_file_atomic(p, bytes);
  EXPECT_EQ(files::read_file(p), bytes);
  files::write_file_atomic(p, "short");
  EXPECT_EQ(files::read_file(p), "short");
  files::write_file_atomic(p, "");
  EXPECT_EQ(files::read_file(p), "");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"data.bin"});
}

TEST(Files, ModesFollowSecretAndUmaskAndNothingOfTheOldFile) {
  test::TempDir dir;
  Umask um(0);  // even with nothing masked, a secret is 0600
  fs::path p = dir.path() / "config.json";
  files::write_file_atomic(p, "{}", true);
  EXPECT_EQ(mode_of(p), 0600u);

  fs::path q = dir.path() / "plain.json";
  files::write_file_atomic(q, "{}");
  EXPECT_EQ(mode_of(q), 0666u);
  {
    Umask um2(022);
    files::write_file_atomic(q, "{}");
    EXPECT_EQ(mode_of(q), 0644u);
    // A former world-readable file becomes private when rewritten as a secret.
    files::write_file_atomic(q, "{\"key\": 1}", true);
    EXPECT_EQ(mode_of(q), 0600u);
    // ... and the old file's mode is not carried over either way.
    files::write_file_atomic(q, "{}", false);
    EXPECT_EQ(mode_of(q), 0644u);
  }
}

#ifdef __linux__
// Watches a folder and reports the mode of the first temporary file that
// appears in it while `write` runs; nullopt if the file was gone too soon.
std::optional<unsigned> mode_of_temporary_file(const fs::path& dir, const std::function<void()>& write) {
  int in = ::inotify_init1(IN_CLOEXEC);
  if (in < 0) return std::nullopt;
  ::inotify_add_watch(in, dir.c_str(), IN_CREATE);
  std::optional<unsigned> mode;
  std::thread watcher([&] {
    alignas(struct inotify_event) char buf[4096];
    ssize_t n = ::read(in, buf, sizeof buf);
    for (char* p = buf; n > 0 && p < buf + n;) {
      auto* ev = reinterpret_cast<struct inotify_event*>(p);
      if (ev->len > 0) {
        struct stat st {};
        if (::stat((dir / ev->name).c_str(), &st) == 0) mode = st.st_mode & 07777;
        break;
      }
      p += sizeof(struct inotify_event) + ev->len;
    }
  });
  write();
  watcher.join();
  ::close(in);
  return mode;
}

TEST(Files, ASecretIsPrivateFromTheMomentItsTemporaryFileExists) {
  test::TempDir dir;
  Umask um(0);
  const std::string big(64 << 20, 's');  // long enough to look at the file mid-write
  std::optional<unsigned> secret_mode, plain_mode;
  for (int attempt = 0; attempt < 5 && !secret_mode; ++attempt)
    secret_mode = mode_of_temporary_file(dir.path(), [&] {
      files::write_file_atomic(dir.path() / "secret", big, true);
    });
  for (int attempt = 0; attempt < 5 && !plain_mode; ++attempt)
    plain_mode = mode_of_temporary_file(dir.path(), [&] {
      files::write_file_atomic(dir.path() / "plain", big, false);
    });
  ASSERT_TRUE(secret_mode && plain_mode) << "temporary files were never seen";
  EXPECT_EQ(*secret_mode, 0600u);
  EXPECT_EQ(*plain_mode, 0666u);  // the watcher does see modes
}
#endif

TEST(Files, ReplacingAFileNeverShowsAPartialOne) {
  // A reader sees either the old or the new content, never a mix or nothing.
  test::TempDir dir;
  fs::path p = dir.path() / "state.json";
  std::string a(100000, 'a'), b(150000, 'b');
  files::write_file_atomic(p, a);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!stop) {
      std::string s = files::read_file(p);
      if (s != a && s != b) ++bad;
    }
  });
  for (int i = 0; i < 50; ++i) files::write_file_atomic(p, i % 2 ? a : b);
  stop = true;
  reader.join();
  EXPECT_EQ(bad, 0);
}

TEST(Files, ErrorsCarryThePathAndTheSystemMessage) {
  test::TempDir dir;
  fs::path missing = dir.path() / "missing.txt";
  try {
    files::read_file(missing);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(missing.string()), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("No such file"), std::string::npos) << e.what();
  }
  EXPECT_THROW(files::read_file(dir.path()), std::runtime_error);  // a folder
  EXPECT_THROW(files::write_file_atomic(dir.path() / "no" / "such" / "f.txt", "x"),
               std::runtime_error);
  EXPECT_FALSE(files::exists(dir.path() / "no"));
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
  EXPECT_THROW(files::make_dirs(dir.path() / "file"), std::runtime_error);
  EXPECT_THROW(files::make_dirs(dir.path() / "file" / "sub"), std::runtime_error);
  EXPECT_THROW(files::remove_file(dir.path() / "a"), std::runtime_error);  // a folder
}

// Byte strings for the UTF-8 checks, valid and invalid.
const std::vector<std::string> UTF8_CASES = {
    "",
    "plain ascii",
    "caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf \xef\xbf\xbf",
    std::string("nul\0inside", 10),
    "\x80",                          // lone continuation byte
    "\xbf\x80\x80",                  // several
    "\xc0\xaf",                      // overlong '/'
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

TEST(Files, Utf8CheckAndReplacementMatchPythonsDecoder) {
  if (!test::have_python()) GTEST_SKIP() << "python3 is not installed";
  std::string in;
  for (const auto& c : UTF8_CASES) in += test::to_hex(c) + "\n";
  json py = test::run_python(R"(import json, sys
out = []
for line in open(sys.argv[1]).read().split("\n")[:-1]:
    b = bytes.fromhex(line)
    try:
        b.decode("utf-8")
        ok = True
    except UnicodeDecodeError:
        ok = False
    out.append([ok, b.decode("utf-8", "replace").encode("utf-8").hex()])
open(sys.argv[2], "w").write(json.dumps(out))
)", in);
  ASSERT_EQ(py.size(), UTF8_CASES.size());
  for (std::size_t i = 0; i < UTF8_CASES.size(); ++i) {
    SCOPED_TRACE(test::to_hex(UTF8_CASES[i]));
    EXPECT_EQ(files::is_utf8(UTF8_CASES[i]), py[i][0].get<bool>());
    EXPECT_EQ(test::to_hex(files::utf8_replace_invalid(UTF8_CASES[i])), py[i][1].get<std::string>());
  }
}

TEST(Files, Utf8ReplacementKnownCases) {
  const std::string R = "\xef\xbf\xbd";
  EXPECT_TRUE(files::is_utf8("caf\xc3\xa9"));
  EXPECT_FALSE(files::is_utf8("\xed\xa0\x80"));
  EXPECT_EQ(files::utf8_replace_invalid("a\xe4\xb8z"), "a" + R + "z");        // one for the prefix
  EXPECT_EQ(files::utf8_replace_invalid("\xc0\xaf"), R + R);                  // one per byte
  EXPECT_EQ(files::utf8_replace_invalid("\xed\xa0\x80"), R + R + R);
  EXPECT_EQ(files::utf8_replace_invalid("ok \xc3\xa9"), "ok \xc3\xa9");
}

class AppDir : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* v = std::getenv("TARVELO_APP_DIR")) saved_ = v;
  }
  void TearDown() override {
    if (saved_) ::setenv("TARVELO_APP_DIR", saved_->c_str(), 1);
    else ::unsetenv("TARVELO_APP_DIR");
  }
  std::optional<std::string> saved_;
};

TEST_F(AppDir, EnvironmentWinsAndIsReadAtEveryCall) {
  ::setenv("TARVELO_APP_DIR", "/tmp/first", 1);
  EXPECT_EQ(app_dir(), fs::path("/tmp/first"));
  ::setenv("TARVELO_APP_DIR", "/tmp/second", 1);
  EXPECT_EQ(app_dir(), fs::path("/tmp/second"));
  // Unset (or empty): this test runs from the build tree, so the project root.
  ::unsetenv("TARVELO_APP_DIR");
  EXPECT_EQ(app_dir(), fs::path(TARVELO_SOURCE_DIR));
  ::setenv("TARVELO_APP_DIR", "", 1);
  EXPECT_EQ(app_dir(), fs::path(TARVELO_SOURCE_DIR));
}

TEST_F(AppDir, InstalledLayoutsUseTheShareFolderOrTheProgramsFolder) {
  test::TempDir dir;
  fs::path bin = dir.path() / "bin";
  files::make_dirs(bin);
  EXPECT_EQ(app_dir_for_exe(bin / "tarvelo"), bin);
  files::make_dirs(dir.path() / "share" / "tarvelo");
  EXPECT_EQ(app_dir_for_exe(bin / "tarvelo"), dir.path() / "share" / "tarvelo");
  EXPECT_EQ(app_dir_for_exe(fs::path(TARVELO_BINARY_DIR) / "tarvelo"), fs::path(TARVELO_SOURCE_DIR));
  EXPECT_EQ(app_dir_for_exe(fs::path(TARVELO_BINARY_DIR) / "sub" / "tool"),
            fs::path(TARVELO_SOURCE_DIR));
  // A sibling whose name merely starts like the build folder is not inside it.
  fs::path sibling = fs::path(std::string(TARVELO_BINARY_DIR) + "-installed") / "bin";
  EXPECT_EQ(app_dir_for_exe(sibling / "tarvelo"), sibling);
}

}  // namespace
}  // namespace tarvelo
