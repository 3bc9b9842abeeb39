// The resume vault on the in-memory platform: key file, token file, the
// seven-day cache on an injected clock, and the failure lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/resume_manager.h"
#include "lib/clock.h"
#include "lib/fernet.h"
#include "lib/files.h"
#include "platform/fake/fake_platform.h"
#include "platform/platform.h"
#include "tests/support/program.h"

namespace tarvelo {
namespace {

namespace fs = std::filesystem;
constexpr double WEEK = 604800;

class ResumeManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::fake::reset();
    platform::set_env("TARVELO_APP_DIR", dir_.str());
  }
  void TearDown() override { platform::set_env("TARVELO_APP_DIR", std::nullopt); }

  fs::path key_file() const { return dir_.path() / ".resume_key"; }
  fs::path resume_file() const { return dir_.path() / ".resume_encrypted"; }

  test::TempDir dir_;
  clock::ManualClock clock_;
  clock::ScopedClock installed_ = clock_.install();
  core::ResumeManager vault_;
};

TEST_F(ResumeManagerTest, LoadWithNoFilesIsEmptyAndCreatesNoKey) {
  EXPECT_EQ(vault_.load(), "");
  EXPECT_FALSE(files::exists(key_file()));
  EXPECT_FALSE(files::exists(resume_file()));
  EXPECT_FALSE(vault_.is_cached());
}

TEST_F(ResumeManagerTest, FirstSaveWritesAProtectedKeyAndAFernetToken) {
  const std::string text = "张三 · 五年后端经验\nGo / C++";
  ASSERT_TRUE(vault_.save(text));

  const std::string key_bytes = files::read_file(key_file());
  EXPECT_FALSE(fernet::is_valid_key(key_bytes)) << "the key file must not hold the key in clear";
  EXPECT_EQ(key_bytes.rfind(platform::fake::PROTECT_MARKER, 0), 0u);
  const std::string key = vault_._get_key();
  EXPECT_TRUE(fernet::is_valid_key(key));
  EXPECT_EQ(key_bytes.find(key), std::string::npos);

  const std::string token = files::read_file(resume_file());
  EXPECT_EQ(token.find(text), std::string::npos);
  EXPECT_EQ(token.find('\n'), std::string::npos) << "nothing before or after the token";
  EXPECT_EQ(fernet::decrypt(key, token), text);

  EXPECT_TRUE(platform::is_owner_only(key_file()));
  EXPECT_TRUE(platform::is_owner_only(resume_file()));

  // Right after the save the text comes from memory: the file is not read.
  files::write_file_atomic(resume_file(), "damaged");
  EXPECT_EQ(vault_.load(), text);
}

TEST_F(ResumeManagerTest, TheKeyIsMadeOnceAndNeverReplaced) {
  ASSERT_TRUE(vault_.save("one"));
  const std::string sealed = files::read_file(key_file());
  core::ResumeManager other;
  ASSERT_TRUE(other.save("two"));
  EXPECT_EQ(files::read_file(key_file()), sealed);
  EXPECT_EQ(other._get_key(), vault_._get_key());
}

TEST_F(ResumeManagerTest, KeysDifferBetweenFolders) {
  // The seed holds a fresh random UUID, so two key files never agree.
  const std::string first = vault_._get_key();
  test::TempDir other_dir;
  platform::set_env("TARVELO_APP_DIR", other_dir.str());
  core::ResumeManager other;
  EXPECT_NE(other._get_key(), first);
}

TEST_F(ResumeManagerTest, CacheAnswersForSevenDaysThenTheFileIsReadAgain) {
  ASSERT_TRUE(vault_.save("cached"));
  const std::string key = vault_._get_key();
  files::write_file_atomic(resume_file(), fernet::encrypt(key, "on disk"));

  clock_.advance(WEEK - 1);
  EXPECT_EQ(vault_.load(), "cached");
  clock_.advance(1);
  EXPECT_EQ(vault_.load(), "on disk");

  // The load filled the cache anew: a week from now it still answers.
  files::write_file_atomic(resume_file(), fernet::encrypt(key, "newer"));
  clock_.advance(WEEK - 1);
  EXPECT_EQ(vault_.load(), "on disk");
}

TEST_F(ResumeManagerTest, AnEmptyResumeIsStoredButNeverAnsweredFromMemory) {
  ASSERT_TRUE(vault_.save(""));
  EXPECT_TRUE(files::exists(resume_file()));
  EXPECT_EQ(fernet::decrypt(vault_._get_key(), files::read_file(resume_file())), "");
  EXPECT_EQ(vault_.load(), "");
  // Each load decrypts the file, so a change on disk is seen at once.
  files::write_file_atomic(resume_file(), fernet::encrypt(vault_._get_key(), "later"));
  EXPECT_EQ(vault_.load(), "later");
}

TEST_F(ResumeManagerTest, APlainKeyFileFromBeforeProtectionStillWorks) {
  const std::string key = fernet::generate_key();
  files::write_file_atomic(key_file(), key);
  files::write_file_atomic(resume_file(), fernet::encrypt(key, "old resume"));
  EXPECT_EQ(vault_.load(), "old resume");
  // Kept as it is.
  EXPECT_EQ(files::read_file(key_file()), key);
}

