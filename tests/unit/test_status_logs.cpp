// The status record, the log view and the backend relay of the bridge, on an
// injected clock, a temporary application folder and fake backends.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/pipeline.h"
#include "core/scheduler.h"
#include "lib/clock.h"
#include "lib/files.h"
#include "lib/http_client.h"
#include "lib/json_text.h"
#include "platform/platform.h"
#include "tests/support/fake_server.h"
#include "tests/support/program.h"
#include "tests/support/scoped_env.h"
#include "tray/api.h"

namespace tarvelo {
namespace {

// Gives the epoch seconds of a wall-clock time on one fixed day, 20 December 2026, so that a test
// names only the hour and minute. SetUp sets TZ before its first call, which makes the result the
// same on every machine.
double at(int h, int mi, double s = 0) { return clock::local_to_epoch(2026, 12, 20, h, mi, s); }

// Gives each test its own application folder, manual clock and bridge object. The breaker and the
// environment variables belong to the whole process, so they are put back by hand before and after
// a test.
class BridgeStatusTest : public ::testing::Test {
 protected:
  // The order matters: TZ comes before the first at(), and the application folder before the
  // BridgeAPI is built. The breaker is cleared because an earlier test may have left failures or a
  // pause behind.
  void SetUp() override {
    env_.set("TZ", "CST-8");  // China's time as a POSIX rule: no zone database needed
    platform::set_env("TARVELO_APP_DIR", dir_.str());
    clock_.set(at(13, 59));
    pipeline::breaker_reset();
    api_ = std::make_unique<api::BridgeAPI>();
  }
  // Runs while the members still exist, so api_ goes away before its folder setting is taken back
  // and before dir_ is destroyed. TARVELO_API is cleared for the relay tests, which set it and do
  // not clean up themselves.
  void TearDown() override {
    pipeline::breaker_reset();
    api_.reset();
    platform::set_env("TARVELO_APP_DIR", std::nullopt);
    platform::set_env("TARVELO_API", std::nullopt);
  }
  // Puts a file with exactly these bytes into the application folder. Tests call it between two
  // uses of the same api_ and expect the new content to show at once, without building the object
  // again.
  void write(const std::string& name, const std::string& bytes) {
    files::write_file_atomic(dir_.path() / name, bytes);
  }

