// The job history through the real program: what process-job and the page's
// steps record, the four routes, a restart, the CSV export read back by
// Python's csv module, a damaged history.db at start, and a search whose
// client left.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/history.h"
#include "core/history_replies.h"
#include "lib/files.h"
#include "lib/json_text.h"
#include "tests/support/fake_server.h"
#include "tests/support/pipeline_fakes.h"
#include "tests/support/program.h"
#include "tests/support/python_oracle.h"

namespace tarvelo {
namespace {

namespace fs = std::filesystem;
using test::Reply;

json parse(const std::string& s) { return json_text::parse(s); }

// The fake backend's flash_screen answer turns on one word in the request body, 架构师. JD_SKIP holds
// it and JD_GO does not, so a new text or card title without that word passes P1, and one with it
// is screened out.
const char* JD_GO = "职位：Go 后端工程师\n要求：五年以上 Go，熟悉 PostgreSQL";
const char* JD_SKIP = "职位：资深 Java 架构师\n要求：十五年以上经验";
// The fake backend answers each generate_opener call with this text unless a test queues another,
// so the list, the run's result and both exports can be compared with it whole.
const char* OPENER = "您好，我做了八年后端，Go 是主力语言，期待和您聊聊。";

// Percent-encodes byte by byte, so that UTF-8 text, ":" and "/" can stand in a query or as one
// path segment: "甲" becomes %E7%94%B2 and a space %20. The loop runs over the string's length, so
// a NUL inside it comes out as %00 instead of ending it. The bytes are taken as unsigned because
// isalnum is undefined for negative values and %02X would print more than two digits for them.
std::string url_encoded(const std::string& key) {
  std::string out;
  for (unsigned char c : key) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      // Room for "%", two hex digits and the closing NUL.
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// What call() got back. A status of -1 means that no HTTP answer came, and the body then holds the
// client library's error text instead of the program's words.
struct Answer {
  int status = 0;
  std::string body;
  std::string content_type;
  std::string disposition;
  json json_body() const { return parse(body); }
};

// Runs the real program in a folder of its own against a fake backend. The folder belongs to the
// fixture and not to the program, so a test can drop program_, call start() again and find the
// same history.
class HistoryBridge : public ::testing::Test {
 protected:
  // The backend's answers are in place before the program starts. Together they carry a job
  // through each step: a match score of 82, OPENER as the opener, and a check that passes. Tests
  // then replace single answers to make one step fail.
  void SetUp() override {
    backend_.on("GET", "/v1/experiments/active", Reply::json(R"({"experiments": []})"));
    backend_.on("POST", "/v1/jd_parse", Reply::json(R"({"summary": "Go 后端", "core_skills": [{"name": "Go"}]})"));
    backend_.on("POST", "/v1/semantic_bridge", Reply::json(R"({"match_score": 82, "skip": false})"));
    backend_.on("POST", "/v1/generate_opener", Reply::json(json_text::dumps(json{{"opener", OPENER}})));
    backend_.on("POST", "/v1/harness_check", Reply::json(R"({"passed": true, "score": 93})"));
    backend_.set_handler([](const test::RecordedRequest& r) {
      // P1 screens out the Java job by its card.
      if (r.path == "/v1/flash_screen")
        return Reply::json(r.body.find("架构师") != std::string::npos ? R"({"level": "LOW", "reason": "经验要求过高"})"
                                                                       : R"({"level": "HIGH", "reason": "匹配"})");
      // A path without an answer of its own gets a 404, so a call that a test did not plan for
      // shows as a failed step and not as a quiet success.
      return Reply::json(R"({"error": "unexpected"})", 404);
    });
    start();
  }

  // Also used for restarts. A caller that restarts resets program_ first: the assignment below
  // builds the new program before it destroys the old one, and both would then run on the same
  // folder.
  void start() {
    test::ProgramOptions o;
    o.app_dir = dir_.str();
    o.env["TARVELO_API"] = backend_.base_url();
    // With a proxy set in the developer's environment, calls to the fake backend on this machine
    // could be sent there instead.
    o.unset_env = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
    // Written only when there is none, so that a restart keeps the file the first run left.
    if (!files::exists(dir_.path() / "config.json"))
      test::write_config(dir_.str(), json::object({{"provider", "custom"}}));  // the backend chosen
    program_ = std::make_unique<test::Program>(o);
    // A failed ASSERT leaves only this function. From SetUp it still keeps the test body from
    // running, but after a restart inside a test the body goes on.
    ASSERT_TRUE(program_->wait_ready(60)) << program_->output();
  }

  // Makes a new client for each call and asks the program for its port and token each time, so it
  // keeps working after a restart. Any method other than "GET" is sent as a POST, with an empty
  // body if none is given.
  Answer call(const std::string& method, const std::string& target, const std::optional<json>& body = std::nullopt) {
    httplib::Client c("127.0.0.1", program_->port());
    c.set_default_headers({{test::TOKEN_HEADER, program_->token()}});
    c.set_connection_timeout(30);
    c.set_read_timeout(120);
    httplib::Result r = method == "GET" ? c.Get(target.c_str())
                                        : c.Post(target.c_str(), body ? json_text::dumps(*body) : "", "application/json");
    // No answer at all becomes status -1 with the reason as its body, so the callers' status
    // checks fail and print why.
    if (!r) return {-1, httplib::to_string(r.error()), "", ""};
    return {r->status, r->body, r->get_header_value("Content-Type"), r->get_header_value("Content-Disposition")};
  }
  // For requests that must succeed: any other status is recorded as a failure with the answer's
  // text, and the caller gets a null value instead of an error page to parse. Refusals are tested
  // through call().
  json get(const std::string& target) {
    Answer a = call("GET", target);
    EXPECT_EQ(a.status, 200) << target << ": " << a.body;
    return a.status == 200 ? a.json_body() : json();
  }
  // The same rule as get(): 200 or a recorded failure and a null value. Routes that answer "ok":
  // false with status 200 pass through here as well.
  json post(const std::string& target, const json& body) {
    Answer a = call("POST", target, body);
    EXPECT_EQ(a.status, 200) << target << ": " << a.body;
    return a.status == 200 ? a.json_body() : json();
  }
  static std::string encoded(const std::string& key) { return url_encoded(key); }

  // Two jobs from the page, one that passes and one that P1 screens out, and
  // one P2 step over a third job's text.
  void run_three_jobs() {
    // The whole job needs a resume at hand.
    post("/api/bridge/save-setting", json{{"key", "resume_text"}, {"value", "王五，八年 Go 后端开发。"}});
    // The order of the three requests matters to the tests: lists are newest first, so this job
    // ends up at index 2, the screened one at 1 and the P2 step at 0.
    json go = post("/api/bridge/process-job",
                   json{{"jd_text", JD_GO}, {"card_fields", {{"title", "Go 后端工程师"}, {"company", "甲科技"}, {"salary", "30-45K"}}}});
    ASSERT_EQ(go["skip"], false) << go.dump();
    json skip = post("/api/bridge/process-job",
                     json{{"jd_text", JD_SKIP}, {"card_fields", {{"title", "资深架构师"}, {"company", "乙集团"}}}});
    ASSERT_EQ(skip["skip"], true) << skip.dump();
    // "data" is a JSON text inside the JSON body, so it is dumped once by itself and again with
    // the request. It has no card fields, which is why this job is listed with an empty title.
    json step = post("/api/bridge/pipeline-step",
                     json{{"step", "jd_parse"}, {"data", json_text::dumps(json{{"jd_text", "职位：数据分析\n要求：SQL"}})}});
    ASSERT_EQ(step["summary"], "Go 后端");
  }

  // Members are destroyed in reverse order: the program stops first, then the backend it calls,
  // and last the folder it writes to goes away.
  test::TempDir dir_;
  test::FakeServer backend_;
  std::unique_ptr<test::Program> program_;
};

TEST_F(HistoryBridge, RunsFromThePageAreListedWithTheirDecisionsAndSurviveARestart) {
  run_three_jobs();
  json list = get("/api/bridge/history");
  ASSERT_EQ(list["total"], 3) << list.dump();
  const json& items = list["items"];
  // Newest first.
  EXPECT_FALSE(items[0].contains("description")) << "the list leaves the descriptions out";
  // The P2 step was sent a text but no card, so there is no title to show.
  EXPECT_EQ(items[0]["title"], "");
  EXPECT_EQ(items[1]["company"], "乙集团");
  EXPECT_EQ(items[1]["decision"], "skipped");
  EXPECT_EQ(items[1]["reason"], "经验要求过高");
  EXPECT_EQ(items[2]["company"], "甲科技");
  EXPECT_EQ(items[2]["decision"], "passed");
  EXPECT_EQ(items[2]["opener"], OPENER);
  // The match_score of 82 from the fake semantic_bridge answer, kept as the job's score.
  EXPECT_EQ(items[2]["score"], 82.0);
  EXPECT_EQ(list["counts"]["processed"], 2);  // the P2 step decides nothing
  EXPECT_EQ(list["counts"]["passed"], 1);
  // Here the backend gave its reason in words, so reason and reason_text are the same. They differ
  // for stored codes such as P2失败.
  EXPECT_EQ(list["counts"]["skipped_by_reason"], parse(R"([{"reason": "经验要求过高", "count": 1, "reason_text": "经验要求过高"}])"));

  // One job with its runs.
  const std::string key = items[2]["key"];
  // The key is one segment of the path and holds characters such as ":", so it has to be encoded.
  json one = get("/api/bridge/history/" + encoded(key));
  EXPECT_EQ(one["job"]["description"], JD_GO);
  EXPECT_EQ(one["job"]["salary"], "30-45K");
  ASSERT_EQ(one["runs"].size(), 1u);
  EXPECT_EQ(one["runs"][0]["kind"], "process_job");
  EXPECT_EQ(one["runs"][0]["result"]["opener"], OPENER);
  EXPECT_EQ(one["runs"][0]["result"]["bridge"]["match_score"], 82);
  EXPECT_EQ(one["runs"][0]["input_digest"].get<std::string>().size(), 64u);

  // The same job again is a second run of the same job, not a new job.
  post("/api/bridge/process-job",
       json{{"jd_text", JD_GO}, {"card_fields", {{"title", "Go 后端工程师"}, {"company", "甲科技"}, {"salary", "30-45K"}}}});
  // The text and the card are the same as before, so the key is too: the total stays at 3 while
  // this job's runs go from 1 to 2.
  EXPECT_EQ(get("/api/bridge/history")["total"], 3);
  EXPECT_EQ(get("/api/bridge/history/" + encoded(key))["runs"].size(), 2u);

  // Search and filters.
  EXPECT_EQ(get("/api/bridge/history?query=" + encoded("乙集团"))["total"], 1);
  // Only the Go job passed, so it is the first item of the filtered list.
  EXPECT_EQ(get("/api/bridge/history?state=passed")["items"][0]["key"], key);
  EXPECT_EQ(get("/api/bridge/history?limit=1&offset=1")["items"].size(), 1u);
  EXPECT_EQ(get("/api/bridge/history?since=2000-01-01")["total"], 3);
  // 2000 is divisible by 400, so it has a 29 February although it is a century year. The refused
  // dates in the next test include 2027-02-29, which does not exist.
  EXPECT_EQ(get("/api/bridge/history?since=2000-02-29")["total"], 3);  // a leap day
  // Twenty distinct words, two of them given twice.
  std::string words = encoded("甲科技 Go 后端工程师");
  // Three words and these seventeen make 20, the most a search may have. The query then repeats
  // 甲科技 and "go", which makes 22 words but still 20 different ones, since Go and go count as one.
  // It is therefore answered and not refused, with 0 hits because no job holds w0 to w16.
  for (int i = 0; i < 17; ++i) words += "%20w" + std::to_string(i);
  EXPECT_EQ(get("/api/bridge/history?query=" + words + encoded(" 甲科技 go"))["total"], 0);
  // The words may come in another order and another case than in the job, but the job has to hold
  // each of them.
  EXPECT_EQ(get("/api/bridge/history?query=" + encoded("甲科技 后端工程师 go"))["total"], 1);
  // since takes a plain number as well as a date. This one lies after the three jobs, so none is
  // left.
  EXPECT_EQ(get("/api/bridge/history?since=4102444800")["total"], 0);

  // After a restart everything is still there.
  program_.reset();
  start();
  json again = get("/api/bridge/history");
  EXPECT_EQ(again["total"], 3);
  EXPECT_EQ(get("/api/bridge/history/" + encoded(key))["runs"].size(), 2u);
  // Owner-only: the mode here; on Windows the access list, which the Windows
  // layer's own tests read back through Win32.
  if (!test::program_is_emulated()) {
    // Compared under the full mask, so a single bit for the group or for others fails the check,
    // not just a missing owner bit.
    EXPECT_EQ(fs::status(dir_.path() / "history.db").permissions() & fs::perms::mask,
              fs::perms::owner_read | fs::perms::owner_write);
  }
}

TEST_F(HistoryBridge, TheRoutesRefuseWhatTheyCannotUse) {
  run_three_jobs();
  // Each target breaks one rule, beside the bounds where there are some: limit is tried at 0 and
  // at 501. The strings with a NUL are built with their length (甲科技 is 9 bytes, the NUL is the
  // tenth), because a string made from a plain literal would end before it.
  const std::vector<std::pair<std::string, int>> refused = {
      {"/api/bridge/history?limit=0", 400},
      {"/api/bridge/history?limit=501", 400},
      {"/api/bridge/history?limit=ten", 400},
      {"/api/bridge/history?offset=-1", 400},
      {"/api/bridge/history?since=yesterday", 400},
      {"/api/bridge/history?since=2027-02-30", 400},  // no such day
      {"/api/bridge/history?since=2027-02-29", 400},
      {"/api/bridge/history?since=2027-04-31", 400},
      {"/api/bridge/history?since=2027-13-01", 400},
      {"/api/bridge/history?query=" + encoded(std::string("甲科技\0", 10)), 400},
      {"/api/bridge/history/export?format=csv&query=" + encoded(std::string("a\0b", 3)), 400},
      {"/api/bridge/history?state=posted", 400},
      {"/api/bridge/history/export?format=xlsx", 400},
      {"/api/bridge/history/" + encoded("card:nothing"), 404},
  };
  for (const auto& [target, status] : refused) {
    Answer a = call("GET", target);
    EXPECT_EQ(a.status, status) << target << ": " << a.body;
    // A refusal is JSON with an "error" for each of these, also where the route's normal answer
    // would be a CSV file.
    EXPECT_TRUE(a.json_body().contains("error")) << target;
  }
  // A thousand words (the search of each word took some 50 ms on 20 000 jobs).
  std::string many;
  // Builds w0%20w1 and so on up to w999: a thousand different words, so leaving out repeats cannot
  // bring the number under 20.
  for (int i = 0; i < 1000; ++i) many += (i ? "%20" : "") + std::string("w") + std::to_string(i);
  for (const std::string& target : {"/api/bridge/history?query=" + many, "/api/bridge/history/export?query=" + many}) {
    Answer a = call("GET", target);
    EXPECT_EQ(a.status, 400) << a.body;
    // The message names the limit and the number of different words found, which shows that the
    // count is taken after repeats are dropped.
    EXPECT_NE(a.body.find("一次最多搜索 20 个词，现在有 1000 个不同的词"), std::string::npos) << a.body;
  }
  EXPECT_NE(call("GET", "/api/bridge/history?since=2027-02-30").body.find("真实存在的日期"), std::string::npos);
  EXPECT_NE(call("GET", "/api/bridge/history?query=%00").body.find("空字符"), std::string::npos);

  // One key or everything, and exactly one of the two: both together, neither, a key that is not a
  // string and a body that is not an object are each refused before anything is deleted.
  for (const json& body : {json{{"key", "card:x"}, {"all", true}}, json::object(), json{{"key", 5}}, json::array()})
    EXPECT_EQ(call("POST", "/api/bridge/history/delete", body).status, 400) << body.dump();
  EXPECT_EQ(call("POST", "/api/bridge/history/delete", json{{"key", "card:nothing"}}).status, 404);

  // A request from another site gets nothing (the same rules as every route).
  httplib::Client c("127.0.0.1", program_->port());
  // The token is right in both requests below, so the 403 can only come from the Origin in the
  // first and from the Host in the second.
  c.set_default_headers({{test::TOKEN_HEADER, program_->token()}});
  auto r = c.Get("/api/bridge/history/export?format=csv", {{"Origin", "http://attacker.invalid"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  // The refusal must not carry any of the history either. 甲科技 is in it by now, from the jobs run
  // above.
  EXPECT_EQ(r->body.find("甲科技"), std::string::npos);
  r = c.Get("/api/bridge/history", {{"Host", "attacker.invalid:17890"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
}

// The statistics over loopback: what the send loop recorded, counted over the
// range asked for, under the bridge's rules; the chart library beside the page.
TEST_F(HistoryBridge, StatisticsCountTheGreetingsAndRepliesOfTheRangeAsked) {
  {
    // What the send loop and the reply desk record, written into the history
    // that the running program reads.
    history::Store store(dir_.path() / "history.db");
    // The first send goes through its states in order: begin_send opens the run, then it is
    // scored, drafted and sent. Each advance names the run by the run_id that begin_send returned.
    history::JobInfo job;
    job.site = "boss";
    job.title = "Go 后端工程师";
    job.company = "甲科技";
    auto greeted = store.begin_send(job);
    history::SendUpdate scored, drafted, why;
    scored.score = 82.0;
    store.advance(greeted.run_id, history::SCORED, scored);
    drafted.opener = OPENER;
    // The experiment and its variant are stored in the draft's result. The by_variant numbers
    // below are grouped by them.
    drafted.result = json{{"experiment", {{"experiment_id", "exp-1"}, {"variant_id", "B"}}}};
    store.advance(greeted.run_id, history::DRAFTED, drafted);
    store.advance(greeted.run_id, history::SENT);
    // Another title makes this a second job. Its send ends as UNKNOWN, so it is counted under
    // "unknown" and not among the greetings, which stay at 1.
    job.title = "数据分析师";
    auto unknown = store.begin_send(job);
    why.reason = "发送后没有看到消息";
    store.advance(unknown.run_id, history::UNKNOWN, why);
    history::ReplyEvent reply;
    reply.site = "boss";
    reply.recruiter = "王女士";
    reply.company = "甲科技";
    reply.title = "Go 后端工程师";
    reply.text = reply.newest = "您好，方便发一份简历吗？";
    // The key ties the reply to the greeting that was sent. Without that tie the reply could not
    // count as an answer to it in the rates below.
    reply.job_key = greeted.job_key;
    ASSERT_TRUE(history::record_reply(store, reply));
  }
  for (const char* range : {"", "?days=7", "?days=30", "?days=all"}) {
    SCOPED_TRACE(range);
    json s = get(std::string("/api/bridge/stats") + range);
    EXPECT_EQ(s["totals"]["greetings"], 1) << s.dump();
    EXPECT_EQ(s["totals"]["unknown"], 1);
    EXPECT_EQ(s["totals"]["replies"], 1);
    // One reply to one greeting: 1 / 1 = 1.0. The unknown send does not lower the rate.
    EXPECT_EQ(s["totals"]["reply_rate"], 1.0);
    EXPECT_EQ(s["by_site"], parse(R"([{"site": "boss", "greeted": 1, "replied": 1, "rate": 1.0}])"));
    EXPECT_EQ(s["by_variant"],
              parse(R"([{"experiment_id": "exp-1", "variant_id": "B", "edited": false, "greeted": 1, "replied": 1, "rate": 1.0}])"));
    // The score of 82 falls into the band 80-89, the fourth in the list.
    EXPECT_EQ(s["by_score"][3]["band"], "80-89");
    EXPECT_EQ(s["by_score"][3]["greeted"], 1);
    // One entry for each day of the range, days without a greeting included: 30 for days=30 and 7
    // for days=7 or no range at all. "all" gives 1, because everything here was recorded on the
    // same day.
    EXPECT_EQ(s["per_day"].size(), std::string(range) == "?days=30" ? 30u : std::string(range) == "?days=all" ? 1u : 7u);
    EXPECT_EQ(s["empty"], false);
  }
  // Zero, negative, not a number, too large and fractional: each is refused with words about the
  // range, and none falls back to the default of seven days.
  for (const char* bad : {"?days=0", "?days=-7", "?days=seven", "?days=36501", "?days=7.5", "?days=999999"}) {
    Answer a = call("GET", std::string("/api/bridge/stats") + bad);
    EXPECT_EQ(a.status, 400) << bad << ": " << a.body;
    EXPECT_NE(a.body.find("统计范围"), std::string::npos) << a.body;
  }
  // Without the token, or from another site: nothing.
  httplib::Client bare("127.0.0.1", program_->port());
  // This client has no default headers, so the first request goes out without a token. The second
  // sends the right token with a foreign Origin and must be refused all the same.
  auto r = bare.Get("/api/bridge/stats");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(r->body.find("greetings"), std::string::npos);
  r = bare.Get("/api/bridge/stats", {{test::TOKEN_HEADER, program_->token()}, {"Origin", "http://attacker.invalid"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);

  // The chart library: open like the page (a script tag sends no header),
  // served as JavaScript from the resource folder, or a Chinese 404 without it.
  r = bare.Get("/chart.umd.js");
  // The status is 404 and not 403 although no token was sent: the route is open, and just the file
  // is absent from this program's folder.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_NE(r->body.find("画统计图的程序库"), std::string::npos) << r->body;
  const fs::path library = fs::path(test::source_dir()) / "tray/charts/node_modules/chart.js/dist/chart.umd.js";
  // The checks above have already run by this point and still count, so skipping leaves out only
  // the part that needs the real file.
  if (!fs::exists(library)) GTEST_SKIP() << library << " is missing (scripts/setup installs it)";
  fs::create_directories(dir_.path() / "tray");
  // Copied in while the program runs, and the next request finds it: the file is looked for when
  // it is asked for, not once at the start.
  fs::copy_file(library, dir_.path() / "tray" / "chart.umd.js");
  r = bare.Get("/chart.umd.js");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r->body, files::read_file(library));
}

TEST_F(HistoryBridge, DeletingAsksFirstAndThenReallyDeletes) {
  run_three_jobs();
  json list = get("/api/bridge/history");
  // Index 1 is the job of 乙集团, which P1 screened out. It has a single run, hence "runs": 1 in the
  // answer to the deletion.
  const std::string key = list["items"][1]["key"];

  // Without "confirm" the route answers 200 with ok false, the number of jobs concerned and the
  // question to put to the user, and changes nothing.
  json ask = post("/api/bridge/history/delete", json{{"key", key}});
  EXPECT_EQ(ask["ok"], false);
  EXPECT_EQ(ask["jobs"], 1);
  EXPECT_NE(ask["confirm"].get<std::string>().find("乙集团 · 资深架构师"), std::string::npos) << ask.dump();
  EXPECT_EQ(get("/api/bridge/history")["total"], 3) << "nothing deleted without the confirmation";

  json done = post("/api/bridge/history/delete", json{{"key", key}, {"confirm", true}});
  EXPECT_EQ(done, parse(R"({"ok": true, "jobs": 1, "runs": 1})"));
  EXPECT_EQ(get("/api/bridge/history")["total"], 2);
  EXPECT_EQ(call("GET", "/api/bridge/history/" + encoded(key)).status, 404);

  // Two jobs are left after the first deletion, and the question counts those.
  ask = post("/api/bridge/history/delete", json{{"all", true}});
  EXPECT_EQ(ask["jobs"], 2);
  EXPECT_NE(ask["confirm"].get<std::string>().find("删除全部投递记录"), std::string::npos);
  EXPECT_EQ(post("/api/bridge/history/delete", json{{"all", true}, {"confirm", true}})["ok"], true);
  EXPECT_EQ(get("/api/bridge/history")["total"], 0);
  // Nothing of the jobs is left in the files.
  for (const char* f : {"history.db", "history.db-wal"}) {
    // The -wal file exists only while SQLite keeps one. Where it does, it is searched too, since
    // deleted text could remain there after it is gone from the main file.
    if (!fs::exists(dir_.path() / f)) continue;
    const std::string bytes = files::read_file(dir_.path() / f);
    // Company names, the opener and a word of the description: texts from different columns,
    // looked for as raw UTF-8 bytes.
    for (const char* text : {"甲科技", "乙集团", OPENER, "PostgreSQL"})
      EXPECT_EQ(bytes.find(text), std::string::npos) << f << " still holds " << text;
  }
  EXPECT_NE(program_->output().find("[History] 已删除全部投递记录（2 个职位）"), std::string::npos) << program_->output();
}

TEST_F(HistoryBridge, TheCsvExportOpensWithItsChineseTextIntact) {
  if (auto why = test::python_missing()) GTEST_SKIP() << *why;
  run_three_jobs();
  // A description with a comma, quotes, a line break and a leading "=".
  post("/api/bridge/process-job",
       json{{"jd_text", "=HYPERLINK(\"http://x.invalid\")\n职位：测试，\"自动化\""},
            {"card_fields", {{"title", "测试工程师"}, {"company", "丙公司"}}}});

  Answer a = call("GET", "/api/bridge/history/export?format=csv");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.content_type, "text/csv; charset=utf-8");
  EXPECT_NE(a.disposition.find("attachment; filename=\"tarvelo-history-"), std::string::npos) << a.disposition;
  EXPECT_NE(a.disposition.find(".csv\""), std::string::npos);
  ASSERT_EQ(a.body.compare(0, 3, "\xEF\xBB\xBF"), 0) << "a UTF-8 BOM first";

  // Reads the file twice: as bytes to see the BOM, and through csv as a user's tool would.
  // newline='' leaves line breaks inside quoted fields to the csv module, and utf-8-sig drops the
  // BOM, which would otherwise stick to the first column's name.
  const char* script = R"PY(
import csv, json, sys
raw = open(sys.argv[1], 'rb').read()
with open(sys.argv[1], newline='', encoding='utf-8-sig') as f:
    rows = list(csv.DictReader(f))
json.dump({'bom': raw[:3].hex(), 'crlf': raw.count(b'\r\n'), 'fields': list(rows[0].keys()), 'rows': rows},
          open(sys.argv[2], 'w', encoding='utf-8'), ensure_ascii=False)
)PY";
  // run_python hands the CSV to the script as the file argv[1] and returns the JSON that the
  // script writes to argv[2].
  json out = test::run_python(script, a.body);
  EXPECT_EQ(out["bom"], "efbbbf");
  EXPECT_EQ(out["fields"][0], "最后处理时间");
  EXPECT_EQ(out["fields"][2], "公司");
  ASSERT_EQ(out["rows"].size(), 4u) << out.dump();
  // Newest first again: the formula job at 0, the P2 step at 1, 乙集团 at 2 and 甲科技 at 3.
  const json& rows = out["rows"];
  EXPECT_EQ(rows[0]["公司"], "丙公司");
  // The apostrophe in front keeps a spreadsheet from running the cell as a formula. The quotes and
  // the line break come back as they were sent.
  EXPECT_EQ(rows[0]["职位描述"], "'=HYPERLINK(\"http://x.invalid\")\n职位：测试，\"自动化\"")
      << "a formula is written as text";
  EXPECT_EQ(rows[2]["公司"], "乙集团");
  EXPECT_EQ(rows[2]["结果"], "跳过");
  EXPECT_EQ(rows[2]["原因"], "经验要求过高");
  EXPECT_EQ(rows[3]["公司"], "甲科技");
  EXPECT_EQ(rows[3]["职位"], "Go 后端工程师");
  EXPECT_EQ(rows[3]["薪资"], "30-45K");
  // Written without decimals, while the list's JSON gives the same score as 82.0.
  EXPECT_EQ(rows[3]["匹配度"], "82");
  EXPECT_EQ(rows[3]["结果"], "通过");
  EXPECT_EQ(rows[3]["开场白"], OPENER);
  EXPECT_EQ(rows[3]["职位描述"], JD_GO);

  // The JSON export holds every run.
  Answer j = call("GET", "/api/bridge/history/export?format=json&query=" + encoded("甲科技"));
  ASSERT_EQ(j.status, 200);
  EXPECT_EQ(j.content_type, "application/json");
  json doc = j.json_body();
  EXPECT_EQ(doc["schema_version"], history::SCHEMA_VERSION);  // the history database's version
  ASSERT_EQ(doc["jobs"].size(), 1u);
  EXPECT_EQ(doc["jobs"][0]["runs"][0]["result"]["opener"], OPENER);
}

TEST_F(HistoryBridge, AReadingOfTheScreenWithoutADesktopRecordsNothing) {
  // The route answers with status 200 and ok false, so post() accepts it. What matters is that a
  // reading that found nothing leaves no empty job in the history.
  json r = post("/api/bridge/read-job", json::object());
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(get("/api/bridge/history")["total"], 0);
}

// A search whose client closed its connection stops instead of running on.
TEST(HistoryBridgeSearch, ASearchWhoseClientLeftStops) {
  test::TempDir dir;
  // A Store is opened and closed on this path first, so that the tables exist before the rows are
  // inserted directly.
  const fs::path db = dir.path() / "history.db";
  { history::Store schema(db); }
  {
    // Jobs whose long texts all hold every word, at their ends: each word is
    // looked for through each whole text.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(db.string().c_str(), &raw), SQLITE_OK);
    // One transaction around the 400 inserts, so that SQLite commits to disk once and not for each
    // row.
    sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(raw, "INSERT INTO jobs (key, title, description, first_seen, last_seen) VALUES (?1, '工程师', ?2, 1, 1)",
                       -1, &st, nullptr);
    // The twenty characters at the end are the twenty words of the search, as many as one search
    // may have. Each text is 20,060 bytes, so 400 jobs make about 8 MB, and looking for 20 words
    // goes through some 160 MB: long enough for the client to be gone before the search is done.
    const std::string text = std::string(20000, 'x') + "甲乙丙丁戊己庚辛壬癸子丑寅卯辰巳午未申酉";
    for (int i = 0; i < 400; ++i) {
      const std::string key = "url:jobs.invalid/" + std::to_string(i);
      // The key dies at the end of each round, so SQLite has to copy it. The text outlives the
      // loop, so it is bound without a copy.
      sqlite3_bind_text(st, 1, key.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 2, text.c_str(), -1, SQLITE_STATIC);
      ASSERT_EQ(sqlite3_step(st), SQLITE_DONE) << sqlite3_errmsg(raw);
      // A statement that has run to its end is reset before it gets new values and runs again.
      sqlite3_reset(st);
    }
    // Finalized before the close below: sqlite3_close refuses to close a connection that still has
    // open statements.
    sqlite3_finalize(st);
    ASSERT_EQ(sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);
  }
  test::ProgramOptions o;
  o.app_dir = dir.str();
  test::Program program(o);
  ASSERT_TRUE(program.wait_ready(60)) << program.output();

  std::string words;
  for (const char* w : {"甲", "乙", "丙", "丁", "戊", "己", "庚", "辛", "壬", "癸", "子", "丑", "寅", "卯", "辰", "巳",
                        "午", "未", "申", "酉"})
    words += (words.empty() ? "" : "%20") + url_encoded(w);
  // Written by hand and sent over a plain socket, because an HTTP client would wait for the
  // answer, and this test needs one that leaves without it.
  const std::string request = "GET /api/bridge/history?query=" + words + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                              std::to_string(program.port()) + "\r\n" + test::TOKEN_HEADER + ": " + program.token() +
                              "\r\n\r\n";
  // The request whole, then the connection closed at once.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(program.port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The whole request has to be handed over before the close, or the program would see a broken
  // request and never start the search. MSG_NOSIGNAL turns a lost connection into an error here
  // instead of a signal that ends the test.
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  ::close(fd);

  // Nobody is left to receive an answer, so the program's log line is how the test learns that the
  // search stopped.
  const std::string stopped = "[History] 搜索已停止：页面不再等待结果";
  // Looks at the output every 20 ms and goes on as soon as the line is there. The 30 seconds are
  // spent only when it does not come.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (program.output().find(stopped) == std::string::npos && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_NE(program.output().find(stopped), std::string::npos) << program.output();

  // The same search from a client that waits is answered in full.
  httplib::Client c("127.0.0.1", program.port());
  c.set_default_headers({{test::TOKEN_HEADER, program.token()}});
  c.set_read_timeout(60);
  // limit=1 keeps the answer small, while total still counts all 400 hits, so the search has to
  // run to its end.
  auto r = c.Get(("/api/bridge/history?limit=1&query=" + words).c_str());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(parse(r->body)["total"], 400) << r->body;
}

// A step that fails fails the job: the answer is a failure in words with its
// technical detail, never a skip, and so is the record; a failed rerun of a
// job that passed leaves the job passed, while each run keeps its own.
TEST_F(HistoryBridge, AFailedStepIsAFailureNeverASkipAndNeverUndoesAPass) {
  post("/api/bridge/save-setting", json{{"key", "resume_text"}, {"value", "王五，八年 Go 后端开发。"}});
  // The same text and card for each round below, so the four runs gather under one key.
  const json job = {{"jd_text", JD_GO}, {"card_fields", {{"title", "Go 后端工程师"}, {"company", "甲科技"}}}};
  const Reply parse_ok = Reply::json(R"({"summary": "Go 后端", "core_skills": [{"name": "Go"}]})");
  // One round: P2's answer, then what the job's answer and its record must show. An empty error
  // marks the round that passes, and an empty detail means that the detail is not checked.
  struct Run {
    const char* what;
    Reply parse;  // P2's answer
    const char* decision;
    const char* error;  // the start of the failure's words, or "" for a go
    const char* detail;
  };
  // The order is the point: a failure before the pass, then two after it, so the job is seen both
  // rising to passed and staying there. The last one comes with status 200, so the failure has to
  // be found in the body.
  const std::vector<Run> runs = {
      {"refused", Reply::json(R"({"error": {"message": "invalid token"}})", 401), "failed",
       "解析职位描述失败：Tarvelo 后端拒绝了这次请求（HTTP 401）", "HTTP 401"},
      {"passes", parse_ok, "passed", "", ""},
      {"too many requests", Reply::json(R"({"error": "rate limited"})", 429), "failed",
       "解析职位描述失败：Tarvelo 后端提示请求太频繁", "HTTP 429"},
      {"a page instead of JSON", Reply::text("<html>bad gateway</html>", 200), "failed",
       "解析职位描述失败：Tarvelo 后端的回答不是 JSON", ""},
  };
  std::string key;
  for (const auto& r : runs) {
    SCOPED_TRACE(r.what);
    backend_.on("POST", "/v1/jd_parse", r.parse);
    const json a = post("/api/bridge/process-job", job);
    // A failure may leave "skip" out or set it to false. Only true would be wrong, as the page
    // would then show a job that was turned down.
    EXPECT_FALSE(a.contains("skip") && a["skip"] == true) << a.dump();
    ASSERT_TRUE(a.contains("history")) << a.dump();
    key = a["history"]["job_key"];
    if (*r.error) {
      // rfind with position 0 compares only at the start, so this asks whether the error begins
      // with these words. What follows them is left open.
      EXPECT_EQ(a["error"].get<std::string>().rfind(r.error, 0), 0u) << a.dump();
      EXPECT_EQ(a["step"], "P2");
      if (*r.detail) {
        EXPECT_NE(a["detail"].get<std::string>().find(r.detail), std::string::npos) << a.dump();
      }
    } else {
      EXPECT_EQ(a["skip"], false) << a.dump();
    }
    json one = get("/api/bridge/history/" + encoded(key));
    // Runs are newest first, so index 0 is the run this round has just made, and its id must be
    // the one the answer named.
    EXPECT_EQ(one["runs"][0]["id"], a["history"]["run_id"]);
    EXPECT_EQ(one["runs"][0]["decision"], r.decision);
    if (*r.error) {
      EXPECT_EQ(one["runs"][0]["reason"], a["error"]);
    }
  }
  json list = get("/api/bridge/history");
  ASSERT_EQ(list["total"], 1) << list.dump();
  // The last two runs failed, yet the job still shows the decision, the empty reason and the
  // opener of its one pass.
  EXPECT_EQ(list["items"][0]["decision"], "passed") << "the job keeps its best decision";
  EXPECT_EQ(list["items"][0]["reason"], "");
  EXPECT_EQ(list["items"][0]["opener"], OPENER);
  EXPECT_EQ(list["counts"]["skipped"], 0);
  json one = get("/api/bridge/history/" + encoded(key));
  std::vector<std::string> decisions;
  for (const auto& run : one["runs"]) decisions.push_back(run["decision"]);
  // The four rounds in reverse, since the newest run comes first.
  EXPECT_EQ(decisions, (std::vector<std::string>{"failed", "failed", "passed", "failed"}));

  // A job that never passed is failed, found as such, with its reason.
  backend_.on("POST", "/v1/jd_parse", Reply::json(R"({"error": "rate limited"})", 429));
  // Another company and text make a new job with no pass to fall back on. Its title and company
  // avoid 架构师, but its text JD_SKIP holds it.
  post("/api/bridge/process-job", json{{"jd_text", JD_SKIP}, {"card_fields", {{"title", "后端"}, {"company", "丁公司"}}}});
  json failed = get("/api/bridge/history?state=failed");
  ASSERT_EQ(failed["total"], 1) << failed.dump();
  EXPECT_EQ(failed["items"][0]["company"], "丁公司");
  EXPECT_EQ(failed["items"][0]["reason"].get<std::string>().rfind("解析职位描述失败：", 0), 0u) << failed.dump();
  EXPECT_EQ(get("/api/bridge/history?state=skipped")["total"], 0);
  EXPECT_EQ(failed["counts"]["failed"], 1);
}

// Each opener that "换一个" writes is kept with the job it was written for:
// in its runs, found by the search, in both exports.
TEST_F(HistoryBridge, EveryOpenerFromAnotherTryIsKeptFoundAndExported) {
  post("/api/bridge/save-setting", json{{"key", "resume_text"}, {"value", "王五，八年 Go 后端开发。"}});
  const json go = post("/api/bridge/process-job",
                       json{{"jd_text", JD_GO}, {"card_fields", {{"title", "Go 后端工程师"}, {"company", "甲科技"}}}});
  ASSERT_EQ(go["skip"], false) << go.dump();
  const std::string key = go["history"]["job_key"];
  const std::vector<std::string> tries = {"您好，我写过支付清结算系统，想聊聊这个岗位。", "您好，我带过五人的微服务团队，期待交流。"};
  // Queued answers are used up one by one, so the first try gets the first opener and the second
  // try the next.
  for (const auto& t : tries) backend_.enqueue("POST", "/v1/generate_opener", Reply::json(json_text::dumps(json{{"opener", t}})));
  // One failed check is queued, and the first try uses it up. The second try gets the passing
  // answer from SetUp again, hence one run "failed" and one "passed" below.
  backend_.enqueue("POST", "/v1/harness_check", Reply::json(R"({"passed": false, "issues": ["太客套"]})"));
  for (const auto& t : tries) {
    const json a = post("/api/bridge/process-job/regenerate",
                        json{{"material", go["bridge"]}, {"instruction", "具体一些"}, {"job_key", key}, {"run_id", go["history"]["run_id"]}});
    // The opener is handed back even when its check did not pass, as in the first try.
    EXPECT_EQ(a["opener"], t) << a.dump();
  }
  // Without a job to keep it with, an opener is only answered.
  backend_.enqueue("POST", "/v1/generate_opener", Reply::json(R"({"opener": "您好，这一条不属于任何职位。"})"));
  // No job_key and no run_id are sent here, so there is nothing to file the opener under. The
  // search for its words further down finds 0 jobs.
  EXPECT_EQ(post("/api/bridge/process-job/regenerate", json{{"material", go["bridge"]}})["opener"], "您好，这一条不属于任何职位。");

  json one = get("/api/bridge/history/" + encoded(key));
  // The first run and the two tries. The opener without a job has added none.
  ASSERT_EQ(one["runs"].size(), 3u) << one.dump();
  for (std::size_t i = 0; i < tries.size(); ++i) {
    // With two tries the index is 1 - i: the first try is at 1, the second at 0, and the
    // process-job run they came from is at 2.
    const json& run = one["runs"][tries.size() - 1 - i];  // newest first
    EXPECT_EQ(run["kind"], "regenerate_opener");
    EXPECT_EQ(run["opener"], tries[i]);
    // Each try points back to the run whose material it was written from.
    EXPECT_EQ(run["result"]["of_run"], go["history"]["run_id"]);
  }
  EXPECT_EQ(one["runs"][1]["decision"], "failed") << "its check did not pass";
  EXPECT_EQ(one["runs"][0]["decision"], "passed");
  EXPECT_EQ(one["job"]["opener"], tries[1]) << "the newest opener is the job's";
  EXPECT_EQ(one["job"]["decision"], "passed");
  for (const char* word : {"支付清结算", "五人的微服务团队"})
    EXPECT_EQ(get("/api/bridge/history?query=" + encoded(word))["total"], 1) << word;
  EXPECT_EQ(get("/api/bridge/history?query=" + encoded("不属于任何职位"))["total"], 0);

  // The CSV is checked for the job's newest opener, the JSON, which holds the runs, for both.
  const std::string csv = call("GET", "/api/bridge/history/export?format=csv").body;
  EXPECT_NE(csv.find(tries[1]), std::string::npos) << csv;
  const std::string doc = call("GET", "/api/bridge/history/export?format=json").body;
  for (const auto& t : tries) EXPECT_NE(doc.find(t), std::string::npos) << t;
}

// Reasons that older versions stored as codes are shown in words beside the
// stored text, which stays as it was; the CSV has the words.
TEST_F(HistoryBridge, CodesThatOlderVersionsStoredAreAnsweredInWords) {
  if (auto why = test::python_missing()) GTEST_SKIP() << *why;
  run_three_jobs();
  program_.reset();
  // Puts the old codes in place with plain SQL while the program is stopped. run_python passes its
  // text as a file, so the script reads the database's path out of argv[1] and does not open that
  // file as the database.
  const char* script = R"PY(
import json, sqlite3, sys
db = sqlite3.connect(open(sys.argv[1], encoding='utf-8').read())
db.execute("UPDATE jobs SET decision = 'skipped', reason = 'P2失败' WHERE company = '甲科技'")
db.execute("UPDATE runs SET decision = 'skipped', reason = 'P5连续3次不过' WHERE kind = 'process_job'")
db.commit()
json.dump({'ok': True}, open(sys.argv[2], 'w'))
)PY";
  ASSERT_EQ(test::run_python(script, files::path_to_utf8(dir_.path() / "history.db"))["ok"], true);
  start();
  json list = get("/api/bridge/history?query=" + encoded("甲科技"));
  ASSERT_EQ(list["total"], 1) << list.dump();
  // The stored code comes back unchanged in reason, and the words for it stand beside it in
  // reason_text.
  EXPECT_EQ(list["items"][0]["reason"], "P2失败");
  EXPECT_EQ(list["items"][0]["reason_text"], "解析职位描述失败");
  json one = get("/api/bridge/history/" + encoded(list["items"][0]["key"]));
  EXPECT_EQ(one["job"]["reason_text"], "解析职位描述失败");
  // The run was given another code than the job, so its words differ too: each is translated from
  // its own stored reason.
  EXPECT_EQ(one["runs"][0]["reason_text"], "开场白连续三次没有通过检查");
  const json counts = get("/api/bridge/history")["counts"];
  bool listed = false;
  // Looks through all the reasons, because the job of 乙集团 is counted among the skipped as well and
  // the order is not what is tested.
  for (const auto& r : counts["skipped_by_reason"]) listed = listed || r["reason_text"] == "解析职位描述失败";
  EXPECT_TRUE(listed) << counts.dump();
  const std::string csv = call("GET", "/api/bridge/history/export?format=csv").body;
  // The quotes are part of the search: the words have to fill a CSV field by themselves.
  EXPECT_NE(csv.find("\"解析职位描述失败\""), std::string::npos);
  EXPECT_EQ(csv.find("P2失败"), std::string::npos);

  // What is recorded now is in words already: a P1 step that screens a card
  // out without a reason of its own.
  backend_.set_handler([](const test::RecordedRequest&) { return Reply::json(R"({"level": "LOW"})"); });
  post("/api/bridge/pipeline-step", json{{"step", "flash_screen"},
                                         {"data", json_text::dumps(json{{"card_fields", {{"title", "运维"}, {"company", "戊公司"}}}})}});
  json p1 = get("/api/bridge/history?query=" + encoded("戊公司"));
  ASSERT_EQ(p1["total"], 1) << p1.dump();
  EXPECT_EQ(p1["items"][0]["reason"], "快速筛选认为这个职位不合适");
}

TEST(HistoryBridgeStart, ADamagedHistoryNeverStopsTheProgram) {
  test::TempDir dir;
  // Longer than a database header and not starting like one, so SQLite cannot take the file for a
  // database.
  const std::string garbage = "这不是数据库" + std::string(8192, '\x07');
  files::write_file_atomic(dir.path() / "history.db", garbage);
  test::FakeServer backend;
  backend.on("GET", "/v1/experiments/active", Reply::json(R"({"experiments": []})"));
  backend.set_handler([](const test::RecordedRequest&) { return Reply::json(R"({"level": "HIGH"})"); });
  test::ProgramOptions o;
  o.app_dir = dir.str();
  o.env["TARVELO_API"] = backend.base_url();
  test::write_config(dir.str(), json::object({{"provider", "custom"}}));  // the backend chosen
  // The damaged file is in place before the program starts. That wait_ready succeeds is already
  // half of the test.
  test::Program program(o);
  ASSERT_TRUE(program.wait_ready(60)) << program.output();

  // The name ends in a part that is not known beforehand, so the folder is searched by prefix. The
  // -wal and -shm files may be set aside under similar names and are passed over.
  std::string aside;
  for (const auto& e : fs::directory_iterator(dir.path()))
    if (e.path().filename().string().rfind("history.db.damaged-", 0) == 0 &&
        e.path().filename().string().find("-wal") == std::string::npos &&
        e.path().filename().string().find("-shm") == std::string::npos)
      aside = e.path().filename().string();
  ASSERT_FALSE(aside.empty());
  // Compared inside EXPECT_TRUE, so a mismatch does not print eight thousand control characters.
  EXPECT_TRUE(files::read_file(dir.path() / aside) == garbage) << "kept as it was";
  EXPECT_NE(program.output().find("原文件已另存为 " + aside), std::string::npos) << program.output();

  // The fresh history records.
  httplib::Client c("127.0.0.1", program.port());
  c.set_default_headers({{test::TOKEN_HEADER, program.token()}});
  c.set_read_timeout(60);
  // A single P1 step is enough to show that the new history can be written. Unlike a P2 step it
  // decides something: the backend's HIGH makes the job "passed".
  auto r = c.Post("/api/bridge/pipeline-step",
                  json_text::dumps(json{{"step", "flash_screen"},
                                        {"data", json_text::dumps(json{{"card_fields", {{"title", "后端"}, {"company", "丁"}}}})}}),
                  "application/json");
  ASSERT_TRUE(r);
  auto l = c.Get("/api/bridge/history");
  ASSERT_TRUE(l);
  json list = parse(l->body);
  EXPECT_EQ(list["total"], 1) << l->body;
  EXPECT_EQ(list["items"][0]["decision"], "passed");
  EXPECT_EQ(list["items"][0]["company"], "丁");
}

}  // namespace
}  // namespace tarvelo