TEST_F(ResumeManagerTest, ClearRemovesTheResumeAndKeepsTheKey) {
  ASSERT_TRUE(vault_.save("to be cleared"));
  EXPECT_TRUE(vault_.is_cached());
  vault_.clear();
  EXPECT_FALSE(files::exists(resume_file()));
  EXPECT_TRUE(files::exists(key_file()));
  EXPECT_FALSE(vault_.is_cached());
  EXPECT_EQ(vault_.load(), "");
  vault_.clear();  // a missing file is no error
}

TEST_F(ResumeManagerTest, IsCachedWhileAnUndecryptableResumeFileExists) {
  files::write_file_atomic(resume_file(), "not a token");
  EXPECT_TRUE(vault_.is_cached());
}

struct FailureCase {
  const char* name;
  // Prepares the folder; the vault then loads (and saves "new").
  void (*prepare)(const fs::path& dir);
  bool save_fails;
};

void damaged_key(const fs::path& dir) {
  files::write_file_atomic(dir / ".resume_key", "garbage that is no key");
  files::write_file_atomic(dir / ".resume_encrypted", fernet::encrypt(fernet::generate_key(), "x"));
}
void foreign_key(const fs::path& dir) {
  // Sealed for another account: it cannot be turned back here.
  platform::fake::set_user("someone-else");
  const std::string key = fernet::generate_key();
  auto sealed = platform::protect(std::vector<std::uint8_t>(key.begin(), key.end()));
  platform::fake::set_user("fake-user");
  files::write_file_atomic(dir / ".resume_key", std::string(sealed.begin(), sealed.end()));
  files::write_file_atomic(dir / ".resume_encrypted", fernet::encrypt(key, "x"));
}
void other_key_token(const fs::path& dir) {
  files::write_file_atomic(dir / ".resume_key", fernet::generate_key());
  files::write_file_atomic(dir / ".resume_encrypted", fernet::encrypt(fernet::generate_key(), "x"));
}
void damaged_token(const fs::path& dir) {
  files::write_file_atomic(dir / ".resume_key", fernet::generate_key());
  files::write_file_atomic(dir / ".resume_encrypted", "gAAAAAB-broken");
}
void not_utf8(const fs::path& dir) {
  const std::string key = fernet::generate_key();
  files::write_file_atomic(dir / ".resume_key", key);
  files::write_file_atomic(dir / ".resume_encrypted", fernet::encrypt(key, std::string("\xff\xfe bad", 6)));
}
void resume_without_key(const fs::path& dir) {
  files::write_file_atomic(dir / ".resume_encrypted", fernet::encrypt(fernet::generate_key(), "x"));
}

TEST_F(ResumeManagerTest, LoadFailuresWriteTheLineAndGiveEmptyText) {
  const FailureCase cases[] = {
      {"damaged key file", damaged_key, true},
      {"key of another account", foreign_key, true},
      {"token under another key", other_key_token, false},
      {"damaged token", damaged_token, false},
      {"decrypted bytes not UTF-8", not_utf8, false},
      {"resume file without a key file", resume_without_key, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    platform::set_env("TARVELO_APP_DIR", dir.str());
    c.prepare(dir.path());
    core::ResumeManager vault;

    testing::internal::CaptureStdout();
    EXPECT_EQ(vault.load(), "");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("[ResumeManager] 解密失败: ", 0), 0u) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
    EXPECT_FALSE(vault._cache.has_value());

    testing::internal::CaptureStdout();
    const bool saved = vault.save("new");
    out = testing::internal::GetCapturedStdout();
    if (c.save_fails) {
      EXPECT_FALSE(saved);
      EXPECT_EQ(out.rfind("[ResumeManager] 保存失败: ", 0), 0u) << out;
      EXPECT_EQ(vault.load().size(), 0u);
    } else {
      // The key is sound: the resume is written under it and loads again.
      EXPECT_TRUE(saved);
      EXPECT_EQ(out, "");
      core::ResumeManager fresh;
      EXPECT_EQ(fresh.load(), "new");
    }
  }
}

TEST_F(ResumeManagerTest, ResumeWithoutKeyFileCreatesTheKeyOnLoad) {
  resume_without_key(dir_.path());
  testing::internal::CaptureStdout();
  EXPECT_EQ(vault_.load(), "");
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(files::exists(key_file()));
}

TEST_F(ResumeManagerTest, SavingAValueThatIsNotTextFailsAndKeepsTheCache) {
  ASSERT_TRUE(vault_.save("kept"));
  const std::string token = files::read_file(resume_file());
  for (const json& bad : {json(42), json(nullptr), json::array({"a"}), json::object({{"a", 1}})}) {
    SCOPED_TRACE(bad.dump());
    testing::internal::CaptureStdout();
    EXPECT_FALSE(vault_.save(bad));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("[ResumeManager] 保存失败: ", 0), 0u) << out;
  }
  EXPECT_EQ(files::read_file(resume_file()), token);
  EXPECT_EQ(vault_.load(), "kept");
}

TEST_F(ResumeManagerTest, ConcurrentFirstSavesShareOneKey) {
  // Many request threads saving at once on a fresh folder: one key file, and
  // whatever token is left on disk decrypts under it.
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&, i] {
      core::ResumeManager& v = vault_;
      if (v.save("resume " + std::to_string(i))) ++ok;
      (void)v.load();
      (void)v.is_cached();
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 16);
  core::ResumeManager fresh;
  const std::string text = fresh.load();
  EXPECT_EQ(text.rfind("resume ", 0), 0u) << text;
  EXPECT_EQ(vault_.load(), text);
}

}  // namespace
}  // namespace tarvelo