  test::ScopedEnv env_;
  test::TempDir dir_;
  clock::ManualClock clock_;
  // Must stay below clock_: members are built in the order they are declared, and this one is made
  // from clock_. Destruction runs the other way, so the clock is still alive when its installation
  // ends.
  clock::ScopedClock installed_ = clock_.install();
  // A pointer, because the object must be built inside SetUp, after the environment is ready, and
  // not together with the other members.
  std::unique_ptr<api::BridgeAPI> api_;
};

// ------------------------------------------------------------------ status

TEST_F(BridgeStatusTest, StatusWithoutACounterFileIsTheFullQuotaInFieldOrder) {
  // The text is compared up to "app_version", since only the text shows the order of the fields.
  // SetUp's clock stands at 13:59, past the nominal 13:50, yet that window is still the next one
  // because its start can be drawn as late as 14:20.
  const std::string s = json_text::dumps(api_->get_status());
  // The record's eight fields first, in their order ("version" keeps its fixed text) ...
  EXPECT_EQ(s.substr(0, s.find(", \"app_version\"")),
            "{\"daily_count\": 0, \"daily_limit\": 85, \"remaining\": 85, \"next_window\": \"13:50\", "
            "\"breaker_failures\": 0, \"breaker_paused\": false, \"provider\": \"none\", "
            "\"version\": \"2.2.0\"");
  // ... then what the page shows besides: the program's version, the end of a
  // pause, the send quota, and where the AI steps go.
  const json st = api_->get_status();
  EXPECT_EQ(st["app_version"], "2.2.2");
  // Zero stands for no pause, matching the false in "breaker_paused".
  EXPECT_EQ(st["breaker_paused_until"], 0);
  EXPECT_EQ(st["daily_quota"], 85);
  EXPECT_EQ(st["quota_remaining"], 85);
  EXPECT_EQ(st["daily_limit_setting"], 85);  // the settings' default
  // Nothing chosen yet: no road, no address, and why.
  EXPECT_EQ(st["road"], "none");
  EXPECT_EQ(st["road_url"], "");
  EXPECT_EQ(st["road_problem"], pipeline::NO_SERVICE_ERROR);
  EXPECT_TRUE(st["backend"].is_object() && st["backend"]["url"].is_string());
  // The same run answers the same instance.
  EXPECT_TRUE(st["instance"].is_string() && !st["instance"].get<std::string>().empty());
  // A second call has to repeat the first answer, so the value cannot be made anew for each
  // status.
  EXPECT_EQ(api_->get_status()["instance"], st["instance"]);
}

// The address a step goes to, as the page names it, for each road.
TEST_F(BridgeStatusTest, StatusNamesTheAddressAStepGoesTo) {
  struct Case {
    const char* config;
    const char* road;
    const char* url;
    const char* problem;  // "" when there is none
  };
  // A trailing slash in api_base does not double up: ".../v1/" becomes ".../v1/chat/completions".
  // A missing key or model name still yields the address, with the problem beside it. In the last
  // case the provider "none" wins over a key and a base that are both filled in.
  const std::vector<Case> cases = {
      {R"({"provider": "deepseek", "api_key": "sk", "api_base": "http://127.0.0.1:18555/v1/"})", "direct",
       "http://127.0.0.1:18555/v1/chat/completions", ""},
      {R"({"provider": "deepseek", "api_key": "sk"})", "direct", "https://api.deepseek.com/v1/chat/completions", ""},
      {R"({"provider": "deepseek"})", "direct", "https://api.deepseek.com/v1/chat/completions",
       "API Key 未设置，请在设置页填写"},
      {R"({"provider": "local"})", "direct", "http://127.0.0.1:11434/v1/chat/completions",
       "模型名称未设置：请在“设置”的“模型名称”一栏填写要用的模型（例如本地的 qwen2.5:7b）"},
      {R"({"provider": "custom", "api_url": "https://backend.example.invalid/"})", "backend",
       "https://backend.example.invalid", ""},
      {R"({"provider": "none", "api_key": "sk", "api_base": "http://127.0.0.1:1/v1"})", "none", "",
       pipeline::NO_SERVICE_ERROR},
  };
  pipeline::reload_api_base();  // TARVELO_API is not set here
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    write("config.json", c.config);
    const json st = api_->get_status();
    EXPECT_EQ(st["road"], c.road);
    EXPECT_EQ(st["road_url"], c.url);
    // Without a problem the key has to be absent, not merely empty. The value streamed in the else
    // branch is evaluated only when that check fails, which is when the key does exist.
    if (*c.problem) EXPECT_EQ(st["road_problem"], c.problem);
    else EXPECT_FALSE(st.contains("road_problem")) << st["road_problem"];
  }
}

TEST_F(BridgeStatusTest, TheSchedulersOwnWindowsShowWithTheNextOneWhateverTheSettingsSay) {
  // The settings' windows are stored for the page; they change nothing.
  write("config.json", R"({"time_windows": [["07:00", "08:00"]]})");
  // Each window: its nominal start, the earliest and latest drawn start, the latest end.
  const json spans = json::parse(R"([["09:10", "08:40", "09:40", "10:40"], ["13:50", "13:20", "14:20", "15:20"],
                                     ["19:40", "19:10", "20:10", "21:10"], ["21:30", "21:00", "22:00", "23:00"]])");
  struct Case {
    int h, m;
    int next;  // index into the windows, -1 for none left today
  };
  // The next window is the first one whose latest start is still ahead. For 09:10 with an offset
  // of 30 minutes that is 09:40: at 09:39 the index is 0, at 09:40 it is already 1. The last
  // window's latest start is 22:00, so from then on the index is -1.
  for (const Case& c : {Case{0, 0, 0}, Case{9, 39, 0}, Case{9, 40, 1}, Case{14, 19, 1}, Case{14, 20, 2},
                        Case{20, 10, 3}, Case{21, 59, 3}, Case{22, 0, -1}, Case{23, 59, -1}}) {
    clock_.set(at(c.h, c.m));
    const json st = api_->get_status();
    const json& w = st["send_windows"];
    EXPECT_EQ(w["offset_minutes"], 30);
    EXPECT_EQ(w["length_minutes"], 60);
    // An assertion that ends the test, because the loop below indexes four entries.
    ASSERT_EQ(w["windows"].size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
      const json& one = w["windows"][i];
      // The times follow from the nominal start: 13:50 less 30 minutes is 13:20, plus 30 is 14:20,
      // and a further 60 minutes of length gives the latest end, 15:20.
      EXPECT_EQ(json::array({one["start"], one["earliest"], one["latest"], one["latest_end"]}), spans[i]);
      // At most one window carries the mark; with c.next at -1 the comparison is false for all
      // four.
      EXPECT_EQ(one["next"], static_cast<int>(i) == c.next) << c.h << ":" << c.m << " window " << i;
    }
    // The top-level field has to agree with the marked window: its nominal start from column 0, or
    // the word for tomorrow when none is left today.
    EXPECT_EQ(st["next_window"], c.next < 0 ? json("明天") : spans[static_cast<std::size_t>(c.next)][0]);
  }
}

