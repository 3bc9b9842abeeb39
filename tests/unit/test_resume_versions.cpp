// The resume's named versions on the in-memory platform, under the real
// vault's key: what a save keeps, that nothing of it is in clear on disk, a
// restart, deletion, the limits, saves from many threads, and a file that
// cannot be read.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/damaged_files.h"
#include "core/resume_manager.h"
#include "core/resume_versions.h"
#include "lib/clock.h"
#include "lib/fernet.h"
#include "lib/files.h"
#include "lib/json_text.h"
#include "platform/fake/fake_platform.h"
#include "platform/platform.h"
#include "tests/support/temp_dir.h"

namespace tarvelo {
namespace {

namespace fs = std::filesystem;
namespace rv = resume_versions;

// The count is in units, not bytes: repeat("名", 61) gives 61 characters in 183 bytes of UTF-8,
// which lets the limit tests step exactly one character past a limit.
std::string repeat(const std::string& unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

// Each test gets its own folder, clock and vault. The vault is built with the fixture, before
// SetUp names the folder, yet its key file is expected in dir_, so these tests rely on the vault
// finding its folder when it is used and not when it is constructed.
class ResumeVersionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::fake::reset();
    platform::set_env("TARVELO_APP_DIR", dir_.str());
  }
  // Takes the variable away again, so that a later test in the same process does not look into a
  // folder that belonged to this one.
  void TearDown() override { platform::set_env("TARVELO_APP_DIR", std::nullopt); }

  // The store asks for the key through a callback that holds the vault by reference, so the vault
  // has to outlive the store. The path is worked out at the call, which must therefore come after
  // SetUp has set the folder.
  rv::Store store(core::ResumeManager& vault) {
    return rv::Store(rv::default_path(), [&vault] { return vault._get_key(); });
  }
  fs::path file() const { return dir_.path() / ".resume_versions"; }
  // The stored document, decrypted with the vault's key.
  json stored() { return json_text::parse(fernet::decrypt(vault_._get_key(), files::read_file(file()))); }
  // Every byte of every file in the folder, one text per file.
  std::vector<std::pair<std::string, std::string>> every_file() const {
    // Pairs in a vector and not a map: two files of the same name in different subfolders would
    // both be kept and searched.
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : fs::recursive_directory_iterator(dir_.path()))
      if (e.is_regular_file()) out.emplace_back(e.path().filename().string(), files::read_file(e.path()));
    return out;
  }

  // Members are destroyed in reverse order: the vault first, then the installed clock, then the
  // clock it points to, and the folder last. Keep installed_ below clock_, or the program would
  // for a moment hold a clock that is gone.
  test::TempDir dir_;
  clock::ManualClock clock_;
  clock::ScopedClock installed_ = clock_.install();
  core::ResumeManager vault_;
};

// Follows two versions through add, list, get and rename on one store. The clock moves by hand, so
// creation and update times can be compared exactly.
TEST_F(ResumeVersionsTest, ASavedVersionComesBackWholeAndTheListIsNewestFirst) {
  rv::Store s = store(vault_);
  EXPECT_TRUE(s.list().empty());
  EXPECT_FALSE(files::exists(file())) << "listing creates nothing";

  // Mixes line breaks, full-width punctuation and an emoji, so that a text cut, normalised or
  // counted in bytes would show. It has 50 code points; in UTF-16 units it would be 51, since the
  // rocket takes two.
  const std::string go = "李四\n个人信息\n李四 / 138-0000-0000\n\n工作经历\nS：订单系统 R：延迟降低一半 🚀";
  // The name starts with two plain spaces and ends with an ideographic space (U+3000), so trimming
  // has to know more than ASCII white space.
  rv::Saved a = s.add("  字节跳动 · Go 后端\u3000", go, rv::SOURCE_GENERATED);
  EXPECT_TRUE(a.added);
  EXPECT_EQ(a.version.name, "字节跳动 · Go 后端") << "white space around the name goes";
  EXPECT_EQ(a.version.id.size(), 16u);
  EXPECT_EQ(a.version.id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(a.version.created, clock_.now());
  EXPECT_EQ(a.version.chars(), 50u) << "characters, not bytes";

  // A minute between the two saves gives them different creation times, so that newest first has
  // only one right answer.
  clock_.advance(60);
  rv::Saved b = s.add("通用版", "王五 八年 Java", rv::SOURCE_RESUME);
  const auto list = s.list();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, b.version.id);
  EXPECT_EQ(list[1].id, a.version.id);
  EXPECT_EQ(list[1].source, rv::SOURCE_GENERATED);

  auto got = s.get(a.version.id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->text, go);
  EXPECT_EQ(got->name, "字节跳动 · Go 后端");
  EXPECT_FALSE(s.get("0000000000000000"));
  // An id is looked up among the stored versions, so one shaped like a path is simply not found.
  EXPECT_FALSE(s.get("../../config.json"));

  // Renaming keeps the text and the time it was made.
  clock_.advance(60);
  auto renamed = s.rename(a.version.id, "字节 Go");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->name, "字节 Go");
  EXPECT_EQ(renamed->text, go);
  EXPECT_EQ(renamed->created, a.version.created);
  EXPECT_EQ(renamed->updated, clock_.now());
  EXPECT_FALSE(s.rename("ffffffffffffffff", "x"));
  EXPECT_THROW(s.rename(a.version.id, "通用版"), rv::Refused) << "another version has that name";
  // The refused rename must leave the name from the rename before it, not a half-made change.
  EXPECT_EQ(s.get(a.version.id)->name, "字节 Go");
}

