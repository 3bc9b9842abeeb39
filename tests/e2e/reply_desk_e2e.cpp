// The reply desk end to end under Xvfb: a real Chromium shows our own
// recruiting site's message pages (conversations with recruiters, some of
// them unread, one with a resume request card, one rejection, one the user
// answered already), and the desk reads them off the screen with the real
// pointer and the real OCR. One desktop and one browser serve every case,
// in order; each case shows conversations of its own.
//
// The first cases run the desk itself, in this process, over the real Linux
// desktop, with a reply step of the test's own; the last ones use the real
// program through its bridge, as the page does, with a fake AI provider.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "core/click_reliability.h"
#include "core/history.h"
#include "core/jd_reader.h"
#include "core/history_replies.h"
#include "core/reply_desk.h"
#include "core/site_messages.h"
#include "core/site_profile.h"
#include "lib/clock.h"
#include "lib/files.h"
#include "lib/json_text.h"
#include "platform/platform.h"
#include "tests/support/desktop.h"
#include "tests/support/fake_server.h"
#include "tests/support/fake_site.h"
#include "tests/support/pipeline_fakes.h"
#include "tests/support/program.h"
#include "tests/support/temp_dir.h"

namespace tarvelo {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using test::ChatBubble;
using test::SiteConversation;

constexpr int W = 1280, H = 800;
// Waits longer than 0.3 s (human pacing) are shortened by this factor; the
// short ones that give the desktop time stay as they are.
constexpr double PACE = 0.25;

// The conversations of a morning: three unread (a resume request card
// under the badge 2, an invitation to talk under a red dot, a rejection
// under the badge 1) and one the user answered already.
std::vector<SiteConversation> morning() {
  return {
      {"A", "王女士", "澄湖证券科技", "后端开发工程师",
       {{'u', "您好，我有五年后端开发经验"}, {'r', "您好，看了您的经历很感兴趣"}, {'c', "对方想要一份您的附件简历"}},
       2, false, "10:42", ""},
      {"B", "李先生", "星河科技", "数据平台工程师",
       {{'u', "您好，我对数据平台岗位很感兴趣"}, {'r', "你好，什么时候方便电话聊聊"}}, 0, true, "10:15", ""},
      {"C", "陈经理", "云帆数据", "测试开发工程师",
       {{'u', "您好，我有丰富的测试开发经验"}, {'r', "感谢关注，这个职位已经招满了"}}, 1, false, "09:58", ""},
      {"D", "赵女士", "远山网络", "前端开发工程师",
       {{'u', "您好，我做过三年前端开发"}, {'r', "你好，还在看机会吗"}, {'u', "在的，最近在看前端岗位"}}, 0, false,
       "09:20", ""},
  };
}

// The reply step of these tests: a class per recruiter's newest message.
const std::map<std::string, json> CLASSES = {
    {"对方想要一份您的附件简历", {{"intent", "interested"}, {"confidence", 92}, {"summary", "想要简历"}}},
    {"你好，什么时候方便电话聊聊", {{"intent", "interested"}, {"confidence", 88}, {"summary", "约电话沟通"}}},
    {"感谢关注，这个职位已经招满了", {{"intent", "rejected"}, {"confidence", 95}, {"summary", "职位已招满"}}},
};

// The AI provider of the program: the reply step by the newest message's
// words, drafted answers as the tests' fakes write them.
test::Reply provider_answer(const test::RecordedRequest& r) {
  if (auto drafted = test::draft_reply_answer(r)) return *drafted;
  json body = json::parse(r.body, nullptr, false);
  if (!body.is_object() || !body.contains("messages")) return test::Reply::json("{}", 400);
  const std::string system = body["messages"][0]["content"].get<std::string>();
  const std::string user = body["messages"][1]["content"].is_string() ? body["messages"][1]["content"].get<std::string>()
                                                                        : body["messages"][1]["content"].dump();
  json out = {{"error", "unexpected step"}};
  if (system.find("判读HR回复") != std::string::npos)
    for (const auto& [text, cls] : CLASSES)
      if (user.find(text) != std::string::npos) out = cls;
  return test::Reply::json(test::chat_reply(json_text::dumps(out)));
}

struct World {
  std::unique_ptr<test::TempDir> app;
  std::unique_ptr<test::DesktopSession> desktop;
  std::unique_ptr<test::FakeRecruitingSite> site;
  std::unique_ptr<test::Chromium> browser;
  std::unique_ptr<clock::ScopedClock> paced;
  // The program, its folder and its AI provider.
  std::unique_ptr<test::TempDir> program_dir;
  std::unique_ptr<test::FakeServer> provider;
  std::unique_ptr<test::Program> program;
  std::string skip;
  Clock::time_point started;
};
World* g_world = nullptr;

class ReplyDeskE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_world = new World;
    World& w = *g_world;
    w.started = Clock::now();
    if (auto why = test::desktop_unavailable()) {
      w.skip = *why;
      return;
    }
    const fs::path models = fs::path(test::source_dir()) / "models";
    if (!fs::exists(models / "onnxruntime" / "linux-x64" / "libonnxruntime.so")) {
      w.skip = "OCR runtime and models missing: run scripts/fetch-models";
      return;
    }
    w.app = std::make_unique<test::TempDir>("tarvelo-replydesk-");
    platform::set_env("TARVELO_APP_DIR", w.app->str());
    platform::set_env("TARVELO_MODELS_DIR", models.string());
    w.paced = std::make_unique<clock::ScopedClock>(nullptr, [](double s) {
      if (s > 0) std::this_thread::sleep_for(std::chrono::duration<double>(s <= 0.3 ? s : s * PACE));
    });
    test::DesktopSession::Options dopts;
    dopts.width = W;
    dopts.height = H;
    w.desktop = std::make_unique<test::DesktopSession>(dopts);
    w.site = std::make_unique<test::FakeRecruitingSite>();
    w.browser = std::make_unique<test::Chromium>(*w.desktop, w.site->url(), test::Chromium::Options{0, 0, W, H, {}});
    if (!w.browser->wait_window(90)) w.skip = "Chromium did not show a window";

