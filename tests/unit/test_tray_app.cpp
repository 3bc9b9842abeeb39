// The shell on the in-memory platform: the bridge's request rules, the icon,
// restart, and start-up with its tray menu.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/clock.h"
#include "lib/files.h"
#include "lib/log.h"
#include "platform/fake/fake_platform.h"
#include "platform/platform.h"
#include "tests/support/fake_server.h"
#include "tests/support/program.h"
#include "tests/support/silent_listener.h"
#include "tray/api.h"
#include "tray/bridge_keys.h"
#include "tray/bridge_server.h"
#include "tray/bridge_token.h"
#include "tray/tray_app.h"

namespace tarvelo {
namespace {

namespace fs = std::filesystem;
using tray_app::Field;
using tray_app::RequestError;

// The check looks at the media type only: case, surrounding blanks and parameters after the
// semicolon do not matter. A "+json" suffix counts when a name stands before it, so
// "application/+json" fails, and so do "text/json" and the longer "application/jsonp".
TEST(RequestRules, JsonContentTypes) {
  const std::pair<const char*, bool> cases[] = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"Application/JSON", true},
      {" application/json ;charset=UTF-8", true},
      {"application/merge-patch+json", true},
      {"application/vnd.api+json", true},
      {"", false},
      {"text/plain", false},
      {"text/json", false},
      {"application/jsonp", false},
      {"application/x-www-form-urlencoded", false},
      {"multipart/form-data; boundary=x", false},
      {"application/+json", false},
  };
  for (const auto& [ct, expected] : cases) EXPECT_EQ(tray_app::is_json_content_type(ct), expected) << ct;
}

TEST(RequestRules, BodyThatIsNotJsonOrDoesNotParse) {
  // Turns the outcome into a number: 0 when the body was read, otherwise the HTTP status carried
  // by the RequestError.
  auto status_of = [](const std::string& ct, const std::string& body) -> int {
    try {
      tray_app::read_json_body(ct, body);
      return 0;
    } catch (const RequestError& e) {
      return e.status();
    }
  };
  // The content type is judged before the body: "{}" would parse, yet the answer is 415 and not
  // 400.
  EXPECT_EQ(status_of("text/plain", "{}"), 415);
  EXPECT_EQ(status_of("", "{}"), 415);
  EXPECT_EQ(status_of("application/json", ""), 400);
  EXPECT_EQ(status_of("application/json", "{\"a\": }"), 400);
  // 0xC3 opens a two-byte character, but 0x28 cannot continue it, so the text is refused although
  // its quotes are balanced.
  EXPECT_EQ(status_of("application/json", std::string("\"\xc3\x28\"")), 400);  // not UTF-8
  // A bare null is valid JSON and passes this step. It is body_fields that later refuses anything
  // but an object.
  EXPECT_EQ(status_of("application/json", "null"), 0);
  // The keys come back in the order they were sent, "b" before "a", not sorted.
  EXPECT_EQ(tray_app::read_json_body("application/json", R"({"b": 1, "a": [true]})").dump(), R"({"b":1,"a":[true]})");
}

TEST(RequestRules, FieldsKeepTheirTypeAndAbsentOnesTakeTheirDefaults) {
  // A field without a default is required, while one with a default may be left out. The default
  // for "data" is the text "{}", not an empty object.
  const std::vector<Field> step_fields = {{"step", std::nullopt}, {"data", json("{}")}};
  EXPECT_EQ(tray_app::body_fields(json({{"step", "jd_parse"}}), step_fields),
            json({{"step", "jd_parse"}, {"data", "{}"}}));
  // Present fields pass whatever their JSON type, null included.
  for (const json& v : {json(nullptr), json(5), json::object({{"x", 1}}), json::array(), json(false), json("")}) {
    // Presence alone decides: an explicit null is kept and neither replaced by the default nor
    // treated as missing. Judging the type is left to whoever uses the field.
    json f = tray_app::body_fields(json({{"step", v}, {"data", v}}), step_fields);
    EXPECT_EQ(f["step"], v);
    EXPECT_EQ(f["data"], v);
  }
  EXPECT_EQ(tray_app::body_fields(json::object(), {{"email", json("")}, {"token", json("")}}),
            json({{"email", ""}, {"token", ""}}));
  EXPECT_EQ(tray_app::body_fields(json({{"method", "GET"}, {"endpoint", "/x"}}),
                                  {{"method", std::nullopt}, {"endpoint", std::nullopt}, {"body", json("")}})["body"],
            "");

  // What the client got wrong is a 400 that says it.
  auto refusal = [](const json& body, const std::vector<Field>& fields) -> std::pair<int, std::string> {
    try {
      tray_app::body_fields(body, fields);
      return {0, ""};
    } catch (const RequestError& e) {
      return {e.status(), e.what()};
    }
  };
  EXPECT_EQ(refusal(json({{"data", "{}"}}), step_fields), std::make_pair(400, std::string("请求缺少字段“step”")));
  // With no fields asked for, nothing can be missing, so the 400 comes only from the body not
  // being an object. The empty object below passes for the same list.
  for (const json& not_object : {json(nullptr), json(3), json("s"), json::array({1})})
    EXPECT_EQ(refusal(not_object, {}).first, 400) << not_object.dump();
  EXPECT_NO_THROW(tray_app::body_fields(json::object(), {}));
}