// Looks for known markers in the raw bytes of every file in the folder, then decrypts the versions
// file to show that the same text really was stored.
TEST_F(ResumeVersionsTest, NothingOfAVersionIsInClearOnDiskAndTheFileIsTheUsersAlone) {
  const std::string marker = "marker-VERSION-TEXT-5521 张三的秘密经历";
  const std::string name = "marker-VERSION-NAME-7730 腾讯";
  // Saving a current resume first puts the key and the encrypted resume on disk, so there is
  // something to compare with after the version is added.
  ASSERT_TRUE(vault_.save("当前简历 marker-CURRENT-1188"));
  const std::string resume_before = files::read_file(dir_.path() / ".resume_encrypted");
  const std::string key_before = files::read_file(dir_.path() / ".resume_key");
  rv::Store s = store(vault_);
  s.add(name, marker, rv::SOURCE_GENERATED);

  for (const auto& [fname, bytes] : every_file()) {
    // The parts are searched as well as the whole markers: a file that leaked only the Chinese
    // half of a text would pass a search for the full string.
    for (const std::string& secret : {marker, std::string("张三的秘密经历"), name, std::string("腾讯"), std::string("marker-CURRENT")})
      EXPECT_EQ(bytes.find(secret), std::string::npos) << fname << " holds \"" << secret << "\" in clear";
  }
  // The user's alone: mode 0600 on Linux, an access list of the user on
  // Windows.
  EXPECT_TRUE(platform::is_owner_only(file()));
  // One Fernet token under the vault's key, nothing around it.
  const json doc = stored();
  EXPECT_EQ(doc["format"], 1);
  ASSERT_EQ(doc["versions"].size(), 1u);
  EXPECT_EQ(doc["versions"][0]["text"], marker);
  // The current resume's own files are untouched.
  EXPECT_EQ(files::read_file(dir_.path() / ".resume_encrypted"), resume_before);
  // The key must be the same bytes as before. A store that made its own key would leave the
  // current resume unreadable, which the load below would also show.
  EXPECT_EQ(files::read_file(dir_.path() / ".resume_key"), key_before);
  EXPECT_EQ(vault_.load(), "当前简历 marker-CURRENT-1188");
}

// Uses separate vault objects over one folder to stand for separate runs, so whatever the later
// ones see must have come from disk.
TEST_F(ResumeVersionsTest, VersionsSurviveARestartAndADeletedOneIsGoneFromTheFile) {
  std::string kept_id, gone_id;
  {
    core::ResumeManager vault;
    rv::Store s = store(vault);
    kept_id = s.add("留下的", "留下的简历 marker-KEEP", rv::SOURCE_RESUME).version.id;
    gone_id = s.add("删掉的", "删掉的简历 marker-GONE-3391", rv::SOURCE_RESUME).version.id;
  }
  core::ResumeManager vault;  // a new run: nothing in memory
  rv::Store s = store(vault);
  ASSERT_EQ(s.list().size(), 2u);
  EXPECT_EQ(s.get(gone_id)->text, "删掉的简历 marker-GONE-3391");

  EXPECT_TRUE(s.remove(gone_id));
  EXPECT_FALSE(s.remove(gone_id)) << "only once";
  EXPECT_FALSE(s.get(gone_id));
  // Decrypts before searching: in the encrypted bytes the marker would be missing whether or not
  // the version had been deleted.
  const std::string plain = fernet::decrypt(vault._get_key(), files::read_file(file()));
  EXPECT_EQ(plain.find("marker-GONE"), std::string::npos) << "the text is gone from the stored versions";
  EXPECT_EQ(plain.find("删掉的"), std::string::npos);
  // The counterpart of the two searches above: the kept text is found, so they did not pass on an
  // empty or wrong document.
  EXPECT_NE(plain.find("marker-KEEP"), std::string::npos);
  // No temporary copy is left behind that still holds it.
  std::vector<std::string> names;
  for (const auto& [fname, bytes] : every_file()) names.push_back(fname);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
            (std::set<std::string>{".resume_key", ".resume_versions"}));

  // A third vault reads the folder afresh, which shows that the deletion was written and not just
  // held by the store that made it.
  core::ResumeManager again;
  EXPECT_EQ(store(again).list().size(), 1u);
}