    w.provider = std::make_unique<test::FakeServer>();
    w.provider->set_handler(provider_answer);
    w.program_dir = std::make_unique<test::TempDir>("tarvelo-replydesk-program-");
    const fs::path pd = w.program_dir->path();
    files::make_dirs(pd / "core" / "sites");
    fs::copy_file(fs::path(test::source_dir()) / "tests" / "data" / "sites" / "fakesite.json",
                  pd / "core" / "sites" / "fakesite.json");
    files::make_dirs(pd / "tray");
    fs::copy_file(fs::path(test::source_dir()) / "tray" / "tarvelo.html", pd / "tray" / "tarvelo.html");
    json cfg = test::provider_config("deepseek", "test-key", "fake-model", w.provider->base_url());
    cfg["platform"] = "fakesite";
    test::write_config(w.program_dir->str(), cfg);
    test::ProgramOptions po;
    po.args = {"--no-browser"};  // with its tray icon, in the desktop's tray
    po.app_dir = w.program_dir->str();
    po.env = w.desktop->env();
    po.env["TARVELO_MODELS_DIR"] = models.string();
    po.env["TARVELO_API"] = "http://127.0.0.1:" + std::to_string(test::refused_port());
    po.env["TARVELO_TEST_PACE"] = std::to_string(PACE);
    w.program = std::make_unique<test::Program>(po);
  }
  static void TearDownTestSuite() {
    if (g_world) {
      // The desk's own account of the program's rounds, for reading a failure in CI.
      if (g_world->program)
        for (const std::string& line : test::lines_starting_with(g_world->program->output(), "[ReplyDesk]"))
          std::printf("program: %s\n", line.c_str());
      std::printf("[reply-desk e2e] all cases took %.1f s\n",
                  std::chrono::duration<double>(Clock::now() - g_world->started).count());
      delete g_world;
      g_world = nullptr;
    }
  }

  void SetUp() override {
    if (!g_world->skip.empty()) GTEST_SKIP() << g_world->skip;
    click_reliability::_set_click_breaker({});
    store_ = std::make_shared<history::Store>(dir_.path() / "history.db");
    test::run_in_session(*g_world->desktop, {"xdotool", "mousemove", "640", "420"});
    ASSERT_TRUE(test::activate(*g_world->desktop, "职聘网")) << test::active_title(*g_world->desktop);
    case_started_ = Clock::now();
  }
  void TearDown() override {
    if (g_world->skip.empty())
      std::printf("[reply-desk e2e] %s: %.1f s\n", ::testing::UnitTest::GetInstance()->current_test_info()->name(),
                  std::chrono::duration<double>(Clock::now() - case_started_).count());
  }

  test::FakeRecruitingSite& site() { return *g_world->site; }

  // The site shows these conversations, and the browser stands on the job
  // list, where a person starts.
  void show(const std::vector<SiteConversation>& conversations, const test::MessagesVariant& v = {}) {
    site().messages().show(conversations, v);
    ASSERT_TRUE(site().show({}, {})) << "the site's page did not draw";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }

  // A job greeted on the site with this opener; its key.
  std::string greeted(const std::string& company, const std::string& title, const std::string& opener) {
    history::JobInfo j;
    j.site = "fakesite";
    j.title = title;
    j.company = company;
    j.salary = "20-30K";
    auto r = store_->begin_send(j);
    history::SendUpdate u;
    u.opener = opener;
    store_->advance(r.run_id, history::DRAFTED, u);
    store_->advance(r.run_id, history::SENT);
    return r.job_key;
  }

  static site_profile::Profile profile() {
    const auto path = fs::path(test::source_dir()) / "tests" / "data" / "sites" / "fakesite.json";
    return site_profile::parse(json_text::parse(files::read_file(path)), "fakesite", "fakesite.json");
  }

  reply_desk::Deps deps() {
    reply_desk::Deps d;
    d.classify = [this](const std::string& text, const json& context) {
      classified_.push_back({text, context});
      auto it = CLASSES.find(text);
      return it == CLASSES.end() ? json{{"error", "unexpected text"}} : it->second;
    };
    d.store = store_;
    return d;
  }
  reply_desk::Round round() { return reply_desk::ReplyDesk(deps()).run_round(profile()); }

  static std::string dump(const reply_desk::Round& r) { return r.to_json().dump(); }
  // A picture of the desktop, for reading a failure in CI; its path.
  static std::string shot(const std::string& name) {
    const fs::path dir = fs::path(TARVELO_BINARY_DIR) / "e2e-screenshots";
    fs::create_directories(dir);
    const std::string file = (dir / ("reply-desk-" + name + ".png")).string();
    test::run_in_session(*g_world->desktop, {"import", "-window", "root", file}, nullptr, 30);
    return file;
  }

  // ---- the program, through its bridge as the page uses it.
  test::Program& program() { return *g_world->program; }
  json get(const std::string& path) {
    httplib::Client cli("127.0.0.1", program().port());
    cli.set_default_headers({{test::TOKEN_HEADER, program().token()}});
    cli.set_read_timeout(30, 0);
    auto res = cli.Get(path);
    return res ? json::parse(res->body, nullptr, false) : json();
  }
  json post(const std::string& path, const json& body) {
    httplib::Client cli("127.0.0.1", program().port());
    cli.set_default_headers({{test::TOKEN_HEADER, program().token()}});
    cli.set_read_timeout(60, 0);
    auto res = cli.Post(path, body.dump(), "application/json");
    return res ? json::parse(res->body, nullptr, false) : json();
  }
  // Polls the desk's state until `pred` holds; the last state.
  json wait_desk(const std::function<bool(const json&)>& pred, double seconds = 180) {
    const auto until = Clock::now() + std::chrono::duration<double>(seconds);
    json s;
    while (Clock::now() < until) {
      s = get("/api/bridge/reply-desk");
      if (s.is_object() && pred(s)) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    ADD_FAILURE() << "timed out; the desk's last state: " << s.dump() << "\n" << tail_output();
    return s;
  }
  // Waits until the desk is done with the request it was handed; its state.
  json wait_request() {
    return wait_desk([](const json& st) {
      return st["request"].is_object() && st["request"]["state"] != "queued" && st["request"]["state"] != "running";
    });
  }
  // 立即检查 on the site's window (the one with the focus); the round's
  // account once it is over.
  json run_now() {
    const double asked = static_cast<double>(std::time(nullptr)) - 1;
    json r = post("/api/bridge/reply-desk", {{"action", "run"}});
    EXPECT_EQ(r["ok"], true) << r.dump();
    json s = wait_desk([&](const json& st) {
      return st["running"] == false && st["last_round"].is_object() && st["last_round"]["at"].get<double>() >= asked;
    });
    return s["last_round"];
  }
  std::string tail_output() {
    const std::string out = program().output();
    return out.size() > 4000 ? out.substr(out.size() - 4000) : out;
  }
  int classify_calls() {
    int n = 0;
    for (const auto& r : g_world->provider->requests())
      if (r.body.find("判读HR回复") != std::string::npos) ++n;
    return n;
  }

  test::TempDir dir_{"tarvelo-replydesk-history-"};
  std::shared_ptr<history::Store> store_;
  std::vector<std::pair<std::string, json>> classified_;
  Clock::time_point case_started_;
};

