// The configuration and account store of the bridge: config.json's defaults,
// order and text form, protected values, the account and the resume marker.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "lib/clock.h"
#include "lib/files.h"
#include "lib/json_text.h"
#include "platform/fake/fake_platform.h"
#include "platform/platform.h"
#include "tests/support/program.h"
#include "tests/support/python_oracle.h"
#include "core/config_store.h"
#include "core/damaged_files.h"
#include "tray/api.h"

namespace tarvelo {
namespace {

namespace fs = std::filesystem;

const char* DEFAULTS_TEXT =
    R"({"daily_limit": 85, "time_windows": [["09:10", "10:10"], ["13:50", "14:50"], ["19:40", "20:40"], )"
    R"(["21:30", "22:30"]], "dry_run": false, "api_url": "", "token": "", "provider": "none", )"
    R"("api_key": "", "model": "", "api_base": ""})";

// Points the store at a folder of its own through TARVELO_APP_DIR. The variable belongs to the
// whole process, so TearDown removes it before dir_ is deleted with the fixture.
class ConfigStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::fake::reset();
    platform::set_env("TARVELO_APP_DIR", dir_.str());
    api_ = std::make_unique<api::BridgeAPI>();
  }
  void TearDown() override { platform::set_env("TARVELO_APP_DIR", std::nullopt); }

  fs::path config_file() const { return dir_.path() / "config.json"; }
  std::string file_text() const { return files::read_file(config_file()); }
  json file_json() const { return json_text::parse(file_text()); }
  // Goes around the store, so a test can plant clear, sealed or damaged bytes that the API itself
  // would not write.
  void write_file(const std::string& bytes) const { files::write_file_atomic(config_file(), bytes); }
  // A value sealed for another account: it cannot be turned back here.
  std::string foreign_sealed(const std::string& clear) const {
    // Changes the user and the application folder for the whole process and puts both back before
    // returning, so it must not run beside other users of the store.
    platform::fake::set_user("another-account");
    api::BridgeAPI other;
    test::TempDir d;
    // Set after the object is made and still effective: the folder is looked up when the setting
    // is saved.
    platform::set_env("TARVELO_APP_DIR", d.str());
    other.save_setting("api_key", clear);
    // Taken from the raw file, because get_config would hand back the clear text.
    std::string sealed = json_text::parse(files::read_file(d.path() / "config.json"))["api_key"];
    platform::fake::set_user("fake-user");
    platform::set_env("TARVELO_APP_DIR", dir_.str());
    return sealed;
  }

  test::TempDir dir_;
  std::unique_ptr<api::BridgeAPI> api_;
};

TEST_F(ConfigStoreTest, WithoutAFileTheDefaultsAnswerAndNothingIsWritten) {
  EXPECT_EQ(json_text::dumps(api_->get_config()), DEFAULTS_TEXT);
  EXPECT_EQ(json_text::dumps(config_store::config_defaults()), DEFAULTS_TEXT);
  EXPECT_EQ(api_->get_auth(), json::object());
  // Tells a missing file apart from one that holds the defaults, which get_config alone cannot do.
  EXPECT_FALSE(config_store::read_config_file().has_value());
  EXPECT_FALSE(files::exists(config_file()));
}

TEST_F(ConfigStoreTest, FirstWriteHoldsAllDefaultsInOrderInPythonsIndentedForm) {
  api_->save_config({{"model", "深度求索-chat"}, {"备注", "第一条"}, {"nested", {{"a", json::array()}, {"b", {1, 2}}}}});
  const std::string text = file_text();
  EXPECT_TRUE(platform::is_owner_only(config_file()));
  if (auto why = test::python_missing()) GTEST_SKIP() << *why;
  // Python builds the expected object on its own and formats it.
  json py = test::run_python(R"(
import json, sys
cfg = {"daily_limit": 85,
       "time_windows": [["09:10", "10:10"], ["13:50", "14:50"], ["19:40", "20:40"], ["21:30", "22:30"]],
       "dry_run": False, "api_url": "", "token": "", "provider": "none",
       "api_key": "", "model": "", "api_base": ""}
cfg["model"] = "深度求索-chat"
cfg["备注"] = "第一条"
cfg["nested"] = {"a": [], "b": [1, 2]}
open(sys.argv[2], "w", encoding="utf-8").write(json.dumps(json.dumps(cfg, indent=2, ensure_ascii=False)))
)", "");
  EXPECT_EQ(text, py.get<std::string>());
}