TEST(RequestRules, CountParameter) {
  // The whole text, apart from blanks around it, must be a sign and decimal digits; "12a" is not
  // read as 12 but falls back to the default of 200. Zero and negative numbers pass, since
  // get_logs gives them a meaning. A number too large for 64 bits becomes the largest value
  // instead of failing.
  const std::pair<std::optional<std::string>, std::int64_t> cases[] = {
      {std::nullopt, 200}, {"", 200},  {"abc", 200}, {"1.5", 200}, {"12a", 200}, {"-", 200},  {"0x10", 200},
      {"0", 0},            {"-5", -5}, {"17", 17},   {"+3", 3},    {" 9 ", 9},   {"007", 7},
      {"99999999999999999999999", std::numeric_limits<std::int64_t>::max()},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(tray_app::parse_count(text), expected) << text.value_or("(absent)");
}

TEST(RequestRules, SettingKeys) {
  // Any text passes, even the empty one; this step checks only the type of the name.
  EXPECT_EQ(tray_app::setting_key("model"), "model");
  EXPECT_EQ(tray_app::setting_key(""), "");
  // A name that is not text is the client's error.
  for (const json& key : {json(7), json(1.5), json(true), json(nullptr), json::array({"a"}), json::object()}) {
    try {
      tray_app::setting_key(key);
      // Reached only when no exception came, which would otherwise let the case pass unnoticed.
      ADD_FAILURE() << key.dump();
    } catch (const RequestError& e) {
      EXPECT_EQ(e.status(), 400) << key.dump();
    }
  }
}

// Replaces everything the shell touches outside the process: the platform is the in-memory one,
// and the application, private and runtime folders are temporary.
class ShellTest : public ::testing::Test {
 protected:
  // The fake platform keeps its records for the whole process, so it is reset first and given its
  // folders afterwards. The launcher and port variables are removed so that values from the
  // developer's own environment do not reach the tests.
  void SetUp() override {
    platform::fake::reset();
    platform::fake::set_user_dirs(private_.str(), runtime_.str());
    platform::set_env("TARVELO_APP_DIR", dir_.str());
    platform::set_env("TARVELO_LAUNCHER", std::nullopt);
    platform::set_env("TARVELO_PORT", std::nullopt);
  }
  void TearDown() override {
    platform::set_env("TARVELO_APP_DIR", std::nullopt);
    platform::set_env("TARVELO_LAUNCHER", std::nullopt);
    platform::set_env("TARVELO_PORT", std::nullopt);
  }
  fs::path icon_file() const { return dir_.path() / "assets" / "tarvelo.ico"; }
  static bool is_fallback(const platform::TrayIcon& t) {
    return t.icon_path.empty() && t.icon.width == 64 && t.icon.height == 64 && t.icon_rgba.size() == 64u * 64u * 4u &&
           std::all_of(t.icon_rgba.begin(), t.icon_rgba.end(), [](std::uint8_t b) { return b == 0; });
  }

  // The three folders have separate uses: the application's own files and log, the private folder
  // that holds the bridge token, and the runtime folder that receives the page's launcher file.
  test::TempDir dir_;
  test::TempDir private_{"tarvelo-private-"};
  test::TempDir runtime_{"tarvelo-runtime-"};
};

TEST_F(ShellTest, TheIconFileOrTheTransparentFallback) {
  EXPECT_TRUE(is_fallback(tray_app::make_icon())) << "no icon file";

  fs::create_directories(icon_file().parent_path());
  // Takes the real icon from the source tree, so the test also fails if the shipped file itself
  // stops being accepted.
  fs::copy_file(fs::path(test::source_dir()) / "assets" / "tarvelo.ico", icon_file());
  platform::TrayIcon t = tray_app::make_icon();
  EXPECT_EQ(t.icon_path, icon_file().string());

  // From an empty file to one that starts plausibly and then goes wrong. The explicit length of 6
  // keeps the zero bytes, at the first of which a plain C string would end.
  const std::string damaged[] = {"", "not an icon at all", std::string("\0\0\1\0\1\0", 6),
                                 std::string("\0\0\1\0\1\0", 6) + std::string(16, '\x7f')};
  for (const auto& bytes : damaged) {
    files::write_file_atomic(icon_file(), bytes);
    EXPECT_TRUE(is_fallback(tray_app::make_icon())) << bytes.size() << " bytes";
  }
  // Exists but cannot be read as a file at all.
  fs::remove(icon_file());
  // A directory under the icon's name exists, so a check for existence alone would be misled; the
  // fallback has to come from the failed read.
  fs::create_directories(icon_file());
  EXPECT_TRUE(is_fallback(tray_app::make_icon()));
}

TEST_F(ShellTest, PortAndPageAddress) {
  EXPECT_EQ(tray_app::port(), 17890);
  EXPECT_EQ(tray_app::page_url(), "http://127.0.0.1:17890/");
  platform::set_env("TARVELO_PORT", "18001");
  // The variable is read at each call, so a change shows without a restart.
  EXPECT_EQ(tray_app::page_url(), "http://127.0.0.1:18001/");
  // Only a number from 1 to 65535 is taken. Everything else, such as 0, 70000 or an empty value,
  // gives the default port instead of stopping the program.
  for (const char* bad : {"", "abc", "0", "70000", "-1", "123456"}) {
    platform::set_env("TARVELO_PORT", std::string(bad));
    EXPECT_EQ(tray_app::port(), 17890) << bad;
  }
}

TEST_F(ShellTest, RestartWaitsHalfASecondStartsAgainAndExitsWithZero) {
  // The wait goes to the manual clock, which records the half second instead of spending it.
  clock::ManualClock clk;
  auto installed = clk.install();
  try {
    // The fake platform throws ExitCalled where the real one would end the process. If the call
    // returned normally, the exit would be missing, hence the FAIL after it.
    tray_app::_restart();
    FAIL() << "_restart returned";
  } catch (const platform::fake::ExitCalled& e) {
    EXPECT_EQ(e.status, 0);
  }
  EXPECT_EQ(clk.sleeps(), std::vector<double>{0.5});
  // Without a launcher the program starts itself again through the platform's restart, and no
  // separate program is spawned.
  EXPECT_EQ(platform::fake::restarts().size(), 1u);
  EXPECT_TRUE(platform::fake::spawned().empty());
  EXPECT_EQ(platform::fake::exit_calls(), std::vector<int>{0});
}

TEST_F(ShellTest, RestartGoesThroughTheLauncherWhenThereIsOne) {
  clock::ManualClock clk;
  auto installed = clk.install();
  platform::set_env("TARVELO_LAUNCHER", "/opt/tarvelo/scripts/run");
  try {
    // The exit is only caught here so that the test can go on. What matters is which way the new
    // instance was started: by spawning the launcher, with no direct restart beside it.
    tray_app::_restart();
  } catch (const platform::fake::ExitCalled&) {
  }
  ASSERT_EQ(platform::fake::spawned().size(), 1u);
  EXPECT_EQ(platform::fake::spawned()[0].program, "/opt/tarvelo/scripts/run");
  EXPECT_TRUE(platform::fake::restarts().empty());
}

TEST_F(ShellTest, StartUpOpensThePageAndTheTrayMenuWorks) {
  // A free port keeps the test apart from a Tarvelo that may be running on the default one.
  platform::set_env("TARVELO_PORT", std::to_string(test::free_port()));
  fs::create_directories(icon_file().parent_path());
  fs::copy_file(fs::path(test::source_dir()) / "assets" / "tarvelo.ico", icon_file());

  std::optional<platform::TrayIcon> shown;
  std::vector<std::string> urls_at_tray;
  // main() runs this in place of the real tray loop, so it is the only point where the test can
  // act while the program is up. It looks at the state first and then clicks.
  platform::fake::set_tray_loop([&](const platform::TrayIcon& icon) {
    shown = icon;
    // Copied before the click below opens the page again, which proves that the first opening came
    // before the tray.
    urls_at_tray = platform::fake::opened_urls();
    EXPECT_TRUE(platform::fail_safe());
    EXPECT_EQ(platform::auto_pause(), 0);
    platform::fake::click_tray_default();
    // Choosing this item ends the program, which shows as ExitCalled coming out of main().
    platform::fake::click_tray_item("退出 Tarvelo");
  });
  char arg0[] = "tarvelo";
  char* argv[] = {arg0, nullptr};
  testing::internal::CaptureStdout();
  int status = -1;
  try {
    tray_app::main(1, argv);
  } catch (const platform::fake::ExitCalled& e) {
    status = e.status;
  }
  const std::string out = testing::internal::GetCapturedStdout();
  set_log_mirror("");

  EXPECT_EQ(status, 0);
  // The page opens through its launcher file (the user's alone, in the
  // user's runtime folder), which goes on to an address with a one-time code.
  const fs::path launcher = runtime_.path() / ("open-" + std::to_string(tray_app::port()) + ".html");
  const std::string path = launcher.generic_string();
  const std::string url = "file://" + std::string(path[0] == '/' ? "" : "/") + path;  // file:///C:/Users/...
  EXPECT_TRUE(platform::is_owner_only(launcher));
  const std::string token = files::read_file(private_.path() / "bridge-token");
  ASSERT_EQ(token.size(), 44u) << "43 characters and a line break";
  // Its address carries a one-time code, never the token.
  const std::string page = files::read_file(launcher);
  const auto at = page.find(tray_app::page_url() + "?code=");
  ASSERT_NE(at, std::string::npos) << page;
  // Cuts the code out of the page: past the address and the 6 characters of "?code=". It must be
  // valid for this token, this port and the present time, and the token is passed without its line
  // break.
  EXPECT_TRUE(bridge_keys::check_code(page.substr(at + tray_app::page_url().size() + 6, bridge_keys::CODE_CHARS),
                                      token.substr(0, 43), tray_app::port(), bridge_keys::now_ms()));
  EXPECT_EQ(page.find(token.substr(0, 43)), std::string::npos);
  EXPECT_EQ(urls_at_tray, std::vector<std::string>{url}) << "the page opens before the tray runs";
  // The second entry comes from the click on the default item and names the same launcher file.
  EXPECT_EQ(platform::fake::opened_urls(), (std::vector<std::string>{url, url})) << "the default item opens it again";
  EXPECT_EQ(platform::fake::tray_stop_calls(), 1);
  EXPECT_EQ(platform::fake::exit_calls(), std::vector<int>{0});

  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->name, "Tarvelo");
  EXPECT_EQ(shown->tooltip, "Tarvelo · AI求职助理 v2.2.2");
  // The shown icon is the file itself, not the transparent fallback, because the file was put in
  // place before the start.
  EXPECT_EQ(shown->icon_path, icon_file().string());
  ASSERT_EQ(shown->menu.size(), 2u);
  EXPECT_EQ(shown->menu[0].text, "▶ 打开界面");
  EXPECT_TRUE(shown->menu[0].is_default);
  EXPECT_EQ(shown->menu[1].text, "退出 Tarvelo");
  EXPECT_FALSE(shown->menu[1].is_default);

  const std::string port = std::to_string(tray_app::port());
  // Searching backwards from position 0 can match only at the very start, so this line must be the
  // first output of all.
  EXPECT_EQ(out.rfind("[Tarvelo] Tarvelo v2.2.2 启动\n", 0), 0u) << out;
  EXPECT_NE(out.find("[Tarvelo] 网页服务已启动: http://127.0.0.1:" + port + "\n"), std::string::npos) << out;
  EXPECT_LT(out.find("启动\n"), out.find("网页服务已启动"));
  // The same line has to reach the log file, not only the standard output.
  EXPECT_NE(files::read_file(dir_.path() / "tarvelo.log").find("[Tarvelo] Tarvelo v2.2.2 启动"), std::string::npos);
}