TEST_F(ResumeVersionsTest, WhatCannotBeStoredIsRefusedInWordsAndChangesNothing) {
  rv::Store s = store(vault_);
  s.add("通用版", "一份简历", rv::SOURCE_RESUME);
  const std::string before = files::read_file(file());
  struct Case {
    std::string name, text, why;
  };
  const std::vector<Case> cases = {
      {"", "文字", "起个名字"},
      {" \u3000\t", "文字", "起个名字"},
      {repeat("名", rv::MAX_NAME_CHARS + 1), "文字", "最多 60 个字"},
      {"第一行\n第二行", "文字", "换行或控制字符"},
      // Names that show nothing, or that turn round what follows them.
      {"\u200b\u200c\u200d", "文字", "没有看得见的字"},
      {"\u200e\u200f\u061c", "文字", "没有看得见的字"},
      {" \u2060\ufeff\u00ad\ufe0f ", "文字", "没有看得见的字"},
      {"\U000E0041\U000E0042", "文字", "没有看得见的字"},
      {"\u202e\u2066", "文字", "改变文字方向"},
      {"简历\u202egpj.exe", "文字", "改变文字方向"},
      {"通用版", "另一份", "已经有一个叫“通用版”"},
      {" 通用版 ", "另一份", "已经有一个叫“通用版”"},
      {"空的", "  \n\u3000", "空的"},
      {"太长", repeat("字", rv::MAX_CHARS + 1), "100001 个字，超过了"},
  };
  for (const auto& c : cases) {
    try {
      s.add(c.name, c.text, rv::SOURCE_RESUME);
      ADD_FAILURE() << "accepted name \"" << c.name.substr(0, 20) << "\"";
    } catch (const rv::Refused& e) {
      EXPECT_NE(std::string(e.what()).find(c.why), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(files::read_file(file()), before) << "a refused save writes nothing";

  // At the limits themselves it is accepted.
  EXPECT_NO_THROW(s.add(repeat("名", rv::MAX_NAME_CHARS), repeat("字", rv::MAX_CHARS), rv::SOURCE_RESUME));
  for (std::size_t i = s.list().size(); i < rv::MAX_VERSIONS; ++i)
    s.add("版本 " + std::to_string(i), "简历 " + std::to_string(i), rv::SOURCE_RESUME);
  EXPECT_EQ(s.list().size(), rv::MAX_VERSIONS);
  try {
    s.add("再一个", "再一份", rv::SOURCE_RESUME);
    ADD_FAILURE() << "a 51st version was accepted";
  } catch (const rv::Refused& e) {
    EXPECT_NE(std::string(e.what()).find("最多保存 50 个"), std::string::npos) << e.what();
  }
  EXPECT_THROW(s.keep("替换前的简历", "还没存过的一份", rv::SOURCE_KEPT), rv::Refused);
  // What is kept already needs no room.
  EXPECT_FALSE(s.keep("替换前的简历", "一份简历", rv::SOURCE_KEPT).added);
}

// keep goes by the text: a text already stored gives back the version that holds it, even under
// another name. A new text under a taken name is stored with a number added, here "(2)".
TEST_F(ResumeVersionsTest, KeepAddsATextOnlyOnceAndFindsAFreeName) {
  rv::Store s = store(vault_);
  rv::Saved first = s.keep("替换前的简历 2026-01-05 09:30", "原来的简历", rv::SOURCE_KEPT);
  EXPECT_TRUE(first.added);
  rv::Saved again = s.keep("替换前的简历 2026-01-05 09:31", "原来的简历", rv::SOURCE_KEPT);
  EXPECT_FALSE(again.added);
  EXPECT_EQ(again.version.id, first.version.id);
  rv::Saved other = s.keep("替换前的简历 2026-01-05 09:30", "另一份", rv::SOURCE_KEPT);
  EXPECT_TRUE(other.added);
  EXPECT_EQ(other.version.name, "替换前的简历 2026-01-05 09:30 (2)");
  EXPECT_EQ(s.list().size(), 2u);
}

// 12 threads with 4 saves each make 48 versions, just under the limit of 50, so a missing one
// means a lost write and not a refusal.
TEST_F(ResumeVersionsTest, SavesFromManyThreadsAtOnceLoseNothing) {
  vault_._get_key();  // made once, before the race
  constexpr int THREADS = 12, EACH = 4;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    // t is captured by value because the loop changes it while earlier threads are still running.
    threads.emplace_back([this, t] {
      // Each thread its own store over the same file, as two runs of the page would be.
      rv::Store s = store(vault_);
      for (int i = 0; i < EACH; ++i)
        s.add("线程 " + std::to_string(t) + " 第 " + std::to_string(i) + " 份", "简历 " + std::to_string(t * 100 + i),
              rv::SOURCE_GENERATED);
    });
  }
  for (auto& th : threads) th.join();
  rv::Store s = store(vault_);
  const auto list = s.list();
  ASSERT_EQ(list.size(), static_cast<std::size_t>(THREADS * EACH));
  // Sets drop duplicates: if two threads got the same id, or one text was stored twice in place of
  // another, the set would be smaller than the list.
  std::set<std::string> ids, texts;
  for (const auto& v : list) {
    ids.insert(v.id);
    texts.insert(v.text);
  }
  EXPECT_EQ(ids.size(), list.size());
  EXPECT_EQ(texts.size(), list.size());
}

// Three kinds of unreadable file: no token at all, a good token under another key, and the right
// key around a version whose id is a number. Reading, removing and renaming must refuse; only a
// new save may go on, after moving the old file aside.
TEST_F(ResumeVersionsTest, AFileThatCannotBeReadIsNeverOverwrittenButSetAside) {
  rv::Store s = store(vault_);
  for (const std::string& bad : {std::string("damaged, not a token"),
                                fernet::encrypt(fernet::generate_key(), R"({"format": 1, "versions": []})"),
                                fernet::encrypt(vault_._get_key(), R"({"format": 1, "versions": [{"id": 5}]})")}) {
    // Clears the versions file and the copies set aside in the round before, which share its
    // prefix, so each round starts with nothing but its own bad file.
    for (const auto& e : fs::directory_iterator(dir_.path()))
      if (e.path().filename().string().rfind(".resume_versions", 0) == 0) fs::remove(e.path());
    files::write_file_atomic(file(), bad, true);
    EXPECT_THROW(s.list(), rv::Unreadable);
    EXPECT_THROW(s.get("0123456789abcdef"), rv::Unreadable);
    EXPECT_THROW(s.remove("0123456789abcdef"), rv::Unreadable);
    EXPECT_THROW(s.rename("0123456789abcdef", "新名字"), rv::Unreadable);
    EXPECT_EQ(files::read_file(file()), bad) << "nothing was written over it";

    // Notices outlast a round, so they are emptied here for the count of exactly one below to
    // hold.
    damaged_files::clear_notices();
    rv::Saved saved = s.add("新版本", "新的简历", rv::SOURCE_RESUME);
    EXPECT_EQ(saved.set_aside.rfind(".resume_versions.damaged-", 0), 0u) << saved.set_aside;
    EXPECT_EQ(files::read_file(dir_.path() / saved.set_aside), bad) << "the old file is kept as it was";
    // The page hears of it as of any file kept aside.
    const json notices = damaged_files::notices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0]["kept_as"], saved.set_aside);
    EXPECT_NE(notices[0]["message"].get<std::string>().find("简历版本文件"), std::string::npos);
    // The new file starts from nothing: it holds the added version alone, and nothing is salvaged
    // from the old one.
    ASSERT_EQ(s.list().size(), 1u);
    EXPECT_EQ(s.list()[0].text, "新的简历");
  }
}