TEST_F(ConfigStoreTest, StoredKeysKeepTheirPlaceAndValuesReplaceWhole) {
  api_->save_setting("platform", "boss");
  api_->save_setting("zeta", 1);
  // The arrays are explicit because nested braces around two strings would be read as an object
  // with the key 08:00. The four default windows give way to this single one; lists are not
  // merged.
  api_->save_config({{"time_windows", json::array({json::array({"08:00", "09:00"})})}, {"alpha", true}});
  api_->save_setting("platform", "lagou");
  api_->save_setting("daily_limit", "不是数字");  // no type is tested

  json cfg = api_->get_config();
  std::vector<std::string> keys;
  for (auto& [k, v] : cfg.items()) keys.push_back(k);
  // The nine defaults come first, then platform, zeta and alpha in the order they were first
  // stored. Saving platform again changes its value but not its place.
  EXPECT_EQ(keys, (std::vector<std::string>{"daily_limit", "time_windows", "dry_run", "api_url", "token", "provider",
                                            "api_key", "model", "api_base", "platform", "zeta", "alpha"}));
  EXPECT_EQ(cfg["time_windows"], json::parse(R"([["08:00", "09:00"]])"));
  EXPECT_EQ(cfg["platform"], "lagou");
  EXPECT_EQ(cfg["daily_limit"], "不是数字");
  EXPECT_EQ(file_json(), cfg);  // the file holds every key explicitly
}

