// The reply desk's routes through the real program over loopback: its state
// and switch with their refusals in words, its settings kept across a
// restart, and the list of replies with its paging.
#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <string>

#include "core/history.h"
#include "core/history_answers.h"
#include "core/history_replies.h"
#include "lib/clock.h"
#include "lib/files.h"
#include "lib/json_text.h"
#include "tests/support/fake_server.h"
#include "tests/support/pipeline_fakes.h"
#include "tests/support/program.h"
#include "tests/support/raw_http.h"
#include "tests/support/temp_dir.h"

namespace tarvelo {
namespace {

// Exercises the reply desk purely from outside: requests go over HTTP, and the files in the
// application folder are the only other way in. The fixture prepares a fake backend, a
// configuration and a site profile, then starts the program; call() turns an HTTP result into an
// Answer, and get() and post() build on it. A test that needs history stops the program, writes
// history.db through the store itself, closes it and starts the program again on the same folder.
// Refused bodies come back as 4xx, while an action that cannot be carried out now comes back as
// 200 with "ok" false.
struct Answer {
  // Set to -1 by call() when no HTTP response arrived at all; body then holds the transport
  // error's text.
  int status = 0;
  // The parsed JSON, or the raw response as a JSON string when it does not parse.
  json body;
};

// Two replies and a job greeted four days ago without one; their ids and key.
struct Seeded {
  // Ids as record_reply leaves them in the event, so the tests compare with real rows and do not
  // assume numbering.
  std::int64_t resume_request = 0, answered = 0;
  std::string quiet_job;
};

// Each test gets its own folder, backend and program, so settings and history never carry over
// from one test to another.
class RepliesBridge : public ::testing::Test {
 protected:
  // Everything the program reads at its start, the configuration, the site profile and the
  // backend's address, has to be in place before start() runs at the end.
  void SetUp() override {
    backend_.on("GET", "/v1/experiments/active", test::Reply::json(R"({"experiments": []})"));
    // Draft requests get the helper's answer; anything else the handler sees gets a 404, so an
    // unplanned call cannot pass for a success.
    backend_.set_handler([](const test::RecordedRequest& r) {
      if (auto a = test::draft_reply_answer(r)) return *a;
      return test::Reply::json(R"({"error": "unexpected"})", 404);
    });
    test::write_config(dir_.str(), json::object({{"provider", "custom"}}));
    // The program's own profile of a site (its resources are the test's folder).
    files::make_dirs(dir_.path() / "core" / "sites");
    // Copied from the source tree, so the tests run against the same boss.json the project keeps
    // there.
    files::write_file_atomic(dir_.path() / "core" / "sites" / "boss.json",
                      files::read_file(std::filesystem::path(test::source_dir()) / "core" / "sites" / "boss.json"));
    start();
  }
  // Also used for a restart: folder and backend stay, and only the process and its port and token
  // are new. It returns void because ASSERT_TRUE may only stand in a void function.
  void start() {
    test::ProgramOptions o;
    o.app_dir = dir_.str();
    o.env["TARVELO_API"] = backend_.base_url();
    // No desktop: the window with the focus cannot be asked for.
    o.unset_env = {"DISPLAY", "WAYLAND_DISPLAY", "http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
    // The assignment builds the new Program before it destroys an old one, so a test that restarts
    // calls program_.reset() first; otherwise two processes would share the folder for a moment.
    program_ = std::make_unique<test::Program>(o);
    ASSERT_TRUE(program_->wait_ready(60)) << program_->output();
  }
  Answer call(const std::string& method, const std::string& target, const std::string& body = "",
              const std::string& type = "application/json") {
    // A new client for each call reads the port and token of the program now running, so calls
    // keep working after a restart.
    httplib::Client c("127.0.0.1", program_->port());
    c.set_default_headers({{test::TOKEN_HEADER, program_->token()}});
    c.set_read_timeout(60);
    // Any method other than "GET" is posted; body and type play no part in a GET.
    httplib::Result r = method == "GET" ? c.Get(target.c_str()) : c.Post(target.c_str(), body, type);
    if (!r) return {-1, json(httplib::to_string(r.error()))};
    Answer a{r->status, json()};
    try {
      a.body = json_text::parse(r->body);
    } catch (const std::exception&) {
      // Kept as text so that a failing check can still print what the server said.
      a.body = r->body;
    }
    return a;
  }
  // Only for requests that must succeed. The check does not stop the test, and the body is
  // returned even when the status is wrong.
  json get(const std::string& target) {
    Answer a = call("GET", target);
    EXPECT_EQ(a.status, 200) << target << ": " << a.body.dump();
    return a.body;
  }
  // Unlike get(), this leaves the status unchecked, since many callers expect a refusal.
  Answer post(const std::string& target, const json& body) { return call("POST", target, json_text::dumps(body)); }

  // Seeds the history the program then opens: a resume request from
  // 澄湖证券科技 about a greeted job, a reply already answered, and a job greeted
  // four days ago that nobody answered.
  Seeded seed() {
    Seeded out;
    // The running program is let go before this process opens the same database.
    program_.reset();
    clock::ManualClock at(clock::now_epoch() - 4 * 86400.0);
    // Stays installed until seed() returns. Locals are destroyed in reverse order, so the store is
    // closed first and history.db is free for the start() that follows.
    clock::ScopedClock installed = at.install();
    history::Store store(dir_.path() / "history.db");
    // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(store.available()) << store.problem();
    // Takes a job through the states of a finished greeting, begun, drafted with its opener, then
    // sent, and returns the job key the store gave it.
    auto greet = [&](const std::string& title, const std::string& company) {
      history::JobInfo j;
      j.site = "boss";
      j.title = title;
      j.company = company;
      j.salary = "30-45K";
      j.description = title + "：五年以上 Go 经验";
      auto r = store.begin_send(j);
      history::SendUpdate u;
      u.opener = "您好，我做了五年 Go 后端，想和您聊聊";
      store.advance(r.run_id, history::DRAFTED, u);
      store.advance(r.run_id, history::SENT);
      return r.job_key;
    };
    greet("后端开发工程师", "澄湖证券科技");
    out.quiet_job = greet("数据工程师", "甲科技");
    greet("Go 开发", "星河科技");
    // now_epoch() reads the manual clock here, which stands at T - 345600 s for a start at T.
    // Adding 345600 - 60 gives T - 60, so the replies are one minute old while the greetings stay
    // four days old.
    at.set(clock::now_epoch() + 4 * 86400.0 - 60);
    // Records one reply as if it had been read from the site; an empty card means an ordinary text
    // message.
    auto reply = [&](const std::string& company, const std::string& title, const std::string& text, const std::string& card) {
      history::ReplyEvent e;
      e.site = "boss";
      e.recruiter = "李女士";
      e.company = company;
      e.title = title;
      e.text = text;
      e.newest = text;
      e.card = card;
      e.intent = "interested";
      e.confidence = 90;
      // Ties the reply to its greeting by site, company, title and recruiter. The job key, run id
      // and opener come from that match, and the third test later reads the opener back from the
      // list.
      if (auto m = history::match_job(store, e.site, e.company, e.title, e.recruiter)) {
        e.job_key = m->job_key;
        e.run_id = m->run_id;
        e.opener = m->opener;
      }
      EXPECT_TRUE(history::record_reply(store, e));
      return e.id;
    };
    out.resume_request = reply("澄湖证券科技", "后端开发工程师", "对方想要一份您的附件简历", history::CARD_RESUME_REQUEST);
    out.answered = reply("星河科技", "Go 开发", "周三下午来面试方便吗", "");
    // The answer's text is given once, on approval, and the later steps only move the state. All
    // four steps are needed for the reply to end as sent and show up under status=answered.
    history::advance_answer(store, out.answered, history::APPROVED, "", std::string("周三可以"));
    history::advance_answer(store, out.answered, history::TYPED);
    history::advance_answer(store, out.answered, history::VERIFIED);
    history::advance_answer(store, out.answered, history::SENT);
    return out;
  }

  // Members are destroyed in reverse order, so program_ goes first and neither its folder nor its
  // backend disappears while it runs.
  test::TempDir dir_;
  test::FakeServer backend_;
  std::unique_ptr<test::Program> program_;
};

// A refusal in Chinese, with its status.
void expect_refused(const Answer& a, int status, const std::string& words) {
  EXPECT_EQ(a.status, status) << a.body.dump();
  // The body is const here, and indexing a const json with a missing key is undefined, so the
  // key's presence is asserted before it is read.
  ASSERT_TRUE(a.body.is_object() && a.body.contains("error")) << a.body.dump();
  // Looks for a fragment only, so the sentence around it may be reworded without breaking the
  // tests.
  EXPECT_NE(a.body["error"].get<std::string>().find(words), std::string::npos) << a.body.dump();
}

TEST_F(RepliesBridge, TheDesksStateAndSwitchRefuseBadBodiesInWordsAndKeepTheSettings) {
  json st = get("/api/bridge/reply-desk");
  EXPECT_EQ(st["on"], false);
  EXPECT_EQ(st["interval_minutes"], 30);
  EXPECT_EQ(st["follow_up_days"], 3);
  EXPECT_TRUE(st["next_round"].is_null());
  EXPECT_EQ(st["new_replies"], 0);
  EXPECT_EQ(st["profile"]["ok"], false);  // no site chosen yet

  // The body is valid JSON, so only its content type can be the reason for the 415.
  expect_refused(call("POST", "/api/bridge/reply-desk", "{}", "text/plain"), 415, "JSON");
  expect_refused(call("POST", "/api/bridge/reply-desk", "{on"), 400, "JSON");
  // An array parses but is not an object, and the empty object after it names neither an action
  // nor a setting; each has its own message.
  expect_refused(post("/api/bridge/reply-desk", json::array()), 400, "JSON 对象");
  expect_refused(post("/api/bridge/reply-desk", json::object()), 400, "没有要做的事");
  expect_refused(post("/api/bridge/reply-desk", {{"action", "jump"}}), 400, "立即检查");
  expect_refused(post("/api/bridge/reply-desk", {{"action", true}}), 400, "action");
  expect_refused(post("/api/bridge/reply-desk", {{"interval_minutes", 5}}), 400, "10 到 240 分钟");
  // The number must be a JSON integer: "30" is not converted from text and 12.5 is not rounded.
  expect_refused(post("/api/bridge/reply-desk", {{"interval_minutes", "30"}}), 400, "整数");
  expect_refused(post("/api/bridge/reply-desk", {{"interval_minutes", 12.5}}), 400, "整数");
  // Both bounds are checked before either is kept.
  expect_refused(post("/api/bridge/reply-desk", {{"interval_minutes", 45}, {"follow_up_days", 99}}), 400, "1 到 30 天");
  // Still the starting value, although the 45 in the refused body was valid by itself.
  EXPECT_EQ(get("/api/bridge/reply-desk")["interval_minutes"], 30);
  // A body beyond the bridge's cap is refused on its announced length.
  const std::string head = "POST /api/bridge/reply-desk HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(program_->port()) +
                           "\r\n" + test::TOKEN_HEADER + ": " + program_->token() +
                           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(9u << 20) + "\r\n\r\n";
  // The announced length is 9 << 20 = 9437184 bytes, but only the headers are sent, so the 413 has
  // to come without waiting for a body. rfind with position 0 is a starts-with test.
  EXPECT_EQ(test::exchange(program_->port(), head, 10).rfind("HTTP/1.1 413 ", 0), 0u);

  // Without a site there is nothing to read; without a desktop no window.
  Answer on = post("/api/bridge/reply-desk", {{"action", "on"}});
  EXPECT_EQ(on.status, 200);
  EXPECT_EQ(on.body["ok"], false);
  EXPECT_FALSE(on.body["error"].get<std::string>().empty());
  // With a site chosen the first obstacle is gone, so the next attempt has to fail on the missing
  // window instead.
  ASSERT_EQ(post("/api/bridge/save-setting", {{"key", "platform"}, {"value", "boss"}}).status, 200);
  on = post("/api/bridge/reply-desk", {{"action", "on"}});
  EXPECT_EQ(on.body["ok"], false) << on.body.dump();
  EXPECT_NE(on.body["error"].get<std::string>().find("窗口"), std::string::npos) << on.body.dump();
  // A failed attempt to switch on leaves the desk off.
  EXPECT_EQ(get("/api/bridge/reply-desk")["on"], false);
  Answer run = post("/api/bridge/reply-desk", {{"action", "run"}});
  EXPECT_EQ(run.body["ok"], false) << run.body.dump();

  Answer set = post("/api/bridge/reply-desk", {{"interval_minutes", 45}, {"follow_up_days", 5}});
  ASSERT_EQ(set.status, 200) << set.body.dump();
  EXPECT_EQ(set.body["ok"], true);
  EXPECT_EQ(set.body["interval_minutes"], 45);
  EXPECT_EQ(set.body["profile"]["name"].is_string(), true);
  ASSERT_EQ(post("/api/bridge/reply-desk", {{"action", "off"}}).body["on"], false);

  // Kept in the configuration, read again at the next start.
  const json cfg = json_text::parse(files::read_file(dir_.path() / "config.json"));
  EXPECT_EQ(cfg["reply_desk_interval_minutes"], 45);
  EXPECT_EQ(cfg["follow_up_days"], 5);
  EXPECT_EQ(cfg["reply_desk_on"], false);
  program_.reset();
  start();
  // 45 and 5 differ from the starting values 30 and 3, so they can only come from the saved
  // configuration.
  st = get("/api/bridge/reply-desk");
  EXPECT_EQ(st["interval_minutes"], 45);
  EXPECT_EQ(st["follow_up_days"], 5);
  EXPECT_EQ(st["on"], false);
}

TEST_F(RepliesBridge, TheListPagesNewestFirstWithEachReplysKindInPlainWords) {
  program_.reset();
  {
    // The inner block closes the store before start() lets the program open the same file.
    history::Store store(dir_.path() / "history.db");
    ASSERT_TRUE(store.available()) << store.problem();
    // Company, newest message and card, oldest reply first; the list must give them back in
    // reverse.
    const char* texts[][3] = {{"澄湖证券科技", "对方想要一份您的附件简历", history::CARD_RESUME_REQUEST},
                              {"星河科技", "明天下午来面试可以吗", ""},
                              {"乙集团", "岗位已招满，抱歉", ""}};
    // Runs parallel to texts. The resume request is deliberately "neutral": its kind 要简历 has to
    // come from the card and not from the intent.
    const char* intents[] = {"neutral", "interested", "rejected"};
    for (int i = 0; i < 3; ++i) {
      history::ReplyEvent e;
      e.site = "boss";
      e.recruiter = "李女士";
      e.company = texts[i][0];
      e.title = "后端开发工程师";
      // The whole conversation has two lines while newest holds only the last, which lets the
      // check below see the text split into two messages.
      e.text = std::string("您好\n") + texts[i][1];
      e.newest = texts[i][1];
      e.card = texts[i][2];
      e.intent = intents[i];
      e.confidence = 90;
      ASSERT_TRUE(history::record_reply(store, e));
    }
  }
  start();
  json page = get("/api/bridge/replies?status=new&limit=2");
  // total counts all matching replies, here 3, while items holds only the page of 2.
  EXPECT_EQ(page["total"], 3);
  ASSERT_EQ(page["items"].size(), 2u) << page.dump();
  EXPECT_EQ(page["items"][0]["company"], "乙集团");  // newest first
  EXPECT_EQ(page["items"][0]["kind_text"], "婉拒");
  EXPECT_EQ(page["items"][1]["kind_text"], "约面试");
  EXPECT_EQ(page["items"][1]["conversation"],
            json::parse(R"([{"from": "recruiter", "text": "您好"}, {"from": "recruiter", "text": "明天下午来面试可以吗"}])"));
  // Skipping the two newest of three leaves one, although the page could hold two.
  json rest = get("/api/bridge/replies?offset=2&limit=2");
  ASSERT_EQ(rest["items"].size(), 1u);
  EXPECT_EQ(rest["items"][0]["company"], "澄湖证券科技");
  EXPECT_EQ(rest["items"][0]["kind_text"], "要简历");
  // An offset past the end gives an empty page, not an error.
  EXPECT_EQ(get("/api/bridge/replies?offset=5")["items"].size(), 0u);
  // Listing replies does not mark them as seen; all three still count as new.
  EXPECT_EQ(get("/api/bridge/reply-desk")["new_replies"], 3);

  expect_refused(call("GET", "/api/bridge/replies?status=read"), 400, "new（新回复）");
  // 0 and 101 are the nearest values outside the range on either side.
  expect_refused(call("GET", "/api/bridge/replies?limit=0"), 400, "1 到 100");
  expect_refused(call("GET", "/api/bridge/replies?limit=101"), 400, "1 到 100");
  expect_refused(call("GET", "/api/bridge/replies?offset=-1"), 400, "offset");
  // Without the token: nothing.
  httplib::Client anon("127.0.0.1", program_->port());
  auto r = anon.Get("/api/bridge/replies");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
}

TEST_F(RepliesBridge, DraftIgnoreSendAndFollowUpsKnowTheirRepliesAndJobsAndNeverSendTwice) {
  const Seeded seeded = seed();
  start();
  ASSERT_EQ(post("/api/bridge/save-setting", {{"key", "resume_text"}, {"value", "王五，八年 Go 后端开发。"}}).status, 200);
  ASSERT_EQ(post("/api/bridge/save-setting", {{"key", "platform"}, {"value", "boss"}}).status, 200);
  json fresh = get("/api/bridge/replies");
  // Two replies were seeded, but without a status the list holds only new ones, so the answered
  // one is not counted.
  ASSERT_EQ(fresh["total"], 1) << fresh.dump();
  EXPECT_EQ(fresh["items"][0]["id"], seeded.resume_request);
  EXPECT_EQ(fresh["items"][0]["kind_text"], "要简历");
  EXPECT_EQ(fresh["items"][0]["opener"], "您好，我做了五年 Go 后端，想和您聊聊");
  EXPECT_EQ(get("/api/bridge/replies?status=answered")["items"][0]["answer"], "周三可以");

  // Bodies that name nothing, or something that is not there.
  for (const char* route : {"/api/bridge/replies/draft", "/api/bridge/replies/send"}) {
    // Names the route in a failure message, since both routes run through the same checks.
    SCOPED_TRACE(route);
    // A target is either a reply's id or a job's key: naming neither and naming both get the same
    // refusal.
    expect_refused(post(route, json::object()), 400, "二者选一");
    expect_refused(post(route, {{"id", 1}, {"job_key", "x"}}), 400, "二者选一");
    expect_refused(post(route, {{"id", "3"}, {"text", "好"}}), 400, "正整数");
    expect_refused(post(route, {{"id", 0}, {"text", "好"}}), 400, "正整数");
    // A well-formed id that matches no reply is a 404, while a malformed one above is a 400.
    expect_refused(post(route, {{"id", 9999}, {"text", "好"}}), 404, "没有这条回复");
    expect_refused(post(route, {{"job_key", "no-such-job"}, {"text", "好"}}), 404, "打过招呼");
  }
  expect_refused(post("/api/bridge/replies/send", {{"id", seeded.resume_request}}), 400, "text");
  expect_refused(post("/api/bridge/replies/send", {{"id", seeded.resume_request}, {"text", "  "}}), 400, "不能为空");
  expect_refused(post("/api/bridge/replies/send", {{"id", seeded.resume_request}, {"text", "好\n的"}}), 400, "只能有一行");
  // 501 * 3 = 1503 letters on a single line, so length is the only thing left to refuse.
  expect_refused(post("/api/bridge/replies/send", {{"id", seeded.resume_request}, {"text", std::string(501 * 3, 'x')}}), 400, "太长");
  expect_refused(post("/api/bridge/replies/ignore", {{"id", 9999}}), 404, "没有这条回复");
  // This reply was recorded with an empty card, so there is no resume request to accept.
  expect_refused(post("/api/bridge/replies/accept-resume", {{"id", seeded.answered}}), 400, "没有要附件简历的请求");

  // Drafts for the reply and for the follow-up, from the fake AI service.
  json d = post("/api/bridge/replies/draft", {{"id", seeded.resume_request}}).body;
  // The expected draft is built from the kind, the recruiter's words and the job title, so a match
  // shows that the right reply and its job were used.
  EXPECT_EQ(d["text"], test::fake_draft("reply", "对方想要一份您的附件简历", "后端开发工程师")) << d.dump();
  const json ups = get("/api/bridge/follow-ups");
  ASSERT_EQ(ups["items"].size(), 1u) << ups.dump();  // the answered and the asked ones are not quiet
  EXPECT_EQ(ups["items"][0]["job_key"], seeded.quiet_job);
  // The quiet job was greeted four days ago, which is past the three-day setting.
  EXPECT_EQ(ups["days"], 3);
  d = post("/api/bridge/replies/draft", {{"job_key", seeded.quiet_job}}).body;
  EXPECT_EQ(d["text"], test::fake_draft("follow_up", "", "数据工程师")) << d.dump();

  // A reply answered already is never sent again.
  Answer again = post("/api/bridge/replies/send", {{"id", seeded.answered}, {"text", "周三可以"}});
  EXPECT_EQ(again.body["ok"], false);
  EXPECT_NE(again.body["error"].get<std::string>().find("已经回过了"), std::string::npos) << again.body.dump();
  // No desktop here: a send has no site's window to go to, and says so.
  Answer send = post("/api/bridge/replies/send", {{"id", seeded.resume_request}, {"text", "好的，马上发您"}});
  EXPECT_EQ(send.body["ok"], false) << send.body.dump();
  EXPECT_NE(send.body["error"].get<std::string>().find("窗口"), std::string::npos) << send.body.dump();
  // The failed send must leave nothing behind that could go out later.
  EXPECT_TRUE(get("/api/bridge/reply-desk")["request"].is_null()) << "nothing was queued";

  // Ignored: it leaves the new ones for the ignored ones.
  ASSERT_EQ(post("/api/bridge/replies/ignore", {{"id", seeded.resume_request}}).body["ok"], true);
  EXPECT_EQ(get("/api/bridge/replies")["total"], 0);
  EXPECT_EQ(get("/api/bridge/replies?status=ignored")["items"][0]["id"], seeded.resume_request);
  EXPECT_EQ(get("/api/bridge/reply-desk")["new_replies"], 0);
}

}  // namespace
}  // namespace tarvelo