// Writes a file with members this program does not know, "note" at the top and "tags" in a
// version, then makes it rewrite the file twice. Both must come through, so a write has to change
// the parsed document and not rebuild it from known fields.
TEST_F(ResumeVersionsTest, MembersOfANewerProgramSurviveAWrite) {
  const json doc = json::parse(R"({"format": 1, "note": "kept", "versions": [
      {"id": "00112233445566aa", "name": "旧版", "text": "旧的简历", "created": 5, "updated": 5, "source": "resume", "tags": ["a"]}]})");
  files::write_file_atomic(file(), fernet::encrypt(vault_._get_key(), json_text::dumps(doc)), true);
  rv::Store s = store(vault_);
  s.add("新版", "新的简历", rv::SOURCE_RESUME);
  s.rename("00112233445566aa", "旧版改名");
  const json after = stored();
  EXPECT_EQ(after["note"], "kept");
  // The old version is still at index 0 after the add: the file keeps new versions after the old
  // ones, although list() gives the newest first.
  EXPECT_EQ(after["versions"][0]["tags"], json::array({"a"}));
  EXPECT_EQ(after["versions"][0]["name"], "旧版改名");
  EXPECT_EQ(after["versions"].size(), 2u);
}

}  // namespace
}  // namespace tarvelo