TEST_F(ConfigStoreTest, ProtectedValuesNeverReachTheFileInClear) {
  // The three secrets enter by three different routes, save_setting, save_config and save_auth,
  // and each route has to seal its value.
  api_->save_setting("api_key", "sk-clear-api-key-123");
  api_->save_config({{"token", "backend-token-456"}});
  api_->save_auth("me@example.com", "account-token-789");

  const std::string text = file_text();
  for (const char* secret : {"sk-clear-api-key-123", "backend-token-456", "account-token-789"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  json stored = file_json();
  // rfind with position 0 matches only at the start, so this tests for the prefix.
  for (const char* key : {"api_key", "token", "auth_token"})
    EXPECT_EQ(stored[key].get<std::string>().rfind("protected:v1:", 0), 0u) << key;
  EXPECT_EQ(stored["auth_email"], "me@example.com");

  // Reading turns the sealed values back, so callers see the clear text; the email is stored in
  // clear from the start.
  json cfg = api_->get_config();
  EXPECT_EQ(cfg["api_key"], "sk-clear-api-key-123");
  EXPECT_EQ(cfg["token"], "backend-token-456");
  EXPECT_EQ(config_store::read_config_file().value()["auth_token"], "account-token-789");
  EXPECT_EQ(api_->get_auth(), json({{"email", "me@example.com"}, {"token", "account-token-789"}}));
}

// An empty secret is stored empty; a new one that is not a text is refused,
// since it could not be sealed and would be stored in clear.
TEST_F(ConfigStoreTest, ProtectedValuesMustBeTextAndAnEmptyOneStaysEmpty) {
  api_->save_config({{"api_key", ""}, {"token", ""}});
  json stored = file_json();
  EXPECT_EQ(stored["api_key"], "");
  EXPECT_EQ(stored["token"], "");
  const std::string before = file_text();
  for (const json& v : {json(12345), json::array({"x"}), json::object({{"k", "v"}}), json(nullptr), json(true)}) {
    SCOPED_TRACE(v.dump());
    for (const char* key : config_store::PROTECTED_KEYS) {
      SCOPED_TRACE(key);
      EXPECT_THROW(api_->save_config({{key, v}}), api::SettingsRefused);
      EXPECT_THROW(api_->save_setting(key, v), api::SettingsRefused);
    }
    EXPECT_THROW(api_->save_auth("a@b.invalid", v), api::SettingsRefused);
    EXPECT_EQ(file_text(), before) << "nothing stored";
  }
  // A file of an older program that holds one stays as it is while other
  // keys change.
  write_file(R"({"token": 12345})");
  api_->save_setting("model", "x");
  EXPECT_EQ(file_json()["token"], 12345);
  EXPECT_EQ(file_json()["model"], "x");
}

TEST_F(ConfigStoreTest, ALegacyClearValueIsReadAsItIsAndProtectedOnTheNextWrite) {
  json legacy = config_store::config_defaults();
  legacy["api_key"] = "sk-legacy-in-clear";
  legacy["auth_token"] = "legacy-account-token";
  write_file(json_text::dumps_indent2(legacy));
  EXPECT_EQ(api_->get_config()["api_key"], "sk-legacy-in-clear");

  // Saving an unrelated key rewrites the whole file, and that is when both old clear values get
  // sealed.
  api_->save_setting("model", "m1");
  const std::string text = file_text();
  EXPECT_EQ(text.find("sk-legacy-in-clear"), std::string::npos);
  EXPECT_EQ(text.find("legacy-account-token"), std::string::npos);
  EXPECT_EQ(api_->get_config()["api_key"], "sk-legacy-in-clear");
  EXPECT_EQ(api_->get_config()["auth_token"], "legacy-account-token");
}

// Covers two unreadable values: one sealed for another user and one with the right prefix but a
// broken body. Both read as empty, so a write must start from the raw file text; starting from the
// values as read would replace them with empty text.
TEST_F(ConfigStoreTest, AnUnreadableProtectedValueReadsEmptyAndStaysUntilReplaced) {
  const std::string sealed = foreign_sealed("sk-of-another-account");
  // Without this check a value that was never sealed would be planted below and the test would
  // prove nothing.
  ASSERT_EQ(sealed.rfind("protected:v1:", 0), 0u);
  json cfg = config_store::config_defaults();
  cfg["api_key"] = sealed;
  cfg["token"] = "protected:v1:%%%not-base64%%%";
  write_file(json_text::dumps_indent2(cfg));

  EXPECT_EQ(api_->get_config()["api_key"], "");
  EXPECT_EQ(api_->get_config()["token"], "");
  EXPECT_EQ(config_store::read_config_file().value()["api_key"], "");

  // Writes of other keys keep the sealed texts as they were.
  api_->save_setting("model", "m2");
  api_->save_config({{"provider", "deepseek"}});
  // The account calls rewrite the same file, so they too must carry the sealed texts over
  // unchanged.
  api_->save_auth("a@b.c", "t");
  api_->clear_auth();
  EXPECT_EQ(file_json()["api_key"], sealed);
  EXPECT_EQ(file_json()["token"], "protected:v1:%%%not-base64%%%");

  // A new value replaces it; so does an explicitly stored empty text.
  api_->save_setting("api_key", "sk-new");
  EXPECT_EQ(api_->get_config()["api_key"], "sk-new");
  api_->save_config({{"token", ""}});
  // Checked in the file, because get_config gives an empty text for the unreadable value as well.
  EXPECT_EQ(file_json()["token"], "");
}

TEST_F(ConfigStoreTest, UnreadableFilesGiveTheDefaultsAndAreKeptBeforeTheNextWrite) {
  // A fixed local time makes the stamp in the kept file's name known in advance: 20260304-050607.
  clock::ManualClock clk(clock::local_to_epoch(2026, 3, 4, 5, 6, 7));
  auto installed = clk.install();
  // The notices are shared by the process, and the counts below start from none.
  damaged_files::clear_notices();
  struct Case {
    std::string content, why;
  } cases[] = {
      {"{\"provider\": \"deepseek\", \"model\": \"x\",}", "不是有效的 JSON"},
      {"[1, 2, 3]", "内容不是 JSON 对象"},
      {"\"text\"", "内容不是 JSON 对象"},
      {"null", "内容不是 JSON 对象"},
      {std::string("{\"model\": \"\xff\"}"), "不是 UTF-8 文本"},
      {"", "文件是空的"},
  };
  std::vector<std::string> kept;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    // The save at the end of the previous case left a sound file, so each round damages it anew.
    write_file(c.content);
    EXPECT_FALSE(config_store::read_config_file().has_value());
    EXPECT_EQ(json_text::dumps(api_->get_config()), DEFAULTS_TEXT) << "the reading rule is unchanged";
    EXPECT_EQ(file_text(), c.content) << "reading never moves the file";
    api_->save_setting("model", "x");
    json expected = config_store::config_defaults();
    expected["model"] = "x";
    // Nothing is rescued from the damaged text: the first case names the provider deepseek, but
    // the new file has the default custom.
    EXPECT_EQ(file_json(), expected);
    // The damaged content is kept whole beside it, under a name of its own.
    const std::string name = "config.json.damaged-20260304-050607" +
                             (kept.empty() ? std::string() : "-" + std::to_string(kept.size() + 1));
    // All cases fall in the same second, so a number keeps the names apart: the first has none,
    // the second ends in -2 and the sixth in -6.
    ASSERT_TRUE(files::exists(dir_.path() / name)) << name;
    EXPECT_EQ(files::read_file(dir_.path() / name), c.content);
    const json notices = damaged_files::notices();
    // Notices pile up, one for each kept file, with the newest at the back.
    ASSERT_EQ(notices.size(), kept.size() + 1);
    EXPECT_EQ(notices.back()["file"], "config.json");
    EXPECT_EQ(notices.back()["kept_as"], name);
    EXPECT_EQ(notices.back()["folder"], dir_.str());
    EXPECT_NE(notices.back()["message"].get<std::string>().find(c.why), std::string::npos);
    kept.push_back(name);
  }
  // A sound file, or none, is left alone.
  EXPECT_EQ(config_store::keep_if_damaged(), std::nullopt);
  files::remove_file(config_file());
  EXPECT_EQ(config_store::keep_if_damaged(), std::nullopt);
  EXPECT_EQ(damaged_files::notices().size(), kept.size());
}

TEST_F(ConfigStoreTest, TheAccountIsStoredAsGivenAndCleared) {
  api_->save_setting("keep", "me");
  api_->save_auth("me@example.com", "");
  EXPECT_EQ(file_json()["auth_email"], "me@example.com");
  EXPECT_EQ(file_json()["auth_token"], "");
  // An email without a token does not count as an account, although both keys are in the file.
  EXPECT_EQ(api_->get_auth(), json::object());

  api_->save_auth("", "");  // what the route does with {}
  EXPECT_EQ(file_json()["auth_email"], "");
  EXPECT_EQ(api_->get_auth(), json::object());

  api_->save_auth("me@example.com", "tok");
  json before = file_json();
  api_->clear_auth();
  json after = file_json();
  EXPECT_FALSE(after.contains("auth_email"));
  EXPECT_FALSE(after.contains("auth_token"));
  // With the two account keys taken out, the earlier content must equal the new one: clearing
  // removes these keys, does not just empty them, and touches nothing else.
  before.erase("auth_email");
  before.erase("auth_token");
  EXPECT_EQ(after, before);
  EXPECT_EQ(api_->get_auth(), json::object());
}

TEST_F(ConfigStoreTest, TheResumeGoesToTheVaultAndOnlyTheMarkerToTheFile) {
  clock::ManualClock clk;
  auto installed = clk.install();
  const std::string resume = "李四的简历：十年嵌入式开发，精通 C/C++";
  api_->save_setting("resume_text", resume);
  EXPECT_EQ(file_json()["resume_text"], "encrypted");
  // Looks through each file in the folder, not just config.json, for a piece of the resume in
  // clear.
  for (const auto& entry : fs::directory_iterator(dir_.path()))
    EXPECT_EQ(files::read_file(entry.path()).find("十年嵌入式"), std::string::npos) << entry.path();
  EXPECT_EQ(api_->get_resume(), resume);

  // After a week the vault decrypts the file again; a fresh object reads it too.
  clk.advance(604800);
  EXPECT_EQ(api_->get_resume(), resume);
  // A new object has not seen the resume before, so it has to get it from what is stored on disk.
  api::BridgeAPI fresh;
  EXPECT_EQ(fresh.get_resume(), resume);

  // save_config stores resume_text as any other key.
  api_->save_config({{"resume_text", "plain value"}});
  EXPECT_EQ(file_json()["resume_text"], "plain value");
  // save_config changed only the text in config.json; the resume in the vault is still the one
  // returned.
  EXPECT_EQ(api_->get_resume(), resume);
}

// A failure is never reported as success: a resume that is not text is
// refused, and the marker is not stored.
TEST_F(ConfigStoreTest, AResumeThatIsNotTextIsRefusedAndNoMarkerIsStored) {
  EXPECT_THROW(api_->save_setting("resume_text", 42), api::SettingsRefused);
  // The refusal comes before anything is written, so neither the settings file nor the vault's
  // file exists.
  EXPECT_FALSE(files::exists(dir_.path() / "config.json"));
  EXPECT_FALSE(files::exists(dir_.path() / ".resume_encrypted"));
}

// A refusal writes nothing: a settings file ten bytes short of its bound
// takes no resume marker, and the vault is not touched either.
TEST_F(ConfigStoreTest, ARefusedResumeSaveLeavesTheVaultAsItWas) {
  json cfg = config_store::config_defaults();
  cfg["notes"] = "";
  const std::size_t size = json_text::dumps_indent2(cfg).size();
  cfg["notes"] = std::string(config_store::MAX_FILE_BYTES - 10 - size, 'z');
  const std::string padded = json_text::dumps_indent2(cfg);
  ASSERT_EQ(padded.size(), config_store::MAX_FILE_BYTES - 10);
  write_file(padded);
  EXPECT_THROW(api_->save_setting("resume_text", "新简历"), api::SettingsRefused);
  EXPECT_FALSE(files::exists(dir_.path() / ".resume_encrypted"));
  EXPECT_EQ(api_->get_resume(), "");

  files::remove_file(config_file());
  api_->save_setting("resume_text", "旧简历");
  const std::string vault = files::read_file(dir_.path() / ".resume_encrypted");
  write_file(padded);
  EXPECT_THROW(api_->save_setting("resume_text", "新简历"), api::SettingsRefused);
  EXPECT_EQ(files::read_file(dir_.path() / ".resume_encrypted"), vault);
  EXPECT_EQ(file_text(), padded);
  EXPECT_EQ(api_->get_resume(), "旧简历");
  EXPECT_EQ(api::BridgeAPI().get_resume(), "旧简历");
}

// When the settings cannot be written after the vault was, the vault gets
// its resume back: the answer is an error, and the resume is the one before.
TEST_F(ConfigStoreTest, AResumeWhoseMarkerCannotBeWrittenIsTakenBack) {
#ifdef TARVELO_TESTS_UNDER_WINE
  // The failure below is a rename onto a folder, which Windows takes for a
  // file held open by a reader and tries again for 10 s; what is tested here
  // is the same code on both systems.
  GTEST_SKIP() << "the settings file's failed rename waits 10 s on Windows";
#endif
  api_->save_setting("resume_text", "旧简历");
  files::remove_file(config_file());
  // A folder where the settings file goes, with something in it: the file
  // cannot replace it.
  fs::create_directories(config_file() / "inside");
  EXPECT_ANY_THROW(api_->save_setting("resume_text", "新简历"));
  EXPECT_EQ(api_->get_resume(), "旧简历");
  EXPECT_EQ(api::BridgeAPI().get_resume(), "旧简历");
  // With no resume before, there is none after.
  files::remove_file(dir_.path() / ".resume_encrypted");
  api::BridgeAPI fresh;
  EXPECT_ANY_THROW(fresh.save_setting("resume_text", "新简历"));
  EXPECT_FALSE(files::exists(dir_.path() / ".resume_encrypted"));
}

// Each save reads the whole file, changes a key and writes it back. If two saves overlapped, the
// later write would drop the other's key. Odd numbers use save_setting and even ones save_config,
// so the two must also exclude each other.
TEST_F(ConfigStoreTest, ConcurrentWritesOfDistinctKeysAreAllKept) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 40; ++i)
    threads.emplace_back([this, i] {
      if (i % 2)
        api_->save_setting("key_" + std::to_string(i), i);
      else
        api_->save_config({{"key_" + std::to_string(i), i}});
    });
  // All writers must have finished before the result is read.
  for (auto& t : threads) t.join();
  json cfg = api_->get_config();
  for (int i = 0; i < 40; ++i) EXPECT_EQ(cfg["key_" + std::to_string(i)], i) << i;
}

TEST_F(ConfigStoreTest, AFailedWriteReachesTheCaller) {
  // The application folder lies below a plain file: nothing can be created.
  files::write_file_atomic(dir_.path() / "plain", "x");
  // The folder would have to be created below a regular file, which the file system refuses.
  platform::set_env("TARVELO_APP_DIR", (dir_.path() / "plain" / "app").string());
  EXPECT_ANY_THROW(api_->save_config({{"model", "x"}}));
  EXPECT_ANY_THROW(api_->save_setting("model", "x"));
  EXPECT_ANY_THROW(api_->save_auth("a", "b"));
  // Clearing reports the failure too, even though no account was stored.
  EXPECT_ANY_THROW(api_->clear_auth());
  EXPECT_THROW(api_->save_config(json::array({1})), std::exception);
}

}  // namespace
}  // namespace tarvelo