// ------------------------------------------------------------------ one instance

const char* STATUS_RECORD =
    R"({"daily_count": 0, "daily_limit": 85, "remaining": 85, "next_window": "09:10", "breaker_failures": 0, )"
    R"("breaker_paused": false, "provider": "none", "version": "2.2.0"})";

// A stand-in for the running instance on `server`: it answers the challenge
// with the proof under `token` for `port`.
void answer_challenges(test::FakeServer& server, const std::string& token, int port) {
  // The values are captured by copy because the handler outlives this call. The port goes into the
  // proof and may differ from the server's own, which is how a passed-on proof is built below. The
  // 10 is the length of "challenge="; any other request gets a 404.
  server.set_handler([token, port](const test::RecordedRequest& req) {
    const auto q = req.target.find("challenge=");
    if (req.path != "/api/bridge/hello" || q == std::string::npos) return test::Reply::json(R"({"error": "not found"})", 404);
    return test::Reply::json(R"({"proof": ")" + bridge_keys::proof(token, port, req.target.substr(q + 10)) + R"("})");
  });
}

// A peer is ours only when it proves that it holds our token for the
// challenge sent to this very port; nobody learns the token.
TEST_F(ShellTest, OnlyAPeerThatProvesItHoldsTheTokenIsTarvelo) {
  const std::string token = bridge_token::token();
  test::FakeServer tarvelo;
  answer_challenges(tarvelo, token, tarvelo.port());
  EXPECT_EQ(tray_app::probe_port(tarvelo.port()), tray_app::PortHolder::tarvelo);
  ASSERT_EQ(tarvelo.requests().size(), 1u);
  EXPECT_EQ(tarvelo.requests()[0].header("Host"), "127.0.0.1:" + std::to_string(tarvelo.port()));
  EXPECT_EQ(tray_app::probe_port(tarvelo.port()), tray_app::PortHolder::tarvelo);
  // Two probes of one port must differ in their address; with a fixed challenge an answer recorded
  // once would keep working.
  EXPECT_NE(tarvelo.requests()[0].target, tarvelo.requests()[1].target) << "a fresh challenge each time";

  test::FakeServer relayed;  // the proof of our instance on another port, handed on
  // Uses the right token but the port of the other server, so the proof is genuine and still wrong
  // for this port.
  answer_challenges(relayed, token, tarvelo.port());
  test::FakeServer another_user;  // a Tarvelo of someone else
  // A token of the usual 43 characters but with other content: the form of the answer is right and
  // only the proof fails.
  answer_challenges(another_user, std::string(43, 'Z'), another_user.port());
  test::FakeServer mimic;  // answers like the bridge's status route, to anything
  // The status record looks exactly like Tarvelo's, which shows that familiar content does not
  // count as proof.
  mimic.set_handler([](const test::RecordedRequest&) { return test::Reply::json(STATUS_RECORD); });
  test::FakeServer echo;  // hands the challenge back
  echo.set_handler([](const test::RecordedRequest& req) {
    return test::Reply::json(R"({"proof": ")" + req.target.substr(req.target.find("challenge=") + 10) + R"("})");
  });
  test::FakeServer web;  // another program's server: 404 for our route
  test::FakeServer page;
  page.set_default(test::Reply::text("<html>hello</html>"));
  // None of these may be taken for Tarvelo, whether the proof is wrong, missing or not JSON at
  // all. Each recorded request is also searched, so that the token goes out neither as a header
  // nor in the address.
  for (test::FakeServer* other : {&relayed, &another_user, &mimic, &echo, &web, &page}) {
    EXPECT_EQ(tray_app::probe_port(other->port()), tray_app::PortHolder::other) << other->port();
    for (const auto& req : other->requests()) {
      EXPECT_FALSE(req.header("X-Tarvelo-Token").has_value());
      EXPECT_EQ(req.target.find(token), std::string::npos) << req.target;
    }
  }
  // The connection succeeds but no answer comes, so the probe has to give up by itself. The port
  // still counts as taken; only a refused connection means that nobody is there.
  test::SilentListener mute;  // accepts, never answers
  EXPECT_EQ(tray_app::probe_port(mute.port()), tray_app::PortHolder::other);
  EXPECT_EQ(tray_app::probe_port(test::refused_port()), tray_app::PortHolder::none);
}