TEST_F(ReplyDeskE2E, ARoundRecordsExactlyTheUnreadConversationsAndASecondRoundFindsNothingNew) {
  const std::string a = greeted("澄湖证券科技", "后端开发工程师", "您好，我有五年后端开发经验");
  const std::string b = greeted("星河科技", "数据平台工程师", "您好，我对数据平台岗位很感兴趣");
  greeted("远山网络", "前端开发工程师", "您好，我做过三年前端开发");
  show(morning());

  reply_desk::Round r = round();
  EXPECT_EQ(r.outcome, "done") << dump(r) << "\n" << (r.outcome == "done" ? "" : shot("first-round"));
  EXPECT_EQ(r.opened, 3) << dump(r);
  // The unread ones, top to bottom; the one the user answered is left alone.
  EXPECT_EQ(site().messages().opened(), (std::vector<std::string>{"A", "B", "C"}));
  std::map<std::string, history::ReplyEvent> by;
  for (const auto& e : history::replies(*store_)) by[e.recruiter] = e;
  ASSERT_EQ(by.size(), 3u) << dump(r);
  ASSERT_TRUE(by.count("王女士") && by.count("李先生") && by.count("陈经理")) << dump(r);

  const auto& wang = by["王女士"];
  EXPECT_EQ(wang.company, "澄湖证券科技");
  EXPECT_EQ(wang.title, "后端开发工程师");
  EXPECT_EQ(wang.text, "您好，看了您的经历很感兴趣\n对方想要一份您的附件简历");
  EXPECT_EQ(wang.card, history::CARD_RESUME_REQUEST);
  EXPECT_EQ(wang.intent, "interested");
  EXPECT_EQ(wang.confidence, 92.0);
  EXPECT_EQ(wang.job_key, a);
  EXPECT_EQ(wang.opener, "您好，我有五年后端开发经验");

  const auto& li = by["李先生"];
  EXPECT_EQ(li.text, "你好，什么时候方便电话聊聊");
  EXPECT_EQ(li.intent, "interested");
  EXPECT_EQ(li.confidence, 88.0);
  EXPECT_EQ(li.job_key, b);

  // A job that was never greeted: recorded, classified, matched to nothing.
  const auto& chen = by["陈经理"];
  EXPECT_EQ(chen.company, "云帆数据");
  EXPECT_EQ(chen.text, "感谢关注，这个职位已经招满了");
  EXPECT_EQ(chen.intent, "rejected");
  EXPECT_EQ(chen.job_key, "");
  EXPECT_EQ(classified_.size(), 3u);

  // It typed nothing, sent nothing, answered no card.
  EXPECT_EQ(site().messages().keys(), 0);
  EXPECT_TRUE(site().messages().sent().empty());
  EXPECT_TRUE(site().messages().cards().empty());

  // The badges and the dot are gone: nothing is opened, nothing recorded.
  reply_desk::Round again = round();
  EXPECT_EQ(again.outcome, "done") << dump(again);
  EXPECT_EQ(again.opened, 0) << dump(again);
  EXPECT_TRUE(again.recorded.empty()) << dump(again);
  EXPECT_EQ(site().messages().opened().size(), 3u);
  EXPECT_EQ(history::replies(*store_).size(), 3u);
  EXPECT_EQ(classified_.size(), 3u);

  // A site that marks unread rows by their number badges alone: the small
  // badges (one digit and two) are read, and only their rows are opened.
  site_profile::Profile badges = profile();
  auto by_badge = std::make_shared<site_messages::Messages>(*badges.messages);
  by_badge->by_dot = false;
  badges.messages = by_badge;
  show({
      {"E", "周先生", "青石网络", "运维开发工程师", {{'u', "您好，我做过四年运维开发"}, {'r', "请问您什么时候可以到岗"}},
       3, false, "11:05", ""},
      {"F", "吴女士", "北辰智能", "算法工程师", {{'u', "您好，我对算法岗位很感兴趣"}, {'r', "已收到简历"}}, 0, false,
       "10:50", ""},
      {"G", "郑经理", "东岳软件", "安卓开发工程师", {{'u', "您好，我做过安卓开发"}, {'r', "方便聊聊吗"}}, 12, false,
       "10:20", ""},
  });
  reply_desk::Round badged = reply_desk::ReplyDesk(deps()).run_round(badges);
  EXPECT_EQ(badged.outcome, "done") << dump(badged) << "\n" << (badged.outcome == "done" ? "" : shot("badges"));
  EXPECT_EQ(site().messages().opened(), (std::vector<std::string>{"E", "G"})) << dump(badged);
  EXPECT_EQ(history::replies(*store_).size(), 5u) << dump(badged);
}