TEST_F(BridgeStatusTest, TheUsersDailyLimitAndTheSavedBackendShowInTheStatus) {
  for (int i = 0; i < 4; ++i) scheduler::increment_count();
  write("config.json", R"({"daily_limit": 10, "api_url": "https://backend.example.invalid/"})");
  // The variable is removed and the base loaded again so that the saved api_url decides, which
  // "source": "setting" confirms below.
  platform::set_env("TARVELO_API", std::nullopt);
  pipeline::reload_api_base();
  json s = api_->get_status();
  // Two separate sums from the same four sends: the fixed limit gives 85 - 4 = 81, and the user's
  // setting of 10 gives 10 - 4 = 6. The setting must not leak into the first pair.
  EXPECT_EQ(s["daily_limit"], 85);
  EXPECT_EQ(s["remaining"], 81);
  EXPECT_EQ(s["daily_limit_setting"], 10);
  EXPECT_EQ(s["daily_quota"], 10);
  EXPECT_EQ(s["quota_remaining"], 6);
  // The whole object is compared, so a usable address carries no "problem" key, and the slash at
  // the end of the saved address is gone.
  EXPECT_EQ(s["backend"], json::parse(R"({"url": "https://backend.example.invalid", "source": "setting"})"));
  // The same host over plain http is still reported as coming from the settings, but now with a
  // problem attached.
  write("config.json", R"({"api_url": "http://backend.example.invalid"})");
  s = api_->get_status();
  EXPECT_EQ(s["backend"]["source"], "setting");
  EXPECT_TRUE(s["backend"].contains("problem"));
  write("config.json", R"({"provider": "local"})");
  EXPECT_EQ(api_->get_status()["road"], "direct");
}

TEST_F(BridgeStatusTest, SavingAnAiSettingEndsThePauseAndClearsTheCount) {
  struct Case {
    const char* key;
    json value;
    bool resets;
  };
  // The flag says whether saving this key must end the pause. Keys that affect the AI calls do,
  // while the daily limit and the platform do not. The last row shows that the key alone is not
  // enough: the value has to change.
  const std::vector<Case> cases = {
      {"provider", "deepseek", true},          {"api_key", "sk-new", true},
      {"model", "deepseek-reasoner", true},    {"api_base", "https://api.deepseek.com/v1", true},
      {"api_url", "https://backend.example.invalid", true}, {"json_mode", true, true},
      {"daily_limit", 20, false},              {"platform", "boss", false},
      {"provider", "none", false},  // the value it already has
  };
  // Both ways of saving, a whole configuration and a single setting, must treat the breaker alike.
  for (bool one_setting : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.key) + (one_setting ? " (save-setting)" : " (config)"));
      // Every round starts from an empty configuration. Otherwise the second pass would find the
      // values saved by the first and see no change.
      write("config.json", "{}");
      // Three failures and a pause ending 1800 seconds ahead on the manual clock, so the pause
      // cannot run out while the case is running.
      pipeline::breaker_set(3, clock_.now() + 1800);
      testing::internal::CaptureStdout();
      if (one_setting)
        api_->save_setting(c.key, c.value);
      else
        api_->save_config(json::object({{c.key, c.value}}));
      const std::string out = testing::internal::GetCapturedStdout();
      const pipeline::BreakerState b = pipeline::breaker_state();
      // The count and the pause are cleared together or not at all; the status and the printed
      // notice must then tell the same story.
      EXPECT_EQ(b.failures == 0 && b.paused_until == 0, c.resets);
      EXPECT_EQ(api_->get_status()["breaker_paused"], !c.resets);
      EXPECT_EQ(out.find("暂停保护已解除") != std::string::npos, c.resets) << out;
    }
  }
  // The page's button.
  pipeline::breaker_set(4, clock_.now() + 1800);
  testing::internal::CaptureStdout();
  EXPECT_EQ(api_->reset_breaker(), json::parse(R"({"ok": true})"));
  // The button has a wording of its own, which says that the pause was lifted by hand. The notice
  // looked for in the loop above is not contained in it, so the two causes can be told apart in
  // the log.
  EXPECT_NE(testing::internal::GetCapturedStdout().find("[Tarvelo] AI 服务暂停保护已手动解除"), std::string::npos);
  EXPECT_EQ(pipeline::breaker_state().failures, 0);
  EXPECT_EQ(api_->get_status()["breaker_paused"], false);
}

// Nothing stops the count at the quota: 86 sends against 85 leave 85 - 86 = -1, and the page
// receives that number as it is.
TEST_F(BridgeStatusTest, StatusCountsSendsPastTheQuotaIntoNegativeRemaining) {
  for (int i = 0; i < 86; ++i) scheduler::increment_count();
  auto s = api_->get_status();
  EXPECT_EQ(s["daily_count"], 86);
  EXPECT_EQ(s["daily_limit"], 85);
  EXPECT_EQ(s["remaining"], -1);
  // The configuration's own daily_limit has no say in the quota.
  write("config.json", R"({"daily_limit": 10, "provider": "deepseek"})");
  s = api_->get_status();
  EXPECT_EQ(s["daily_limit"], 85);
  EXPECT_EQ(s["remaining"], -1);
  EXPECT_EQ(s["provider"], "deepseek");
}

TEST_F(BridgeStatusTest, NextWindowIsTheNominalStartAsHoursAndMinutesOrTomorrow) {
  struct Case {
    int h, m;
    double s;
    const char* want;
  };
  // The pairs sit one second apart around a window's latest start: 09:39:59 still answers 09:10,
  // while 09:40:00 answers 13:50. The seconds therefore count in the comparison, not only the
  // minutes.
  const std::vector<Case> cases = {
      {0, 0, 0, "09:10"},    {9, 39, 59, "09:10"},  {9, 40, 0, "13:50"},  {13, 59, 0, "13:50"},
      {14, 20, 0, "19:40"},  {20, 10, 0, "21:30"},  {21, 59, 59, "21:30"}, {22, 0, 0, "明天"},
      {23, 59, 59, "明天"},
  };
  for (const auto& c : cases) {
    clock_.set(at(c.h, c.m, c.s));
    EXPECT_EQ(api_->get_status()["next_window"], c.want) << c.h << ":" << c.m;
  }
}

// The pause is worked out from the clock when the status is read, as "the end is later than now".
// No timer and no further AI call is needed for it to end.
TEST_F(BridgeStatusTest, BreakerPausedFollowsTheClockWithoutAnyNewCall) {
  double until = clock_.now() + 1800;
  pipeline::breaker_set(3, until);
  auto s = api_->get_status();
  EXPECT_EQ(s["breaker_failures"], 3);
  EXPECT_EQ(s["breaker_paused"], true);

  // Half a second before the end still counts as paused; together with the next step this pins the
  // exact edge.
  clock_.set(until - 0.5);
  EXPECT_EQ(api_->get_status()["breaker_paused"], true);
  clock_.set(until);  // "later than now" is no longer true at the moment itself
  EXPECT_EQ(api_->get_status()["breaker_paused"], false);
  clock_.set(until + 60);
  s = api_->get_status();
  EXPECT_EQ(s["breaker_paused"], false);
  EXPECT_EQ(s["breaker_failures"], 3) << "the breaker itself is not reset by reading it";
}

// Two kinds of bad counter file are treated differently. Valid JSON of the wrong type raises an
// error, while text that does not parse counts as no sends, so all 85 remain.
TEST_F(BridgeStatusTest, ACounterThatIsNotAnObjectFailsTheStatus) {
  write("daily_count.json", "[1, 2, 3]");
  EXPECT_THROW(api_->get_status(), std::runtime_error);
  write("daily_count.json", "not json at all");
  EXPECT_EQ(api_->get_status()["remaining"], 85);
}

// ------------------------------------------------------------------ logs

json lines(std::initializer_list<const char*> l) {
  // Starts from an explicit array so that an empty list gives [] and not null, which would compare
  // unequal to an empty log.
  json a = json::array();
  for (auto* s : l) a.push_back(s);
  return a;
}

TEST_F(BridgeStatusTest, LogsTailFollowsTheCountRules) {
  write("tarvelo.log", "[Tarvelo] one\n[Tarvelo] two\n[Tarvelo] three\n");
  const auto all = lines({"[Tarvelo] one", "[Tarvelo] two", "[Tarvelo] three"});
  struct Case {
    std::int64_t count;
    json want;
  };
  // A positive count takes that many lines from the end, and zero takes all. A negative one drops
  // lines from the front: -1 leaves two of the three lines, -3 leaves none. The smallest 64-bit
  // value is included because negating it would overflow.
  const std::vector<Case> cases = {
      {2, lines({"[Tarvelo] two", "[Tarvelo] three"})},
      {1, lines({"[Tarvelo] three"})},
      {3, all},
      {200, all},
      {0, all},
      {-1, lines({"[Tarvelo] two", "[Tarvelo] three"})},
      {-2, lines({"[Tarvelo] three"})},
      {-3, json::array()},
      {-4, json::array()},
      {std::numeric_limits<std::int64_t>::max(), all},
      {std::numeric_limits<std::int64_t>::min(), json::array()},
  };
  for (const auto& c : cases) EXPECT_EQ(api_->get_logs(c.count), c.want) << c.count;
  EXPECT_EQ(api_->get_logs(), all) << "the default count is 200";
}

TEST_F(BridgeStatusTest, LogsSplitAtEveryLineBreakOfUnicode) {
  struct Case {
    std::string file;
    json want;
  };
  // CR LF is one break, not two. A break at the very end starts no further line, so "a\n\nb\n"
  // gives three lines and an empty file none. The literals are split after \x1c and its neighbours
  // because a hex escape would otherwise take in the letter that follows, as d is a hex digit.
  const std::vector<Case> cases = {
      {"a\r\nb\rc\nd", lines({"a", "b", "c", "d"})},
      {"a\rb\r", lines({"a", "b"})},
      {"一\u2028二\u2029三", lines({"一", "二", "三"})},
      {"a\vb\fc\x1c" "d\x1d" "e\x1e" "f\u0085g", lines({"a", "b", "c", "d", "e", "f", "g"})},
      {"a\n\nb\n", lines({"a", "", "b"})},
      {"a\r\n\r\n", lines({"a", ""})},
      {"\n", lines({""})},
      {"", json::array()},
      {"no break at the end", lines({"no break at the end"})},
      {"tab\tand\x1f unit separator stay", lines({"tab\tand\x1f unit separator stay"})},
  };
  for (const auto& c : cases) {
    write("tarvelo.log", c.file);
    // Count 0 returns all lines, so the split is seen whole. The failure message prints the text
    // as JSON, which makes the control characters visible.
    EXPECT_EQ(api_->get_logs(0), c.want) << json(c.file).dump();
  }
}

TEST_F(BridgeStatusTest, LogsReplaceInvalidUtf8AndKeepTheRest) {
  write("tarvelo.log", "caf\xe9 ok\n\xe4\xb8\n求职\xff\n");
  // A broken sequence becomes one replacement character and reading goes on with the next valid
  // byte. 0xE9 announces two more bytes, but a space follows, and the space is kept. The cut-off
  // pair 0xE4 0xB8 gives one mark, not two.
  EXPECT_EQ(api_->get_logs(200), lines({"caf\uFFFD ok", "\uFFFD", "求职\uFFFD"}));
  // An invalid byte never swallows a line break.
  write("tarvelo.log", "x\xe4\nnext\xc2\r\nlast");
  EXPECT_EQ(api_->get_logs(200), lines({"x\uFFFD", "next\uFFFD", "last"}));
}

TEST_F(BridgeStatusTest, LogsOfAMissingFileAreEmptyAndAnUnreadableOneGivesOneError) {
  EXPECT_EQ(api_->get_logs(200), json::array());
  // A directory under the log's name exists but cannot be read as a file, on any system and
  // whatever rights the test runs with.
  files::make_dirs(dir_.path() / "tarvelo.log");  // cannot be read as a file
  auto r = api_->get_logs(200);
  // The answer stays an array, so the page can treat it like any other log; its single entry is an
  // object with only an "error" text.
  ASSERT_TRUE(r.is_array());
  ASSERT_EQ(r.size(), 1u);
  ASSERT_TRUE(r[0].is_object());
  ASSERT_EQ(r[0].size(), 1u);
  ASSERT_TRUE(r[0]["error"].is_string());
  EXPECT_FALSE(r[0]["error"].get<std::string>().empty());
}

TEST_F(BridgeStatusTest, LogsReachBackIntoThePreviousFileAfterARotation) {
  write("tarvelo.log.1", "old one\nold two\n");
  write("tarvelo.log", "new one\nnew two\n");
  EXPECT_EQ(api_->get_logs(1), lines({"new two"}));
  EXPECT_EQ(api_->get_logs(2), lines({"new one", "new two"}));
  // Two lines come from the current file and the missing third from the end of the previous one,
  // with the older line first.
  EXPECT_EQ(api_->get_logs(3), lines({"old two", "new one", "new two"}));
  EXPECT_EQ(api_->get_logs(200), lines({"old one", "old two", "new one", "new two"}));
  EXPECT_EQ(api_->get_logs(0), lines({"old one", "old two", "new one", "new two"}));
  // The count rules apply to both files joined: dropping the first three of four lines leaves only
  // the newest.
  EXPECT_EQ(api_->get_logs(-3), lines({"new two"}));
  // Right after a rotation, before the next line: only the previous file.
  files::remove_file(dir_.path() / "tarvelo.log");
  EXPECT_EQ(api_->get_logs(1), lines({"old two"}));
  // An empty current file must act like a missing one, so the previous file still supplies the
  // tail.
  write("tarvelo.log", "");
  EXPECT_EQ(api_->get_logs(1), lines({"old two"}));
}

TEST_F(BridgeStatusTest, TheTailOfALogOfManyMegabytesIsItsLastLines) {
  std::string text;
  // Grows the text past 30 MiB with numbered lines, so that each line of the tail can be
  // recognised by its number.
  for (int i = 0; text.size() < 30u * 1024 * 1024; ++i) text += "[Tarvelo] 第 " + std::to_string(i) + " 行\r\n";
  // Reads back the number of the last line written. The character before it takes three bytes in
  // UTF-8 and the space one, hence the step of 4; stoi then stops at the space after the digits.
  const int last = [&] {
    const auto at = text.rfind("第 ", text.size() - 3);
    return std::stoi(text.substr(at + 4));
  }();
  write("tarvelo.log", text);
  json want = json::array();
  // From last - 49 to last inclusive makes exactly the 50 lines asked for, without their CR LF.
  for (int i = last - 49; i <= last; ++i) want.push_back("[Tarvelo] 第 " + std::to_string(i) + " 行");
  EXPECT_EQ(api_->get_logs(50), want);
}

// ------------------------------------------------------------------ relay

TEST_F(BridgeStatusTest, RelayReadsTheBaseAtEveryCall) {
  // Both servers run throughout and the same api_ is used, so only the changed variable can send
  // the second call elsewhere. The counts at the end show that neither server received both
  // requests.
  test::FakeServer first, second;
  first.on("GET", "/v1/ping", test::Reply::json(R"({"who": "first"})"));
  second.on("GET", "/v1/ping", test::Reply::json(R"({"who": "second"})"));
  platform::set_env("TARVELO_API", first.base_url());
  EXPECT_EQ(api_->call_api("GET", "/v1/ping", ""), json({{"who", "first"}}));
  platform::set_env("TARVELO_API", second.base_url());
  EXPECT_EQ(api_->call_api("GET", "/v1/ping", ""), json({{"who", "second"}}));
  EXPECT_EQ(first.count("/v1/ping"), 1u);
  EXPECT_EQ(second.count("/v1/ping"), 1u);
}

TEST_F(BridgeStatusTest, RelaySendsOnlyTheJsonContentTypeAndTheBodyWhenThereIsOne) {
  test::FakeServer backend;
  backend.on("*", "/v1/jobs/7", test::Reply::json(R"([1, "二", null])"));
  platform::set_env("TARVELO_API", backend.base_url());

  EXPECT_EQ(api_->call_api("post", "/v1/jobs/7", ""), json::parse(R"([1, "二", null])"));
  EXPECT_EQ(api_->call_api("PUT", "/v1/jobs/7?x=1", R"({"名": "值"})"), json::parse(R"([1, "二", null])"));
  // A copy, not a view: the server's record is cleared further down, while these two requests are
  // checked again in the last loop.
  auto reqs = backend.requests();
  ASSERT_EQ(reqs.size(), 2u);

  EXPECT_EQ(reqs[0].method, "POST") << "the method is upper-cased";
  // Even a POST without a body must not announce one. The content type is sent all the same.
  EXPECT_FALSE(reqs[0].announces_content());
  EXPECT_EQ(reqs[0].body, "");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");

  EXPECT_EQ(reqs[1].method, "PUT");
  EXPECT_EQ(reqs[1].target, "/v1/jobs/7?x=1");
  EXPECT_EQ(reqs[1].body, R"({"名": "值"})");
  EXPECT_EQ(reqs[1].header("Content-Type"), "application/json");

  // Empty values of any JSON type are no body, as the empty text is.
  for (const json& empty : {json(nullptr), json(false), json(0), json::array(), json::object()}) {
    // Clears the record so that the count of one below belongs to this value alone.
    backend.clear_requests();
    EXPECT_EQ(api_->call_api("POST", "/v1/jobs/7", empty), json::parse(R"([1, "二", null])")) << empty.dump();
    auto sent = backend.requests();
    ASSERT_EQ(sent.size(), 1u) << empty.dump();
    EXPECT_FALSE(sent[0].announces_content()) << empty.dump();
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  }

  // Nothing of the program's own beyond the content type (the transport's
  // Host and Content-Length aside).
  for (const auto& r : reqs)
    for (const auto& [name, value] : r.headers) {
      std::string n;
      // Header names do not depend on case, so they are compared in lower case. The cast is needed
      // because tolower is undefined for negative char values.
      for (char ch : name) n.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
      EXPECT_TRUE(n == "host" || n == "content-type" || n == "content-length")
          << "unexpected header " << name << ": " << value;
    }
}

TEST_F(BridgeStatusTest, RelayTurnsErrorStatusesAndUndeliveredRequestsIntoErrorObjects) {
  test::FakeServer backend;
  backend.on("GET", "/v1/missing", test::Reply::json(R"({"detail": "no such thing"})", 404));
  backend.on("POST", "/v1/broken", test::Reply::text("oops", 500));
  platform::set_env("TARVELO_API", backend.base_url());
  for (const char* ep : {"/v1/missing", "/v1/broken"}) {
    // The method has to match the one the route was registered with, or the answer would not be
    // the status set up for it.
    auto r = api_->call_api(std::string(ep) == "/v1/missing" ? "GET" : "POST", ep, "");
    ASSERT_TRUE(r.is_object()) << ep;
    // The user's words, and the technical detail beside them.
    ASSERT_EQ(r.size(), 2u) << r.dump();
    EXPECT_TRUE(r["error"].is_string()) << r.dump();
    EXPECT_NE(r["detail"].get<std::string>().find(ep), std::string::npos) << r.dump();
  }
  EXPECT_NE(api_->call_api("GET", "/v1/missing", "")["error"].get<std::string>().find("Tarvelo 后端找不到这个地址（HTTP 404）"),
            std::string::npos);
  // Nobody listens on this port, so the request is never delivered. That too comes back as an
  // object with "error" and "detail" and is not thrown.
  platform::set_env("TARVELO_API", "http://127.0.0.1:" + std::to_string(test::refused_port()));
  auto r = api_->call_api("GET", "/v1/x", "");
  ASSERT_EQ(r.size(), 2u);
  EXPECT_NE(r["error"].get<std::string>().find("连不上 Tarvelo 后端"), std::string::npos) << r.dump();
}

TEST_F(BridgeStatusTest, RelayRaisesForAnswersThatAreNotJsonAndForALostAnswer) {
  // In contrast to error statuses, a successful answer that cannot be read as JSON is thrown. NaN
  // and Infinity count as unreadable because the JSON standard has no such numbers, and so does
  // the lone byte 0xE9, which is not valid UTF-8.
  test::FakeServer backend;
  backend.on("GET", "/v1/html", test::Reply::text("<html>hi</html>"));
  backend.on("GET", "/v1/empty", test::Reply::text(""));
  backend.on("GET", "/v1/latin1", test::Reply::text("\"caf\xe9\""));
  backend.on("GET", "/v1/nan", test::Reply::json(R"({"score": NaN})"));
  backend.on("GET", "/v1/infinity", test::Reply::json(R"([1, Infinity, -Infinity])"));
  test::Reply gone;
  gone.close_without_answer = true;
  backend.on("GET", "/v1/gone", gone);
  platform::set_env("TARVELO_API", backend.base_url());
  for (const char* ep : {"/v1/html", "/v1/empty", "/v1/latin1", "/v1/nan", "/v1/infinity"})
    EXPECT_ANY_THROW(api_->call_api("GET", ep, "")) << ep;
  // Here the request did reach the server, so it may have been carried out. It gets a type of its
  // own, unlike a refused connection, which gives an error object.
  EXPECT_THROW(api_->call_api("GET", "/v1/gone", ""), http::LostAnswer);
  // A base the client cannot use is raised as well.
  platform::set_env("TARVELO_API", "ftp://127.0.0.1:1");
  EXPECT_THROW(api_->call_api("GET", "/v1/x", ""), http::BadRequest);
}

TEST_F(BridgeStatusTest, RelayRefusesWhatIsNotAPathOrAMethodBeforeSendingAnything) {
  test::FakeServer backend;
  // Any request that did get through would be answered and recorded, which lets the count of zero
  // below prove that nothing was sent.
  backend.set_default(test::Reply::json("{}"));
  platform::set_env("TARVELO_API", backend.base_url());
  // An endpoint is joined to the backend's address, so it must start with exactly one slash:
  // "@host" or ".host" right after the address would change which host is meant. Blanks and
  // control characters, Unicode ones included, would break the request line. The entry with a zero
  // byte needs its length of 7, or the text would end there.
  const std::vector<std::string> endpoints = {
      "",
      "v1/x",
      "@evil.example/v1",
      "//evil.example/v1",
      "/\\evil.example/v1",
      "http://evil.example/v1",
      ".evil.example/v1",
      ":8080/v1",
      "/v1/a\\b",
      "/v1/a b",
      "/v1/a\tb",
      "/v1/x\r\nX-Injected: 1",
      "/v1/x\n",
      std::string("/v1/x\0y", 7),
      "/v1/x\x7f",
      "/v1/x\u00a0",
      "/v1/x\u3000",
      "/v1/x\u2028",
      "/v1/x\u0085",
  };
  for (const auto& ep : endpoints) {
    auto r = api_->call_api("GET", ep, "");
    ASSERT_TRUE(r.is_object()) << json(ep).dump();
    // Only "error" is present; the "detail" of the failed requests is missing because no request
    // was made.
    EXPECT_EQ(r.size(), 1u) << json(ep).dump();
    EXPECT_TRUE(r["error"].is_string()) << json(ep).dump();
  }
  // A method consists of ASCII letters only: digits, a hyphen, blanks, line breaks and an accented
  // letter are all refused, as is the empty text.
  for (const char* m : {"", "G ET", "GET\r\n", "GE-T", "GET1", "GÉT", "GET /x HTTP/1.1"}) {
    auto r = api_->call_api(m, "/v1/x", "");
    EXPECT_TRUE(r.contains("error")) << json(m).dump();
  }
  for (const json& bad : {json(nullptr), json(1), json::array(), json::object()}) {
    EXPECT_TRUE(api_->call_api(bad, "/v1/x", "").contains("error")) << bad.dump();
    EXPECT_TRUE(api_->call_api("GET", bad, "").contains("error")) << bad.dump();
  }
  // A body that is neither a text nor empty.
  for (const json& bad : {json(1), json(true), json::array({1}), json::object({{"a", 1}})})
    EXPECT_TRUE(api_->call_api("GET", "/v1/x", bad).contains("error")) << bad.dump();
  EXPECT_EQ(backend.requests().size(), 0u);

  // Paths with "@", ":" or a query of their own stay on the backend's host.
  EXPECT_EQ(api_->call_api("delete", "/v1/users/@me:x?a=b#frag", ""), json::object());
  auto reqs = backend.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "DELETE");
  EXPECT_EQ(reqs[0].path, "/v1/users/@me:x");
}

}  // namespace
}  // namespace tarvelo