// Adds a way to run the whole program with chosen arguments and keep what it printed. Ports, peers
// and the tray loop are set up by each test beforehand.
class SecondStartTest : public ShellTest {
 protected:
  // Runs main() with `args`; its status, or the status it exited with.
  int run_main(std::vector<std::string> args) {
    // Owns the texts that argv points into, so it must not change or go away until main() has
    // ended. A null pointer closes argv, as for a real program, and is not counted in the first
    // argument.
    std::vector<std::string> strings{"tarvelo"};
    strings.insert(strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : strings) argv.push_back(a.data());
    argv.push_back(nullptr);
    testing::internal::CaptureStdout();
    // main() can end in two ways, by returning or by the fake exit, and both lead to the same
    // variable.
    int status = -1;
    try {
      status = tray_app::main(static_cast<int>(strings.size()), argv.data());
    } catch (const platform::fake::ExitCalled& e) {
      status = e.status;
    }
    out_ = testing::internal::GetCapturedStdout();
    set_log_mirror("");
    return status;
  }
  std::string out_;
};

TEST_F(SecondStartTest, WhenTarveloAnswersOnThePortItsPageIsOpenedAndTheStartEnds) {
  test::FakeServer first;
  answer_challenges(first, bridge_token::token(), first.port());
  platform::set_env("TARVELO_PORT", std::to_string(first.port()));
  EXPECT_EQ(run_main({}), 0);
  // Its page, through the launcher file whose address carries a code for it.
  ASSERT_EQ(platform::fake::opened_urls().size(), 1u);
  EXPECT_EQ(platform::fake::opened_urls()[0].rfind("file://", 0), 0u) << platform::fake::opened_urls()[0];
  // The launcher is named after the port, and its address carries a code and not the token, just
  // as on a normal first start.
  const std::string launcher = files::read_file(runtime_.path() / ("open-" + std::to_string(first.port()) + ".html"));
  EXPECT_NE(launcher.find(tray_app::page_url() + "?code="), std::string::npos) << launcher;
  EXPECT_EQ(launcher.find(bridge_token::token()), std::string::npos);
  EXPECT_FALSE(first.requests()[0].header("X-Tarvelo-Token").has_value()) << "the token never travels";
  EXPECT_FALSE(platform::fake::tray_icon().has_value()) << "no second tray icon";
  EXPECT_NE(out_.find("[Tarvelo] Tarvelo 已在运行（" + tray_app::page_url() + "）"), std::string::npos) << out_;
  EXPECT_EQ(out_.find("网页服务已启动"), std::string::npos) << out_;
  EXPECT_EQ(first.requests().size(), 1u) << "one challenge, nothing else";

  // With --no-browser it only ends.
  platform::fake::reset();
  EXPECT_EQ(run_main({"--no-browser"}), 0);
  EXPECT_TRUE(platform::fake::opened_urls().empty());
}