// A slider check after the second conversation opened, or a login page
// instead of the list: the round stops at once, keeps what it read before,
// and opens nothing more.
TEST_F(ReplyDeskE2E, ARiskOrALoginMidRoundStopsItAtOnce) {
  struct Case {
    const char* name;
    test::MessagesVariant variant;
    const char* reason;  // words of the reason
    std::size_t opened, recorded;
  };
  const Case cases[] = {
      {"slider check after two", {2, false}, "安全验证", 2, 1},
      {"login page", {0, true}, "登录", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_ = std::make_shared<history::Store>(dir_.path() / (std::string("h-") + std::to_string(c.opened) + ".db"));
    show(morning(), c.variant);
    reply_desk::Round r = round();
    EXPECT_EQ(r.outcome, "stopped") << dump(r);
    EXPECT_NE(r.reason.find(c.reason), std::string::npos) << dump(r);
    EXPECT_EQ(site().messages().opened().size(), c.opened) << dump(r);
    EXPECT_EQ(history::replies(*store_).size(), c.recorded) << dump(r);
    EXPECT_EQ(site().messages().keys(), 0);
    EXPECT_TRUE(site().messages().sent().empty());
  }
}

// The user's approved actions, done by the desk on the site's window: the
// answer typed into the conversation it answers and sent exactly once, the
// resume request's card accepted once; asked again, each is refused and the
// site receives nothing more. The next round finds nothing new.
TEST_F(ReplyDeskE2E, AnApprovedAnswerGoesOutOnceAndTheResumeRequestIsAcceptedOnce) {
  greeted("澄湖证券科技", "后端开发工程师", "您好，我有五年后端开发经验");
  greeted("星河科技", "数据平台工程师", "您好，我对数据平台岗位很感兴趣");
  show(morning());
  ASSERT_EQ(round().recorded.size(), 3u);
  std::map<std::string, std::int64_t> id;
  for (const auto& e : history::replies(*store_)) id[e.recruiter] = e.id;
  ASSERT_TRUE(id.count("李先生") && id.count("王女士"));

  const std::string answer = "您好，明天下午都方便，您看几点合适";
  reply_desk::ReplyDesk desk(deps());
  reply_desk::Action a = desk.send_answer(profile(), id["李先生"], answer);
  EXPECT_EQ(a.outcome, "sent") << a.to_json().dump() << "\n" << (a.outcome == "sent" ? "" : shot("answer"));
  ASSERT_EQ(site().messages().sent().size(), 1u);
  EXPECT_EQ(site().messages().sent()[0].conversation, "B");
  EXPECT_EQ(site().messages().sent()[0].text, answer);

  a = desk.accept_resume(profile(), id["王女士"]);
  EXPECT_EQ(a.outcome, "sent") << a.to_json().dump() << "\n" << (a.outcome == "sent" ? "" : shot("accept"));
  EXPECT_EQ(site().messages().cards(), std::vector<std::string>{"accept A"});

  // Asked again: refused, and nothing more reaches the site.
  EXPECT_EQ(desk.send_answer(profile(), id["李先生"], answer).outcome, "refused");
  EXPECT_EQ(desk.accept_resume(profile(), id["王女士"]).outcome, "refused");
  EXPECT_EQ(site().messages().sent().size(), 1u);
  EXPECT_EQ(site().messages().cards().size(), 1u);

  // The user's answer is the conversation's last word now: nothing new.
  reply_desk::Round again = round();
  EXPECT_EQ(again.outcome, "done") << dump(again);
  EXPECT_EQ(again.opened, 0) << dump(again);
  EXPECT_TRUE(again.recorded.empty()) << dump(again);
}

// The whole flow through the real program, as the page drives it: 立即检查,
// the list of new replies (exactly the unread ones, each classified by the
// AI service and told in plain words, and the tray's balloon), one drafted
// answer approved and sent exactly once, the resume request accepted, and
// a second check that finds nothing new.
TEST_F(ReplyDeskE2E, TheProgramReadsTheUnreadRepliesSendsOneApprovedAnswerOnceAndAcceptsTheResumeRequest) {
  ASSERT_TRUE(program().wait_ready(60)) << program().output();
  ASSERT_EQ(post("/api/bridge/save-setting", {{"key", "resume_text"}, {"value", "张三，五年数据平台开发经验"}}),
            json({{"ok", true}}));
  store_ = std::make_shared<history::Store>(g_world->program_dir->path() / history::FILE_NAME);
  const std::string a = greeted("澄湖证券科技", "后端开发工程师", "您好，我有五年后端开发经验");
  greeted("星河科技", "数据平台工程师", "您好，我对数据平台岗位很感兴趣");
  show(morning());
  const int classified_before = classify_calls();

  json round = run_now();
  EXPECT_EQ(round["outcome"], "done") << round.dump() << "\n" << tail_output() << "\n"
                                      << (round["outcome"] == "done" ? "" : shot("program-round"));
  EXPECT_EQ(round["opened"], 3) << round.dump();
  EXPECT_EQ(site().messages().opened(), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(classify_calls() - classified_before, 3);

  json list = get("/api/bridge/replies");
  ASSERT_EQ(list["ok"], true) << list.dump();
  EXPECT_EQ(list["total"], 3) << list.dump();
  std::map<std::string, json> by;
  for (const auto& item : list["items"]) by[item["recruiter"].get<std::string>()] = item;
  ASSERT_EQ(by.size(), 3u) << list.dump();
  EXPECT_EQ(by["王女士"]["kind_text"], "要简历") << by["王女士"].dump();
  EXPECT_EQ(by["王女士"]["card"], history::CARD_RESUME_REQUEST);
  EXPECT_EQ(by["王女士"]["job_key"], a);
  EXPECT_EQ(by["王女士"]["opener"], "您好，我有五年后端开发经验");
  EXPECT_EQ(by["李先生"]["kind_text"], "感兴趣") << by["李先生"].dump();
  EXPECT_EQ(by["李先生"]["newest"], "你好，什么时候方便电话聊聊");
  EXPECT_EQ(by["李先生"]["confidence"], 88);
  EXPECT_EQ(by["陈经理"]["kind_text"], "婉拒") << by["陈经理"].dump();
  EXPECT_EQ(by["陈经理"]["intent"], "rejected");
  EXPECT_EQ(get("/api/bridge/reply-desk")["new_replies"], 3);
  // The tray's balloon tells it, as the user sees it on the screen.
  bool told = false;
  for (int i = 0; i < 10 && !told; ++i) {
    for (const auto& b : jd_reader::_ocr(platform::capture_screen()))
      told = told || b.text.find("位招聘者回复了你") != std::string::npos;
    if (!told) std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  EXPECT_TRUE(told) << "no balloon on the screen\n" << tail_output();
  // Nothing typed on the site, nothing sent, no card answered.
  EXPECT_EQ(site().messages().keys(), 0);
  EXPECT_TRUE(site().messages().sent().empty());
  EXPECT_TRUE(site().messages().cards().empty());

  // 发送回复: the AI's draft for 李先生, approved as it is, typed by the desk
  // into his conversation and sent once.
  json draft = post("/api/bridge/replies/draft", {{"id", by["李先生"]["id"]}});
  ASSERT_TRUE(draft.is_object() && draft["text"].is_string()) << draft.dump();
  const std::string answer = draft["text"].get<std::string>();
  EXPECT_EQ(answer, test::fake_draft("reply", "你好，什么时候方便电话聊聊", "数据平台工程师"));
  json asked = post("/api/bridge/replies/send", {{"id", by["李先生"]["id"]}, {"text", answer}});
  ASSERT_EQ(asked["ok"], true) << asked.dump();
  json st = wait_request();
  EXPECT_EQ(st["request"]["state"], "sent") << st.dump() << "\n" << tail_output();
  ASSERT_EQ(site().messages().sent().size(), 1u);
  EXPECT_EQ(site().messages().sent()[0].conversation, "B");
  EXPECT_EQ(site().messages().sent()[0].text, answer);

  // 同意发送附件简历 for 王女士's card.
  asked = post("/api/bridge/replies/accept-resume", {{"id", by["王女士"]["id"]}});
  ASSERT_EQ(asked["ok"], true) << asked.dump();
  st = wait_request();
  EXPECT_EQ(st["request"]["state"], "sent") << st.dump() << "\n" << tail_output();
  EXPECT_EQ(site().messages().cards(), std::vector<std::string>{"accept A"});

  // Asked again, both are refused in words, and the site gets nothing more.
  json again = post("/api/bridge/replies/send", {{"id", by["李先生"]["id"]}, {"text", answer}});
  EXPECT_EQ(again["ok"], false) << again.dump();
  again = post("/api/bridge/replies/accept-resume", {{"id", by["王女士"]["id"]}});
  EXPECT_EQ(again["ok"], false) << again.dump();
  EXPECT_EQ(site().messages().sent().size(), 1u);
  EXPECT_EQ(site().messages().cards().size(), 1u);

  // A second check finds nothing new and opens nothing.
  const auto opened = site().messages().opened().size();
  round = run_now();
  EXPECT_EQ(round["outcome"], "done") << round.dump();
  EXPECT_EQ(round["opened"], 0) << round.dump();
  EXPECT_EQ(round["recorded_count"], 0) << round.dump();
  EXPECT_EQ(classify_calls() - classified_before, 3);
  EXPECT_EQ(site().messages().opened().size(), opened);
  EXPECT_EQ(site().messages().sent().size(), 1u);
}

}  // namespace
}  // namespace tarvelo