TEST_F(SecondStartTest, AnotherProgramOnThePortIsNamedInTheLogAndInATrayBalloon) {
  // Without a handler this server answers 404 to the challenge, which makes it a foreign program
  // on the port.
  test::FakeServer other;
  platform::set_env("TARVELO_PORT", std::to_string(other.port()));
  std::vector<std::pair<std::string, std::string>> balloons;
  // The tray loop stays open until the balloon has come, for at most 200 x 50 ms, that is ten
  // seconds. Quitting at once could end the program before the message is shown.
  platform::fake::set_tray_loop([&](const platform::TrayIcon&) {
    // The balloon comes once the icon is shown.
    for (int i = 0; i < 200 && platform::fake::tray_notifications().empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    balloons = platform::fake::tray_notifications();
    platform::fake::click_tray_item("退出 Tarvelo");
  });
  // The program stays up with its tray icon and ends normally when the user quits; a taken port
  // alone is no failing exit.
  EXPECT_EQ(run_main({}), 0);
  const std::string port = std::to_string(other.port());
  ASSERT_EQ(balloons.size(), 1u);
  EXPECT_NE(balloons[0].second.find("端口 " + port + " 已被其他程序占用"), std::string::npos) << balloons[0].second;
  EXPECT_NE(out_.find("[Tarvelo] 端口 " + port + " 已被其他程序占用"), std::string::npos) << out_;
  EXPECT_EQ(out_.find("网页服务已启动"), std::string::npos) << "no start is claimed: " << out_;
  EXPECT_TRUE(platform::fake::opened_urls().empty()) << "another program's page is not ours to open";
}

// When no browser takes the page, the log says why in Chinese and a balloon
// of the tray icon what to do, with an address of a fresh one-time code; the
// code is never logged. Both when the browser cannot be started at all and
// when the opener says so later.
TEST_F(SecondStartTest, ABrowserThatDoesNotOpenIsSaidInTheLogAndInABalloonWithAFreshCode) {
  // Two moments of failure are covered: the opener refuses at once, or it starts and reports its
  // failure afterwards. The user should see the same kind of message in both.
  for (bool later : {false, true}) {
    SCOPED_TRACE(later ? "the opener fails later" : "no browser at all");
    // Clears the failure and the balloons of the first round. The reset comes before the folders
    // are set, in the same order as in SetUp.
    platform::fake::reset();
    platform::fake::set_user_dirs(private_.str(), runtime_.str());
    const int port = test::free_port();
    platform::set_env("TARVELO_PORT", std::to_string(port));
    if (later)
      platform::fake::set_open_url_late_failure("xdg-open ended with status 4: the browser failed");
    else
      platform::fake::set_open_url_error("nothing is registered for http");
    std::vector<std::pair<std::string, std::string>> balloons;
    platform::fake::set_tray_loop([&](const platform::TrayIcon&) {
      for (int i = 0; i < 200 && platform::fake::tray_notifications().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      balloons = platform::fake::tray_notifications();
      platform::fake::click_tray_item("退出 Tarvelo");
    });
    EXPECT_EQ(run_main({}), 0);
    // The reason in the log tells the two cases apart, while the text of the balloon is the same
    // for both.
    const std::string why = later ? "浏览器没能启动" : "系统里没有设置默认浏览器，或者设置的浏览器都没能启动";
    EXPECT_NE(out_.find("[Tarvelo] 没能打开浏览器：" + why + "（"), std::string::npos) << out_;
    // The log can be read long after the start, so the address with a usable code belongs only in
    // the balloon.
    EXPECT_EQ(out_.find("?code="), std::string::npos) << "no code in the log: " << out_;
    ASSERT_EQ(balloons.size(), 1u);
    const std::string said = "没能打开浏览器：请点托盘图标，或在浏览器里打开 http://127.0.0.1:" + std::to_string(port) + "/?code=";
    ASSERT_EQ(balloons[0].second.rfind(said, 0), 0u) << balloons[0].second;
    const std::string code = balloons[0].second.substr(said.size(), bridge_keys::CODE_CHARS);
    // The code from the balloon has to work: it is checked against the token, the port and the
    // current time.
    EXPECT_TRUE(bridge_keys::check_code(code, bridge_token::token(), port, bridge_keys::now_ms())) << code;
    const std::string launcher = files::read_file(runtime_.path() / ("open-" + std::to_string(port) + ".html"));
    EXPECT_EQ(launcher.find(code), std::string::npos) << "a code of its own, not the launcher's";
  }
}

TEST_F(SecondStartTest, ARestartedInstanceWaitsForThePortInsteadOfHandingOver) {
  // _restart marks the new instance.
  {
    clock::ManualClock clk;
    auto installed = clk.install();
    try {
      tray_app::_restart();
    } catch (const platform::fake::ExitCalled&) {
    }
    // The mark travels in the environment, which the new process inherits. The block around it
    // ends the manual clock before main() runs, since the start below needs real time.
    EXPECT_EQ(platform::env(tray_app::RESTART_VARIABLE), std::optional<std::string>("1"));
  }
  // The old instance still answers on the port: the marked start does not
  // ask it, goes on to serve (waiting for the port), and does not pass the
  // mark on.
  test::FakeServer old_instance;
  // This server would prove itself as Tarvelo if asked. An unmarked start would therefore open its
  // page and end, so the empty list of requests shows that the mark was heeded.
  answer_challenges(old_instance, bridge_token::token(), old_instance.port());
  platform::set_env("TARVELO_PORT", std::to_string(old_instance.port()));
  platform::fake::set_tray_loop([](const platform::TrayIcon&) { platform::fake::click_tray_item("退出 Tarvelo"); });
  EXPECT_EQ(run_main({"--no-browser"}), 0);
  EXPECT_TRUE(old_instance.requests().empty());
  // The mark must be gone once it has been used; otherwise a program started from here would
  // inherit it and skip the check for a running instance.
  EXPECT_FALSE(platform::env(tray_app::RESTART_VARIABLE).has_value());
  EXPECT_EQ(out_.find("已在运行"), std::string::npos) << out_;
  EXPECT_TRUE(platform::fake::tray_icon().has_value());
}

// ------------------------------------------------------------------ the program: autostart, folders, kept files

TEST_F(ShellTest, AutostartIsAddedAndRemovedWithTheProgramOrItsLauncher) {
  // The bridge object is used directly, without a server, on the fake platform's record of the
  // autostart entry.
  api::BridgeAPI api;
  json sys = api.get_system();
  EXPECT_EQ(sys["autostart"], false) << "off by default";
  // Because TARVELO_APP_DIR is set, one folder serves for both the data and the resources.
  EXPECT_EQ(sys["layout"], "override");
  EXPECT_EQ(sys["data_dir"], dir_.str());
  EXPECT_EQ(sys["resource_dir"], dir_.str());
  EXPECT_TRUE(sys["damaged_files"].is_array());

  EXPECT_EQ(api.set_autostart(true), json({{"ok", true}, {"autostart", true}}));
  auto entry = platform::fake::autostart_entry();
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->program, platform::executable_path());
  // A start at login brings up only the tray icon; without this argument the page would open at
  // each login.
  EXPECT_EQ(entry->args, std::vector<std::string>{"--no-browser"});
  EXPECT_EQ(api.get_system()["autostart"], true);

  // Switching on a second time replaces the entry, which now names the launcher and not the
  // program. The path contains Chinese characters, which must come through unchanged.
  platform::set_env("TARVELO_LAUNCHER", "/opt/源码/scripts/run");
  EXPECT_EQ(api.set_autostart(true)["autostart"], true);
  EXPECT_EQ(platform::fake::autostart_entry()->program, "/opt/源码/scripts/run");

  EXPECT_EQ(api.set_autostart(false), json({{"ok", true}, {"autostart", false}}));
  EXPECT_FALSE(platform::fake::autostart_entry());

  // Only a JSON boolean is accepted; the text "true" and the number 1 are refused and not
  // converted.
  for (const json& bad : {json("true"), json(1), json(nullptr)})
    EXPECT_TRUE(api.set_autostart(bad).contains("error")) << bad.dump();
  // A failure of the platform comes back as an error object that includes the platform's own
  // words, and no entry is left behind.
  platform::fake::set_autostart_error("permission denied");
  json failed = api.set_autostart(true);
  ASSERT_TRUE(failed.contains("error"));
  EXPECT_NE(failed["error"].get<std::string>().find("permission denied"), std::string::npos);
  EXPECT_FALSE(platform::fake::autostart_entry());
}

// The bridge's server gives back what a burst of requests freed once the
// burst is over, also while a page keeps its connection open, and once for
// the burst rather than after each request.
TEST(BridgeServerMemory, FreedMemoryGoesBackOnceABurstIsOver) {
  // Sets the count of memory releases back to zero, since the checks below compare it with
  // absolute numbers.
  platform::fake::reset();
  tray_app::BridgeServer svr(2);
  svr.Get("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content(std::string(4096, 'x'), "text/plain"); });
  // The port is bound before the serving thread starts, so its number is known here and the client
  // has an address to connect to.
  const int port = svr.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { svr.listen_after_bind(); });
  httplib::Client page("127.0.0.1", port);
  // Keeps the connection open after the answer, like a page that stays loaded. The release must
  // not wait for it to close.
  page.set_keep_alive(true);
  ASSERT_TRUE(page.Get("/x"));
  // A single request is the smallest burst: it gives exactly one release, which comes a little
  // later and so has to be waited for.
  ASSERT_TRUE(test::eventually([&] { return platform::fake::memory_releases() == 1; }, 10));
  for (int i = 0; i < 12; ++i) {  // a connection each
    httplib::Client c("127.0.0.1", port);
    auto r = c.Get("/x");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  // The first release was counted above, so a total of two means that the burst of twelve has
  // brought its own.
  EXPECT_TRUE(test::eventually([&] { return platform::fake::memory_releases() >= 2; }, 10));
  // Once for the burst (a loaded machine may pause it for a second or two),
  // not after each of its requests.
  EXPECT_LE(platform::fake::memory_releases(), 4);
  ASSERT_TRUE(page.Get("/x")) << "the page's connection is still there";
  page.stop();
  // Stopping the server lets listen_after_bind return, and only then can the join end. A thread
  // that is still joinable when destroyed would terminate the test program.
  svr.stop();
  serving.join();
}

}  // namespace
}  // namespace tarvelo
