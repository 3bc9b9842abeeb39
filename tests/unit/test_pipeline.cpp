// The step dispatcher, the provider client, the breaker and the whole job,
// against a fake backend and a fake chat provider on loopback.
#include <gtest/gtest.h>
#include <time.h>

#include <functional>
#include <map>
#include <thread>
#include <string>
#include <vector>

#include "core/failure_text.h"
#include "core/pipeline.h"
#include "core/prompts_v2.h"
#include "lib/clock.h"
#include "lib/files.h"
#include "lib/http_client.h"
#include "lib/json_text.h"
#include "tests/support/fake_backend.h"
#include "tests/support/fake_server.h"
#include "tests/support/pipeline_fakes.h"
#include "tests/support/program.h"

namespace tarvelo {
namespace {

using test::FakeServer;
using test::Reply;
namespace pl = pipeline;
namespace pv = prompts_v2;

// Gives s as a JSON string literal, quotes and escapes included, in the form json_text::dumps
// writes. Expected request bodies are glued together around it and then compared byte by byte, so
// a long prompt full of line breaks needs no escaping by hand.
std::string quoted(const std::string& s) { return json_text::dumps(json(s)); }
// A provider without a default model: the answer names the field to fill.
const char* const MODEL_MISSING = "模型名称未设置：请在“设置”的“模型名称”一栏填写要用的模型（例如本地的 qwen2.5:7b）";
json parse(const std::string& s) { return json_text::parse(s); }

// The breaker's count and pause end belong to the whole process, not to a fixture object, so they
// are cleared on both sides of each test; a count left at 2 would let the next test's first
// failure start a pause. The base fixture supplies backend_, env_ and dir_, and this one adds a
// second server for the provider and a clock that stands still.
class Pipeline : public test::BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    pl::breaker_reset();
  }
  void TearDown() override { pl::breaker_reset(); }

  // Replaces config.json in the test's folder; the next pipeline call reads it, with no reload
  // needed. An empty model or base is written as such, so that the code's own fallback to
  // PROVIDER_CONFIGS, or its error for a missing setting, comes into play.
  void use_provider(const std::string& provider, const std::string& key,
                    const std::string& model = "", const std::string& base = "") {
    test::write_config(dir_.str(), test::provider_config(provider, key, model, base));
  }
  // A provider configured on the fake provider server.
  void use_fake_provider(const std::string& model = "m-1") {
    // The provider's name decides the road and the default model, while the address keeps the
    // traffic on loopback. The client appends "/chat/completions" to the base, so scripted answers
    // belong at /v1/chat/completions. Clear http is accepted here only because the host is this
    // machine.
    use_provider("deepseek", "sk-test", model, provider_.base_url() + "/v1");
  }

  // Kept apart from backend_ so that a test can tell the two roads by which server received the
  // request, and can prove that nothing was sent by finding both request lists empty.
  FakeServer provider_;
  // Time moves only when a test calls set or advance, which is what lets pause ends be compared
  // for exact equality instead of within a tolerance.
  clock::ManualClock clock_{1'700'000'000.0};
  // Must be declared after clock_: its initialiser calls clock_.install(), and members are
  // destroyed in reverse order, so this handle goes before the clock it refers to.
  clock::ScopedClock clock_installed_{clock_.install()};
};

// ------------------------------------------------------------ backend bodies

struct BodyCase {
  // Serves twice: "/v1/" + step is the path expected at the backend, and the same word is the key
  // of the prompt in PROMPTS_V2.
  const char* step;
  std::function<json()> call;
  // Written without the closing brace, since the test appends the system_prompt member and the
  // brace itself. For harness_check the prefix {"opener": "…" grows into {"opener": "…",
  // "system_prompt": "…"}.
  std::string payload_prefix;  // the payload's members before system_prompt
};

// Bodies are compared as text, not as parsed JSON, so member order, the space after each comma and
// colon, and unescaped Chinese are all part of what is fixed here. A change in any of them fails
// the test even when the JSON means the same.
TEST_F(Pipeline, BackendBodiesHoldThePayloadInOrderThenTheSystemPrompt) {
  // The echoed path shows that the answer belongs to the right endpoint, and the Chinese key shows
  // that a non-ASCII answer survives parsing and writing again.
  backend_.set_handler([](const test::RecordedRequest& r) {
    return Reply::json("{\"echo\": " + quoted(r.path) + ", \"中\": [1]}");
  });
  const json card = parse(R"({"title": "后端工程师", "salary": "25K-50K"})");
  const json parsed = parse(R"({"core_skills": [{"name": "Go", "weight": 9}]})");
  // Two rules are spelled out case by case. An experiment or variant id that is null is left out
  // of the body, while 7 stays a number and is not turned into text. A context that is missing,
  // null, {}, [], "", 0 or false is sent as {}, so the backend finds an object there in each of
  // these cases; a filled object goes through unchanged.
  const std::vector<BodyCase> cases = {
      {"flash_screen", [&] { return pl::flash_screen(card); },
       R"({"fields": {"title": "后端工程师", "salary": "25K-50K"})"},
      {"jd_parse", [] { return pl::jd_parse("招聘：Go开发\n要求3年"); },
       R"({"jd": "招聘：Go开发\n要求3年")"},
      {"semantic_bridge", [&] { return pl::semantic_bridge(parsed, "我的简历"); },
       R"({"jd": {"core_skills": [{"name": "Go", "weight": 9}]}, "resume": "我的简历")"},
      {"generate_opener", [&] { return pl::generate_opener(card, "简历"); },
       R"({"material": {"title": "后端工程师", "salary": "25K-50K"}, "resume": "简历")"},
      {"generate_opener", [] { return pl::generate_opener(json::object(), "r", json("exp-1"), json(7)); },
       R"({"material": {}, "resume": "r", "experiment_id": "exp-1", "variant_id": 7)"},
      {"generate_opener", [] { return pl::generate_opener(json::object(), "r", json(nullptr), json(nullptr)); },
       R"({"material": {}, "resume": "r")"},
      {"harness_check", [] { return pl::harness_check("您好，我做了5年Go"); },
       R"({"opener": "您好，我做了5年Go")"},
      {"check_reply", [] { return pl::check_reply("方便聊聊吗"); },
       R"({"reply": "方便聊聊吗", "context": {})"},
      {"check_reply", [] { return pl::check_reply("好的", json(nullptr)); },
       R"({"reply": "好的", "context": {})"},
      {"check_reply", [] { return pl::check_reply("好的", json::object()); },
       R"({"reply": "好的", "context": {})"},
      {"check_reply", [] { return pl::check_reply("好的", json::array()); },
       R"({"reply": "好的", "context": {})"},
      {"check_reply", [] { return pl::check_reply("好的", json("")); },
       R"({"reply": "好的", "context": {})"},
      {"check_reply", [] { return pl::check_reply("好的", json(0)); },
       R"({"reply": "好的", "context": {})"},
      {"check_reply", [] { return pl::check_reply("好的", json(false)); },
       R"({"reply": "好的", "context": {})"},
      {"check_reply", [] { return pl::check_reply("好的", parse(R"({"history": ["你好"]})")); },
       R"({"reply": "好的", "context": {"history": ["你好"]})"},
      {"generate_resume", [] { return pl::generate_resume("目标职位", "原始简历"); },
       R"({"jd": "目标职位", "resume": "原始简历")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload_prefix);
    // Without this the size check below would count the requests of earlier rows as well.
    backend_.clear_requests();
    json result = c.call();
    // The answer comes back unchanged.
    EXPECT_EQ(json_text::dumps(result),
              "{\"echo\": " + quoted(std::string("/v1/") + c.step) + ", \"中\": [1]}");
    auto reqs = backend_.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, std::string("/v1/") + c.step);
    EXPECT_EQ(reqs[0].body, c.payload_prefix + ", \"system_prompt\": " +
                                quoted(pv::PROMPTS_V2.at(c.step)) + "}");
    // The list is complete and in order, so an extra header, such as one naming the client, would
    // fail the comparison. Content-Length is taken from the size of the body in bytes, not
    // characters: each Chinese character counts as three.
    std::vector<std::pair<std::string, std::string>> expected_headers = {
        {"Host", "127.0.0.1:" + std::to_string(backend_.port())},
        {"Content-Type", "application/json"},
        {"Content-Length", std::to_string(reqs[0].body.size())}};
    EXPECT_EQ(reqs[0].headers, expected_headers);
  }
  EXPECT_EQ(pl::breaker_state().failures, 0);
}

// The prompt is added by looking up the step's name, and other_step has none. The second call does
// name a step with a prompt, but its last argument is 1, so the payload goes out exactly as given.
TEST_F(Pipeline, OtherEndpointsAndOldPromptVersionsCarryNoSystemPrompt) {
  backend_.set_handler([](const test::RecordedRequest&) { return Reply::json("{}"); });
  pl::_call_api("/v1/other_step", parse(R"({"a": "甲"})"));
  pl::_call_api("/v1/jd_parse", parse(R"({"jd": "x"})"), 60, 1);
  auto reqs = backend_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].body, R"({"a": "甲"})");
  EXPECT_EQ(reqs[1].body, R"({"jd": "x"})");
}

TEST_F(Pipeline, ApiBaseIsJoinedWithoutTouchingSlashes) {
  backend_.set_handler([](const test::RecordedRequest&) { return Reply::json("{\"ok\": 1}"); });
  env_.set("TARVELO_API", backend_.base_url() + "/");
  // The environment value is kept after its first reading, so without a reload the request would
  // still go to the address without the slash.
  pl::reload_api_base();
  EXPECT_EQ(pl::jd_parse("x"), parse(R"({"ok": 1})"));
  auto reqs = backend_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "//v1/jd_parse");
}

// The change of the variable in the middle of this test must go unseen until reload_api_base().
// Any test that points TARVELO_API at a server of its own therefore has to reload right after
// setting it, or it talks to the previous address.
TEST_F(Pipeline, ApiBaseIsReadOnceAndDefaultsToTheBuiltInAddress) {
  env_.set("TARVELO_API", std::nullopt);
  pl::reload_api_base();
  EXPECT_EQ(pl::API_BASE(), pl::DEFAULT_API_BASE);
  env_.set("TARVELO_API", "http://elsewhere.example");
  EXPECT_EQ(pl::API_BASE(), pl::DEFAULT_API_BASE);  // kept until reloaded
  pl::reload_api_base();
  EXPECT_EQ(pl::API_BASE(), "http://elsewhere.example");
}

// An address without a scheme is a mistake in the settings, not a failing service, so it surfaces
// as an exception instead of an {"error": …} answer. Both roads are tried, first through the
// environment and then through config.json.
TEST_F(Pipeline, AnAddressThatCannotBecomeARequestIsRaisedAndNotCounted) {
  env_.set("TARVELO_API", "127.0.0.1:" + std::to_string(backend_.port()));
  pl::reload_api_base();
  // Starts one short of the limit of three: a failure counted by mistake would show at once as 3
  // and would also start a pause.
  pl::breaker_set(2, 0);
  EXPECT_THROW(pl::jd_parse("x"), http::BadRequest);
  use_provider("deepseek", "sk", "m", "api.example.com/v1");
  EXPECT_THROW(pl::jd_parse("x"), http::BadRequest);
  EXPECT_EQ(pl::breaker_state().failures, 2);
  EXPECT_TRUE(backend_.requests().empty());
}

// ------------------------------------------------------------ the breaker

enum class Road { backend, direct };

// One way for a request to go wrong, and what it does to the breaker. When neither counted nor
// resets is set the count stays where it was; the two are never both set in the table below.
struct FailureKind {
  const char* what;
  // Installs the bad answer on the given server for a POST to path. The path is passed in because
  // the same table serves both roads, whose endpoints differ.
  std::function<void(FakeServer&, const std::string& path)> script;
  // Aims the road at a port where nothing listens instead of at the server, so script has nothing
  // to do in that row.
  bool refused;
  bool counted;
  bool resets;  // a JSON answer: the count goes to 0
};

// The dividing line is whether the service was reached and gave an acceptable status. A refused
// connection and the statuses 300, 500 and 503 count. A late answer, a dropped connection or an
// unreadable body does not count, yet does not clear earlier failures either. A body that is
// proper JSON clears them, even if it reports an error.
const std::vector<FailureKind>& failure_kinds() {
  static const std::vector<FailureKind> kinds = {
      {"refused", [](FakeServer&, const std::string&) {}, true, true, false},
      {"500", [](FakeServer& s, const std::string& p) { s.on("POST", p, Reply::json("{\"error\": \"x\"}", 500)); },
       false, true, false},
      {"503 text", [](FakeServer& s, const std::string& p) { s.on("POST", p, Reply::text("busy", 503)); }, false,
       true, false},
      {"300 not followed",
       [](FakeServer& s, const std::string& p) { s.on("POST", p, Reply::json("{}", 300)); }, false, true, false},
      {"late answer",
       [](FakeServer& s, const std::string& p) {
         // Eight seconds lies well beyond both scaled limits of the test that uses this table, 1.2
         // s and 2.4 s, so the client gives up first on either road.
         Reply r = Reply::json("{}");
         r.delay_seconds = 8;
         s.on("POST", p, r);
       },
       false, false, false},
      {"closed without answer",
       [](FakeServer& s, const std::string& p) {
         // The connection is accepted and then closed, so unlike the refused row the request did
         // reach a server; that is why the count stays.
         Reply r;
         r.close_without_answer = true;
         s.on("POST", p, r);
       },
       false, false, false},
      {"not JSON", [](FakeServer& s, const std::string& p) { s.on("POST", p, Reply::text("<html>")); }, false,
       false, false},
      {"not UTF-8", [](FakeServer& s, const std::string& p) { s.on("POST", p, Reply::json("\"\xff\xfe\"")); },
       false, false, false},
      {"JSON with error", [](FakeServer& s, const std::string& p) { s.on("POST", p, Reply::json("{\"error\": \"quota\"}")); },
       false, false, true},
      // Python's words for special numbers are not JSON, and no page could read them back.
      {"NaN", [](FakeServer& s, const std::string& p) { s.on("POST", p, Reply::json("{\"level\": NaN}")); },
       false, false, false},
      {"Infinity deep inside",
       [](FakeServer& s, const std::string& p) {
         // The reply text inside is usable by itself; it is the unrelated usage member that spoils
         // the body. The row shows that the body is refused as a whole, and that a bad number is
         // noticed at any depth rather than only in the members the client reads.
         s.on("POST", p, Reply::json("{\"choices\": [{\"message\": {\"content\": \"{}\"}}], \"usage\": [Infinity, -Infinity]}"));
       },
       false, false, false},
  };
  return kinds;
}

// Runs the breaker's rules once per road, because both roads share one breaker and must feed it
// alike. Tests ask aim() for the address and path() for the endpoint, and the two must agree:
// path() is what the client requests when its base is the one aim() sets.
class PipelineBreaker : public Pipeline, public ::testing::WithParamInterface<Road> {
 protected:
  // Points the road at `server` (or at a refused port).
  void aim(Road road, FakeServer& server, bool refused) {
    // A refused port comes from the support code rather than from stopping a server, so the server
    // object stays alive and can prove that it received nothing.
    std::string base = refused ? "http://127.0.0.1:" + std::to_string(test::refused_port())
                               : server.base_url();
    // The backend road takes its address from the environment and needs the reload; the direct
    // road takes it from config.json, which is read at every call.
    if (road == Road::backend) {
      env_.set("TARVELO_API", base);
      pl::reload_api_base();
    } else {
      use_provider("zhipu", "sk-test", "", base + "/api/paas/v4");
    }
  }
  static std::string path(Road road) {
    return road == Road::backend ? "/v1/jd_parse" : "/api/paas/v4/chat/completions";
  }
};

// Each row starts from a count of 1, sends one request and reads the count afterwards: 2 means
// counted, 0 means reset, 1 means left alone. Three different numbers keep the outcomes apart, and
// none reaches 3, so paused_until must still be 0.
TEST_P(PipelineBreaker, CountsOnlyFailuresToDeliverAndErrorStatuses) {
  http::ScopedTimeoutScale fast(0.02);  // 60 s / 120 s become 1.2 s / 2.4 s
  const Road road = GetParam();
  for (const auto& k : failure_kinds()) {
    SCOPED_TRACE(k.what);
    FakeServer server;
    // Sent bare, {"error": "quota"} would be taken on the direct road as a provider's body without
    // choices and would give {"content": ""}, with no error at all. Wrapped as a chat reply, its
    // text is parsed and becomes the step's result, so both roads can be held to the same
    // expectation.
    if (road == Road::direct && std::string(k.what) == "JSON with error") {
      // On the direct road a JSON answer resets too; its reply text decides the result.
      server.on("POST", path(road), Reply::json(test::chat_reply("{\"error\": \"quota\"}")));
    } else {
      k.script(server, path(road));
    }
    aim(road, server, k.refused);
    pl::breaker_set(1, 0);
    json r = pl::jd_parse("x");
    ASSERT_TRUE(r.is_object());
    // Whatever went wrong, the caller gets an object with "error" and no exception. The member
    // retry_after is kept for answers given during a pause, so its absence shows that this one
    // came from a real attempt.
    EXPECT_TRUE(r.contains("error")) << json_text::dumps(r);
    EXPECT_FALSE(r.contains("retry_after"));
    auto st = pl::breaker_state();
    EXPECT_EQ(st.failures, k.counted ? 2 : (k.resets ? 0 : 1));
    EXPECT_EQ(st.paused_until, 0);
    if (k.resets) {
      EXPECT_EQ(r, parse(R"({"error": "quota"})"));
    }
  }
}

// Follows the breaker through a full life on one time line: three failures at t0, t0+10 and t0+20,
// a pause to t0+1820, a fourth failure at that moment and a pause to t0+3620, then a success, and
// three fresh failures that start the last pause.
TEST_P(PipelineBreaker, ThreeCountedFailuresPauseAllStepsForThirtyMinutes) {
  const Road road = GetParam();
  for (bool refused : {true, false}) {
    SCOPED_TRACE(refused ? "refused" : "503");
    // Both passes of the loop run inside one test, so SetUp does not come between them; the first
    // pass ends with the breaker open and would block the second from its first call.
    pl::breaker_reset();
    FakeServer server;
    server.on("POST", path(road), Reply::text("down", 503));
    aim(road, server, refused);
    const double t0 = clock_.now();

    std::vector<std::string> errors;
    // The third failure itself still reports its own error; only calls after it are answered with
    // breaker_open. The clock advances after each call, so the third happens at t0+20, and that
    // moment, not the first failure, is where the 1800 seconds begin.
    for (int i = 1; i <= 3; ++i) {
      json r = pl::jd_parse("x");
      ASSERT_TRUE(r.contains("error"));
      EXPECT_NE(r["error"], "breaker_open");
      EXPECT_EQ(pl::breaker_state().failures, i);
      clock_.advance(10);
    }
    EXPECT_EQ(pl::breaker_state().paused_until, t0 + 20 + 1800);
    const std::size_t sent = server.requests().size();
    // In the refused pass the server was never the target, hence 0; in the 503 pass it answered
    // each of the three attempts.
    EXPECT_EQ(sent, refused ? 0u : 3u);

    // Within the pause: every step is refused without a request.
    clock_.advance(1000);
    // A different step from the one that failed is asked on purpose: the pause covers the steps
    // together. The time is now t0+1030, inside the pause. The value of retry_after is the moment
    // the pause ends, in epoch seconds, not a number of seconds to wait.
    json b = pl::check_reply("好的");
    EXPECT_EQ(json_text::dumps(b), "{\"error\": \"breaker_open\", \"retry_after\": " +
                                       json_text::dumps(json(t0 + 1820)) + "}");
    // The direct client checks the breaker as well when called by itself, but its answer carries
    // no retry_after; that member comes from the dispatcher above it.
    EXPECT_EQ(pl::_call_llm("s", "u", pl::ProviderConfig{"deepseek", "k", "m", server.base_url()}),
              parse(R"({"error": "breaker_open"})"));
    EXPECT_EQ(server.requests().size(), sent);
    // Calls turned away during the pause are not failures, otherwise users who keep trying would
    // drive the count up.
    EXPECT_EQ(pl::breaker_state().failures, 3);

    // After it: one more counted failure starts a new pause at once.
    clock_.set(t0 + 20 + 1800);
    // The clock stands exactly at paused_until and the request goes through, so the end of the
    // pause is no longer part of it. The end of a pause does not clear the count: it goes from 3
    // to 4, is still at or above the limit, and a new pause runs from here to t0+3620.
    json r = pl::jd_parse("x");
    EXPECT_NE(r["error"], "breaker_open");
    EXPECT_EQ(pl::breaker_state().failures, 4);
    EXPECT_EQ(pl::breaker_state().paused_until, t0 + 20 + 1800 + 1800);

    // A success after that pause clears the count; three new failures are needed.
    clock_.set(t0 + 20 + 3600);
    FakeServer good;
    good.on("POST", path(road), Reply::json(road == Road::backend ? "{\"ok\": true}" : test::chat_reply("{\"ok\": true}")));
    aim(road, good, false);
    // Only now does the count return to 0, because a usable answer arrived. The good server needs
    // an answer in the form of the road under test, a chat reply on the direct one.
    EXPECT_EQ(pl::jd_parse("x"), parse(R"({"ok": true})"));
    EXPECT_EQ(pl::breaker_state().failures, 0);
    aim(road, server, refused);
    pl::jd_parse("x");
    pl::jd_parse("x");
    EXPECT_EQ(pl::breaker_state().failures, 2);
    // The success cleared the count but left the pause's end in place. That old moment is already
    // reached, so it blocks nothing, and two new failures do not move it.
    EXPECT_EQ(pl::breaker_state().paused_until, t0 + 20 + 3600);  // never lowered
    EXPECT_NE(pl::jd_parse("x")["error"], "breaker_open");
    // The third failure since the success opens the breaker again. The expected end is measured
    // from the clock as it stands, which has not moved during the three calls.
    EXPECT_EQ(pl::breaker_state().paused_until, clock_.now() + 1800);
  }
}

// The second argument names the instances after their road, so a failing run is reported as
// backend or direct instead of by a bare index.
INSTANTIATE_TEST_SUITE_P(BothRoads, PipelineBreaker, ::testing::Values(Road::backend, Road::direct),
                         [](const auto& info) { return info.param == Road::backend ? "backend" : "direct"; });

// Twenty threads fail at the same time against a refused port. If reading and raising the count
// were not one indivisible step, some increments would overwrite each other and the result would
// stay below -80; it is read only after all the threads have been joined.
TEST_F(Pipeline, ConcurrentCountedFailuresAreAllCounted) {
  env_.set("TARVELO_API", "http://127.0.0.1:" + std::to_string(test::refused_port()));
  pl::reload_api_base();
  pl::breaker_set(-100, 0);  // keeps the breaker closed through the burst
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; ++i) threads.emplace_back([] { pl::jd_parse("x"); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(pl::breaker_state().failures, -80);
}

// ------------------------------------------------------------ road choice

TEST_F(Pipeline, TheRoadFollowsTheChosenService) {
  // Each server answers with the name of its own road, so the step's result alone says where the
  // request went. The configured base is the provider's in nearly every row, which makes the
  // choice depend on the provider's name and the key, not on a missing address.
  backend_.set_handler([](const test::RecordedRequest&) { return Reply::json("{\"road\": \"backend\"}"); });
  provider_.set_handler(
      [](const test::RecordedRequest&) { return Reply::json(test::chat_reply("{\"road\": \"direct\"}")); });
  const std::string base = provider_.base_url();
  const std::string no_service = json_text::dumps(json::object({{"error", pl::NO_SERVICE_ERROR}}));
  const std::string no_key = R"({"error": "API Key 未设置，请在设置页填写"})";
  struct Case {
    const char* what;
    std::function<void()> configure;
    std::string answer;  // what the step answers
  };
  // Three outcomes are kept apart. A file that is missing, broken, not an object or says "none"
  // means no service, whatever else is set. "custom" and the empty name go to the backend, even
  // with a key, model and address present. Any other name goes to the provider, known to the table
  // or not, and deepseek without its key is an error rather than a reason to fall back to the
  // backend.
  const std::vector<Case> cases = {
      {"no config.json", [] {}, no_service},
      {"none chosen, with everything else set", [&] { use_provider("none", "sk", "m", base); }, no_service},
      {"config.json holds a list", [&] { test::write_config(dir_.str(), json::array({1})); }, no_service},
      {"config.json is broken",
       [&] { files::write_file_atomic(dir_.path() / "config.json", "{\"provider\": "); }, no_service},
      {"custom with everything set", [&] { use_provider("custom", "sk", "m", base); }, R"({"road": "backend"})"},
      {"empty provider with a key", [&] { use_provider("", "sk", "m", base); }, R"({"road": "backend"})"},
      // A chosen service without its key says so: the job does not go elsewhere.
      {"deepseek without a key", [&] { use_provider("deepseek", "", "m", base); }, no_key},
      {"deepseek with a key", [&] { use_provider("deepseek", "sk", "", base); }, R"({"road": "direct"})"},
      {"a provider outside the table with a key", [&] { use_provider("my-llm", "sk", "m", base); },
       R"({"road": "direct"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row must begin without a file, as the first one writes none and tests exactly that.
    files::remove_file(dir_.path() / "config.json");
    c.configure();
    backend_.clear_requests();
    provider_.clear_requests();
    pl::breaker_set(2, 0);
    EXPECT_EQ(json_text::dumps(pl::harness_check("x")), c.answer);
    // These two answers are found before a request is made, so they say nothing about the health
    // of a service: both request lists stay empty and the count stays at the 2 it was given.
    if (c.answer == no_service || c.answer == no_key) {
      EXPECT_TRUE(backend_.requests().empty());
      EXPECT_TRUE(provider_.requests().empty());
      EXPECT_EQ(pl::breaker_state().failures, 2) << "nothing was tried, nothing counted";
    }
  }
}

// Until a service is chosen, every step, the whole job and a rewrite answer
// so, even while an earlier service's pause lasts, and nothing is sent.
TEST_F(Pipeline, NothingIsSentUntilAServiceIsChosen) {
  use_provider("none", "sk", "m", provider_.base_url());
  // The pause has ten minutes left, so a plain call could also be refused with breaker_open.
  // Expecting the no-service answer fixes the order of the two checks: the missing choice is
  // reported first, since waiting would not help the user.
  pl::breaker_set(5, clock_.now() + 600);
  const json no_service = json::object({{"error", pl::NO_SERVICE_ERROR}});
  EXPECT_EQ(pl::flash_screen(json::object({{"title", "后端"}})), no_service);
  EXPECT_EQ(pl::run_prompt("generate_resume", json::object({{"jd_text", "职位"}, {"resume_text", "简历"}})), no_service);
  // The rewrite hands back text, not an answer object, so a failure comes out as an empty string
  // and the error is not visible to this caller.
  EXPECT_EQ(pl::_regenerate_with_feedback("更短", "简历", json::object()), "");
  pl::breaker_reset();
  const json job = pl::process_job_detailed("职位", "简历", std::nullopt, {});
  EXPECT_EQ(job["error"], pl::NO_SERVICE_ERROR);
  EXPECT_FALSE(job.contains("skip")) << "the job did not run: it is not a job to skip";
  EXPECT_EQ(job["steps"].size(), 1u) << "it ends at the first step";
  // Callers recognise this state with the helper instead of comparing texts; the last line of the
  // test makes sure that other errors are not mistaken for it.
  EXPECT_TRUE(pl::is_no_service_answer(pl::jd_parse("x")));
  EXPECT_TRUE(backend_.requests().empty());
  EXPECT_TRUE(provider_.requests().empty());
  EXPECT_FALSE(pl::is_no_service_answer(json::object({{"error", "别的错误"}})));
}

// No reload is called between the changes: unlike TARVELO_API, config.json takes effect at the
// next step. The first call uses the settings the base fixture leaves behind, which lead to the
// backend.
TEST_F(Pipeline, SettingsAreReadAfreshOnEveryCall) {
  backend_.set_handler([](const test::RecordedRequest&) { return Reply::json("{\"road\": \"backend\"}"); });
  provider_.set_handler(
      [](const test::RecordedRequest&) { return Reply::json(test::chat_reply("{\"road\": \"direct\"}")); });
  EXPECT_EQ(pl::jd_parse("x")["road"], "backend");
  use_fake_provider();
  EXPECT_EQ(pl::jd_parse("x")["road"], "direct");
  use_provider("none", "sk");
  EXPECT_TRUE(pl::is_no_service_answer(pl::jd_parse("x")));
  use_provider("custom", "sk");
  EXPECT_EQ(pl::jd_parse("x")["road"], "backend");
}

// ------------------------------------------------------------ provider request

TEST_F(Pipeline, ProviderRequestIsExact) {
  provider_.set_handler([](const test::RecordedRequest&) { return Reply::json(test::chat_reply("{\"a\": 1}")); });
  // Carries three edge cases in one call: the empty model falls back to the table's deepseek-chat,
  // the trailing slashes of "/v1///" are all dropped before "/chat/completions" is joined, and a
  // key with Chinese characters reaches the header unchanged.
  use_provider("deepseek", "sk-秘密-1", "", provider_.base_url() + "/v1///");
  EXPECT_EQ(pl::jd_parse("岗位：Go"), parse(R"({"a": 1})"));
  auto reqs = provider_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/v1/chat/completions");
  // The key travels in the Authorization header alone; the exact body compared below has no place
  // for it.
  std::vector<std::pair<std::string, std::string>> expected_headers = {
      {"Host", "127.0.0.1:" + std::to_string(provider_.port())},
      {"Content-Type", "application/json"},
      {"Authorization", "Bearer sk-秘密-1"},
      {"Content-Length", std::to_string(reqs[0].body.size())}};
  EXPECT_EQ(reqs[0].headers, expected_headers);
  // For this step the user message is the job text itself, without a heading or JSON around it,
  // and the prompt is the system message. Member order is fixed too, as the comparison is on text.
  EXPECT_EQ(reqs[0].body, "{\"model\": \"deepseek-chat\", \"messages\": [{\"role\": \"system\", \"content\": " +
                              quoted(pv::P2_JD_PARSE_V2) +
                              "}, {\"role\": \"user\", \"content\": \"岗位：Go\"}], \"temperature\": 0.7}");
  EXPECT_TRUE(backend_.requests().empty());
}

// The addresses are checked as constants and never contacted; the models are checked through real
// requests, with the base always set to the fake server. "custom" has an empty address in the
// table because its jobs go to the backend.
TEST_F(Pipeline, ModelAndAddressFallBackToTheProviderTable) {
  EXPECT_EQ(pl::PROVIDER_CONFIGS.at("deepseek").base_url, "https://api.deepseek.com/v1");
  EXPECT_EQ(pl::PROVIDER_CONFIGS.at("zhipu").base_url, "https://open.bigmodel.cn/api/paas/v4");
  EXPECT_EQ(pl::PROVIDER_CONFIGS.at("qwen").base_url, "https://dashscope.aliyuncs.com/compatible-mode/v1");
  EXPECT_EQ(pl::PROVIDER_CONFIGS.at("doubao").base_url, "https://ark.cn-beijing.volces.com/api/v3");
  EXPECT_EQ(pl::PROVIDER_CONFIGS.at("custom").base_url, "");

  provider_.set_handler([](const test::RecordedRequest&) { return Reply::json(test::chat_reply("{}")); });
  struct ModelCase {
    const char* provider;
    const char* model;
    const char* sent;
  };
  // Four rows leave the model empty and must see the table's default, one overrides a default, and
  // the last shows that a provider unknown to the table works once its model and address are
  // given.
  for (const ModelCase& c : {ModelCase{"deepseek", "", "deepseek-chat"}, ModelCase{"zhipu", "", "glm-4-plus"},
                             ModelCase{"qwen", "", "qwen-plus"}, ModelCase{"doubao", "", "doubao-pro-32k"},
                             ModelCase{"deepseek", "deepseek-reasoner", "deepseek-reasoner"},
                             ModelCase{"my-llm", "llama", "llama"}}) {
    SCOPED_TRACE(c.provider);
    provider_.clear_requests();
    use_provider(c.provider, "sk", c.model, provider_.base_url());
    pl::harness_check("x");
    auto reqs = provider_.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(parse(reqs[0].body)["model"], c.sent);
  }
}

// The key goes with every provider request: an address in clear http is
// refused before anything is sent, unless it is this machine (a local model).
TEST_F(Pipeline, TheKeyNeverGoesToAPlainHttpAddressOfAnotherHost) {
  const std::string refused = "API 地址必须以 https:// 开头（本机地址除外），否则 API Key 会以明文经过网络";
  for (const char* base : {"http://api.example.invalid/v1", "HTTP://0.0.0.0:8080", "http://127.0.0.1.example.invalid/v1",
                           "http://evil.invalid@127.0.0.1x/v1", "http://[::2]/v1", "http://128.0.0.1/v1"}) {
    SCOPED_TRACE(base);
    use_provider("my-llm", "sk-secret", "m", base);
    EXPECT_EQ(pl::jd_parse("x"), json::object({{"error", refused}}));
  }
  EXPECT_TRUE(provider_.requests().empty());
  EXPECT_TRUE(backend_.requests().empty());
  // Loopback in clear (the fake provider here) and any https address pass.
  use_provider("my-llm", "sk-secret", "m", provider_.base_url());
  pl::jd_parse("x");
  EXPECT_EQ(provider_.requests().size(), 1u);
  for (const char* base : {"https://api.example.invalid/v1", "http://localhost:1/v1", "http://[::1]:1/v1"})
    EXPECT_TRUE(http::secure_or_loopback(base)) << base;
}

TEST_F(Pipeline, MissingSettingsAnswerBeforeAnythingIsSent) {
  struct Case {
    pl::ProviderConfig cfg;
    const char* error;
  };
  const std::string base = provider_.base_url();
  // When several settings are missing, the first in the order key, model, address is reported. The
  // "custom" row lacks model and address and names the model; the last row lacks all three and
  // names the key. A caller can thus show one message at a time, each leading to the next field.
  for (const Case& c : {Case{{"deepseek", "", "m", base}, "API Key 未设置，请在设置页填写"},
                        Case{{"my-llm", "sk", "", base}, MODEL_MISSING},
                        Case{{"my-llm", "sk", "m", ""}, "API 地址未设置"},
                        Case{{"custom", "sk", "", ""}, MODEL_MISSING},
                        Case{{"my-llm", "", "", ""}, "API Key 未设置，请在设置页填写"}}) {
    SCOPED_TRACE(c.error);
    pl::breaker_set(2, 0);
    EXPECT_EQ(pl::_call_llm("s", "u", c.cfg), json::object({{"error", c.error}}));
    EXPECT_EQ(pl::breaker_state().failures, 2);
  }
  // Through the dispatcher: an unknown provider with a key but no model.
  use_provider("my-llm", "sk");
  // Goes through the road choice first: the key is enough to send an unknown provider down the
  // direct road, where the client then stops for want of a model.
  EXPECT_EQ(pl::jd_parse("x"), json::object({{"error", MODEL_MISSING}}));
  EXPECT_TRUE(provider_.requests().empty());
  EXPECT_TRUE(backend_.requests().empty());
}

// ------------------------------------------------------------ user messages

struct MessageCase {
  // Names the prompt expected as the system message. It is the prompt's name, not the function's:
  // the rewrites below run under generate_opener as well.
  const char* step;
  std::function<json()> call;
  std::string user;
};

TEST_F(Pipeline, DirectRoadUserMessages) {
  provider_.set_handler([](const test::RecordedRequest&) { return Reply::json(test::chat_reply("{}")); });
  use_fake_provider();
  const json card = parse(R"({"title": "后端", "exp": "3-5年"})");
  // On the direct road the payload is turned into prose for the model. Text goes in raw, objects
  // as JSON with their order kept, each under its heading. The experiment and variant ids given to
  // generate_opener do not appear, because only the backend receives them. A suggestion that is a
  // list is written as JSON, and an empty one drops its heading too, leaving the message of a
  // first draft.
  const std::vector<MessageCase> cases = {
      {"flash_screen", [&] { return pl::flash_screen(card); }, R"({"title": "后端", "exp": "3-5年"})"},
      {"jd_parse", [] { return pl::jd_parse("岗位职责：\n写代码"); }, "岗位职责：\n写代码"},
      {"semantic_bridge", [&] { return pl::semantic_bridge(card, "简历正文"); },
       "JD解析结果:\n{\"title\": \"后端\", \"exp\": \"3-5年\"}\n\n用户简历:\n简历正文"},
      {"generate_opener", [&] { return pl::generate_opener(card, "简历", json("e1"), json("v1")); },
       "匹配素材:\n{\"title\": \"后端\", \"exp\": \"3-5年\"}\n\n用户简历:\n简历"},
      {"harness_check", [] { return pl::harness_check("您好"); }, "您好"},
      {"check_reply", [] { return pl::check_reply("可以聊聊"); }, "HR回复:\n可以聊聊\n\n上下文:\n{}"},
      {"check_reply", [] { return pl::check_reply("可以", parse(R"({"last": "你好"})")); },
       "HR回复:\n可以\n\n上下文:\n{\"last\": \"你好\"}"},
      {"generate_resume", [] { return pl::generate_resume("目标", "原文"); },
       "目标JD:\n目标\n\n用户原始简历:\n原文"},
      // A rewrite: the job's material, the resume and the check's suggestion.
      {"generate_opener", [&] { return pl::_regenerate_with_feedback("更具体一些", "简历", card); },
       "匹配素材:\n{\"title\": \"后端\", \"exp\": \"3-5年\"}\n\n用户简历:\n简历\n\n修改建议:\n更具体一些"},
      {"generate_opener", [] { return pl::_regenerate_with_feedback(json::array({"短些", "具体"}), "简历", json::object()); },
       "匹配素材:\n{}\n\n用户简历:\n简历\n\n修改建议:\n[\"短些\", \"具体\"]"},
      {"generate_opener", [] { return pl::_regenerate_with_feedback("", "简历", json::object()); },
       "匹配素材:\n{}\n\n用户简历:\n简历"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    provider_.clear_requests();
    c.call();
    auto reqs = provider_.requests();
    ASSERT_EQ(reqs.size(), 1u);
    json body = parse(reqs[0].body);
    // The message list is compared entry by entry, system first and user second; a wrong prompt
    // and a wrong text therefore show up as separate failures.
    EXPECT_EQ(body["messages"][0], json::object({{"role", "system"}, {"content", pv::PROMPTS_V2.at(c.step)}}));
    EXPECT_EQ(body["messages"][1], json::object({{"role", "user"}, {"content", c.user}}));
  }
  // A step without a prompt or builder: an empty system message and the whole payload.
  provider_.clear_requests();
  pl::_call_api("/v1/other", parse(R"({"k": "值"})"));
  auto reqs = provider_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  json body = parse(reqs[0].body);
  EXPECT_EQ(body["messages"][0]["content"], "");
  EXPECT_EQ(body["messages"][1]["content"], R"({"k": "值"})");
}

// A heading can only be joined to text, so a null resume, a numeric job text or an object as the
// reply throws while the message is being built. That is before anything is sent, which is why the
// count keeps its 1: a caller's mistake says nothing about the provider.
TEST_F(Pipeline, ABuilderThatMustJoinANonTextRaises) {
  use_fake_provider();
  pl::breaker_set(1, 0);
  EXPECT_THROW(pl::semantic_bridge(json::object(), json(nullptr)), std::invalid_argument);
  EXPECT_THROW(pl::generate_resume(json(5), "r"), std::invalid_argument);
  EXPECT_THROW(pl::check_reply(json::object({{"a", 1}})), std::invalid_argument);
  EXPECT_TRUE(provider_.requests().empty());
  EXPECT_EQ(pl::breaker_state().failures, 1);
}

// ------------------------------------------------------------ replies

struct ReplyCase {
  const char* what;
  std::string body;  // the provider's answer
  std::string result;
  // Zero for every body that could be read as JSON, whatever its content was worth to the step;
  // the case that keeps 2 is in the second table.
  long long failures_after;  // starting from 2
};

TEST_F(Pipeline, ProviderRepliesBecomeStepResults) {
  use_fake_provider();
  // The reply's text is parsed on its own: if it is JSON of any kind, even a bare number with
  // spaces around it, that value is the result; otherwise the text is wrapped as {"content": …}.
  // Code fences are not removed, so fenced JSON counts as text. A missing choices, message or
  // content member gives an empty content, and NaN or -Infinity makes the reply text, as neither
  // is JSON.
  const std::vector<ReplyCase> cases = {
      {"JSON object", test::chat_reply(R"({"level": "HIGH", "reason": "匹配"})"),
       R"({"level": "HIGH", "reason": "匹配"})", 0},
      {"JSON list", test::chat_reply("[1, \"二\"]"), R"([1, "二"])", 0},
      {"JSON text", test::chat_reply("\"只是文本\""), R"("只是文本")", 0},
      {"JSON number", test::chat_reply(" 42\n"), "42", 0},
      {"plain text", test::chat_reply("您好，这是回复"), R"({"content": "您好，这是回复"})", 0},
      {"fenced JSON", test::chat_reply("```json\n{\"a\": 1}\n```"), R"({"content": "```json\n{\"a\": 1}\n```"})", 0},
      {"no choices", R"({"id": "x"})", R"({"content": ""})", 0},
      {"no message", R"({"choices": [{}]})", R"({"content": ""})", 0},
      {"no content", R"({"choices": [{"message": {"role": "assistant"}}]})", R"({"content": ""})", 0},
      {"reply with NaN", test::chat_reply(R"({"score": NaN})"), R"({"content": "{\"score\": NaN}"})", 0},
      {"reply -Infinity", test::chat_reply("-Infinity"), R"({"content": "-Infinity"})", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    provider_.on("POST", "/v1/chat/completions", Reply::json(c.body));
    pl::breaker_set(2, 0);
    EXPECT_EQ(json_text::dumps(pl::jd_parse("x")), c.result);
    EXPECT_EQ(pl::breaker_state().failures, c.failures_after);
  }
  // Answers that cannot be used give an error; a JSON body has reset the count.
  struct BadCase {
    const char* what;
    std::string body;
    long long failures_after;
  };
  // Compare with the rows above: a missing choices member is tolerated, but an empty choices list
  // is an error, and so is a content that is present and not text. Four of these bodies are JSON
  // and reset the count to 0; "upstream error" is not, so the count keeps its 2.
  for (const BadCase& c : {BadCase{"empty choices", R"({"choices": []})", 0},
                           BadCase{"content null", R"({"choices": [{"message": {"content": null}}]})", 0},
                           BadCase{"content object", R"({"choices": [{"message": {"content": {"a": 1}}}]})", 0},
                           BadCase{"body is a list", R"([{"choices": []}])", 0},
                           BadCase{"body not JSON", "upstream error", 2}}) {
    SCOPED_TRACE(c.what);
    provider_.on("POST", "/v1/chat/completions", Reply::json(c.body));
    pl::breaker_set(2, 0);
    json r = pl::jd_parse("x");
    ASSERT_TRUE(r.is_object());
    // The user's words, with the technical detail beside them.
    EXPECT_EQ(r.size(), 2u) << json_text::dumps(r);
    EXPECT_TRUE(r.contains("error") && r["error"].is_string()) << json_text::dumps(r);
    EXPECT_TRUE(r.contains("detail") && r["detail"].is_string()) << json_text::dumps(r);
    EXPECT_EQ(pl::breaker_state().failures, c.failures_after);
  }
}

// ------------------------------------------------------------ run_prompt

TEST_F(Pipeline, RunPromptByName) {
  // The backend sends the body straight back, so the result of run_prompt is the payload that the
  // step built.
  backend_.set_handler([](const test::RecordedRequest& r) { return Reply::json(r.body); });
  pl::breaker_set(1, 0);
  // A name that does not exist is answered with an error object, while a wrong set of arguments
  // for an existing name throws, both for one missing and for one too many. Neither reaches the
  // backend.
  EXPECT_EQ(pl::run_prompt("nope", json::object()), parse(R"({"error": "unknown prompt: nope"})"));
  EXPECT_EQ(pl::run_prompt("", json::object({{"jd_text", "x"}})), parse(R"({"error": "unknown prompt: "})"));
  EXPECT_TRUE(backend_.requests().empty());
  EXPECT_EQ(pl::breaker_state().failures, 1);

  EXPECT_THROW(pl::run_prompt("jd_parse", json::object()), std::invalid_argument);
  EXPECT_THROW(pl::run_prompt("jd_parse", json::object({{"jd_text", "x"}, {"resume_text", "r"}})),
               std::invalid_argument);
  EXPECT_THROW(pl::run_prompt("semantic_bridge", json::object({{"jd_parsed", json::object()}})),
               std::invalid_argument);
  EXPECT_TRUE(backend_.requests().empty());

  // The arguments carry the functions' parameter names, jd_text, resume_text and reply_text, and
  // not the members of the body, which are jd, resume and reply. Optional ones may be left out:
  // without experiment_id the body has no such member.
  json r = pl::run_prompt("generate_opener", parse(R"({"material": {"m": 1}, "resume_text": "r", "variant_id": 3})"));
  EXPECT_EQ(r["material"], parse(R"({"m": 1})"));
  EXPECT_EQ(r["variant_id"], 3);
  EXPECT_FALSE(r.contains("experiment_id"));
  r = pl::run_prompt("check_reply", parse(R"({"reply_text": "好", "context": null})"));
  EXPECT_EQ(r["context"], json::object());
}

// ------------------------------------------------------------ the whole job

struct JobCase {
  const char* what;
  // Scripted answers per step, in order of the calls to that step.
  std::vector<std::pair<std::string, Reply>> answers;
  // The answer: exactly, for a go or a skip; for a failure, the members
  // given, "error" by its start.
  std::string result;
  // How many requests each named step must have received. Steps that are not named go unchecked,
  // so a row lists the ones that prove where the job stopped, often with 0 for the next step.
  std::map<std::string, std::size_t> calls;
};

Reply ok(const std::string& body) { return Reply::json(body); }

// Compares in two ways. An expectation without "error" must equal the whole answer as text, order
// included. One with "error" is a sample: only its members are compared, and "error" itself just
// has to begin with the given words, so that advice added at the end of a message does not break
// the table.
void expect_job_answer(const json& r, const std::string& expected_text) {
  const json expected = parse(expected_text);
  if (!expected.contains("error")) {
    EXPECT_EQ(json_text::dumps(r), expected_text);
    return;
  }
  // A failure is never a verdict on the job.
  EXPECT_FALSE(r.contains("skip")) << json_text::dumps(r);
  for (const auto& [k, v] : expected.items()) {
    // A failed ASSERT leaves only this helper, and the calling test carries on with its next
    // checks. It is needed before r[k], which is read as text for "error".
    ASSERT_TRUE(r.contains(k)) << k << " in " << json_text::dumps(r);
    if (k == "error")
      EXPECT_EQ(r[k].get<std::string>().rfind(v.get<std::string>(), 0), 0u) << json_text::dumps(r);
    else
      EXPECT_EQ(r[k], v) << k;
  }
}

// Takes the job through each point where it can end. A skip is a verdict on the job and has
// "skip", "reason" and "step"; a failure has "error", "failure" and "step" and must not look like
// a skip. Answers are queued per step, so the second generate_opener entry in a row is the answer
// to the first rewrite.
TEST_F(Pipeline, ProcessJobGates) {
  const std::string p2 = R"({"core_skills": [], "summary": "后端"})";
  const std::string p3 = R"({"match_score": 80, "skip": false, "highlight_points": ["亮点"]})";
  // Some values are deliberately close to the ones that matter. "low" does not skip where "LOW"
  // does; "skip": "yes" does skip; "passed" with 0 or the text "true" is not a pass. An empty
  // skip_reason is kept as it is, and only a missing one gets the standard sentence. Several rows
  // also queue a passing check that must never be asked for, so a job that ran too far would
  // succeed and fail the test.
  const std::vector<JobCase> cases = {
      {"P1 LOW without reason", {{"flash_screen", ok(R"({"level": "LOW"})")}},
       R"({"skip": true, "reason": "快速筛选认为这个职位不合适", "step": "P1"})", {{"flash_screen", 1}, {"jd_parse", 0}}},
      {"P1 LOW with reason", {{"flash_screen", ok(R"({"level": "LOW", "reason": "经验不符"})")}},
       R"({"skip": true, "reason": "经验不符", "step": "P1"})", {{"jd_parse", 0}}},
      {"P1 lower-case low goes on; P2 error", {{"flash_screen", ok(R"({"level": "low"})")},
                                              {"jd_parse", ok(R"({"error": "bad"})")}},
       R"({"error": "解析职位描述失败：bad", "failure": "error", "step": "P2"})", {{"jd_parse", 1}, {"semantic_bridge", 0}}},
      {"P1 refused ends the job", {{"flash_screen", Reply::text("down", 500)}},
       R"({"error": "快速筛选失败：Tarvelo 后端自身出了问题（HTTP 500）", "failure": "error", "step": "P1", "detail": "HTTP 500 Internal Server Error for url: )" +
           std::string("BASE/v1/flash_screen\"}"),
       {{"flash_screen", 1}, {"jd_parse", 0}}},
      {"P2 answers a model's text that is not JSON", {{"flash_screen", ok("{}")}, {"jd_parse", ok(R"({"content": "好的，这是解析"})")}},
       R"({"error": "解析职位描述失败：模型没有按约定的 JSON 格式回答", "failure": "not_json", "step": "P2", "detail": "好的，这是解析"})",
       {{"semantic_bridge", 0}}},
      {"P3 skip with empty reason",
       {{"flash_screen", ok(R"({"level": "HIGH"})")}, {"jd_parse", ok(p2)},
        {"semantic_bridge", ok(R"({"skip": true, "skip_reason": ""})")}},
       R"({"skip": true, "reason": "", "step": "P3"})", {{"generate_opener", 0}}},
      {"P3 skip without reason",
       {{"flash_screen", ok("{}")}, {"jd_parse", ok(p2)}, {"semantic_bridge", ok(R"({"skip": "yes"})")}},
       R"({"skip": true, "reason": "简历匹配建议跳过这个职位", "step": "P3"})", {{"generate_opener", 0}}},
      {"P3 error ends the job before any opener",
       {{"flash_screen", ok("{}")}, {"jd_parse", ok(p2)}, {"semantic_bridge", Reply::text("x", 429)}},
       R"({"error": "匹配简历失败：Tarvelo 后端提示请求太频繁", "failure": "error", "step": "P3"})", {{"generate_opener", 0}}},
      {"P4 error",
       {{"flash_screen", ok("{}")}, {"jd_parse", ok(p2)}, {"semantic_bridge", ok(p3)},
        {"generate_opener", ok(R"({"error": "no"})")}},
       R"({"error": "写开场白失败：no", "failure": "error", "step": "P4"})", {{"harness_check", 0}}},
      {"first check passes",
       {{"flash_screen", ok("{}")}, {"jd_parse", ok(p2)}, {"semantic_bridge", ok(p3)},
        {"generate_opener", ok(R"({"opener": "开场白一"})")}, {"harness_check", ok(R"({"passed": true})")}},
       R"({"skip": false, "opener": "开场白一", "jd": )" + p2 + ", \"bridge\": " + p3 + "}",
       {{"generate_opener", 1}, {"harness_check", 1}}},
      {"second check passes",
       {{"flash_screen", ok("{}")}, {"jd_parse", ok(p2)}, {"semantic_bridge", ok(p3)},
        {"generate_opener", ok(R"({"opener": "开场白一"})")},
        {"harness_check", ok(R"({"passed": false, "suggestion": "更具体"})")},
        {"generate_opener", ok(R"({"opener": "开场白二"})")}, {"harness_check", ok(R"({"passed": true})")}},
       R"({"skip": false, "opener": "开场白二", "jd": )" + p2 + ", \"bridge\": " + p3 + "}",
       {{"generate_opener", 2}, {"harness_check", 2}}},
      // An empty opener is never sent, nor checked: the step failed.
      {"P4 without an opener",
       {{"flash_screen", ok("{}")}, {"jd_parse", ok(p2)}, {"semantic_bridge", ok(p3)},
        {"generate_opener", ok(R"({"version": 2})")}, {"harness_check", ok(R"({"passed": true})")}},
       R"({"error": "写开场白失败：模型的回答里没有开场白", "failure": "no_opener", "step": "P4"})",
       {{"generate_opener", 1}, {"harness_check", 0}}},
      {"P4 with a blank opener",
       {{"flash_screen", ok("{}")}, {"jd_parse", ok(p2)}, {"semantic_bridge", ok(p3)},
        {"generate_opener", ok(R"({"opener": " \n\u3000"})")}, {"harness_check", ok(R"({"passed": true})")}},
       R"({"error": "写开场白失败：模型的回答里没有开场白", "failure": "no_opener", "step": "P4"})", {{"harness_check", 0}}},
      {"a check that fails to run ends the job",
       {{"flash_screen", ok("{}")}, {"jd_parse", ok(p2)}, {"semantic_bridge", ok(p3)},
        {"generate_opener", ok(R"({"opener": "开场白一"})")}, {"harness_check", ok(R"({"error": "x"})")}},
       R"({"error": "检查开场白失败：x", "failure": "error", "step": "P5"})", {{"generate_opener", 1}, {"harness_check", 1}}},
      {"a failed regeneration ends the job unchecked",
       {{"flash_screen", ok("{}")}, {"jd_parse", ok(p2)}, {"semantic_bridge", ok(p3)},
        {"generate_opener", ok(R"({"opener": "开场白一"})")}, {"harness_check", ok(R"({"passed": 0})")},
        {"generate_opener", Reply::text("x", 500)}, {"harness_check", ok(R"({"passed": true})")}},
       R"({"error": "改写开场白失败：Tarvelo 后端自身出了问题", "failure": "error", "step": "P5-rewrite"})",
       {{"generate_opener", 2}, {"harness_check", 1}}},
      {"a regeneration with an empty opener",
       {{"flash_screen", ok("{}")}, {"jd_parse", ok(p2)}, {"semantic_bridge", ok(p3)},
        {"generate_opener", ok(R"({"opener": "开场白一"})")}, {"harness_check", ok(R"({"passed": false})")},
        {"generate_opener", ok(R"({"opener": "开场白二"})")}, {"harness_check", ok(R"({"passed": false})")},
        {"generate_opener", ok(R"({"opener": ""})")}, {"harness_check", ok(R"({"passed": true})")}},
       R"({"error": "改写开场白失败：模型的回答里没有开场白", "failure": "no_opener", "step": "P5-rewrite"})",
       {{"generate_opener", 3}, {"harness_check", 2}}},
      {"a regeneration whose opener is not text",
       {{"flash_screen", ok("{}")}, {"jd_parse", ok(p2)}, {"semantic_bridge", ok(p3)},
        {"generate_opener", ok(R"({"opener": "开场白一"})")}, {"harness_check", ok(R"({"passed": false})")},
        {"generate_opener", ok(R"({"opener": ["开场白二"]})")}, {"harness_check", ok(R"({"passed": true})")}},
       R"({"error": "改写开场白失败：模型的回答里没有开场白", "failure": "no_opener", "step": "P5-rewrite"})",
       {{"generate_opener", 2}, {"harness_check", 1}}},
      // No rewrite after the last check: the last draft goes back to be
      // mended by hand.
      {"three failed checks",
       {{"flash_screen", ok("{}")}, {"jd_parse", ok(p2)}, {"semantic_bridge", ok(p3)},
        {"generate_opener", ok(R"({"opener": "一"})")}, {"harness_check", ok(R"({"passed": false})")},
        {"generate_opener", ok(R"({"opener": "二"})")}, {"harness_check", ok(R"({"passed": "true"})")},
        {"generate_opener", ok(R"({"opener": "三"})")}, {"harness_check", ok(R"({"passed": false, "issues": ["太长"]})")},
        {"generate_opener", ok(R"({"opener": "四"})")}},
       R"({"error": "开场白连续三次没有通过检查", "failure": "checks", "step": "P5", "draft": "三"})",
       {{"generate_opener", 3}, {"harness_check", 3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new server for each row, so that answers left in the queues of one row cannot serve the
    // next.
    FakeServer backend;
    env_.set("TARVELO_API", backend.base_url());
    pl::reload_api_base();
    // Rows that answer 500 leave a counted failure behind; without the reset such failures could
    // add up over the table and pause a later row.
    pl::breaker_reset();
    // Answers any request the row did not plan for. It has none of the members the steps look for,
    // so going one step too far changes the outcome instead of hanging or failing to connect.
    backend.set_default(Reply::json(R"({"unexpected": true})"));
    for (const auto& [step, reply] : c.answers) backend.enqueue("POST", "/v1/" + step, reply);
    json r = pl::process_job("职位描述", "我的简历", json::object({{"title", "后端"}}));
    std::string expected = c.result;
    // The detail of a failed request quotes its URL, and the server's port is known only now, so
    // the table holds the word BASE in its place.
    if (auto at = expected.find("BASE"); at != std::string::npos) expected.replace(at, 4, backend.base_url());
    expect_job_answer(r, expected);
    for (const auto& [step, n] : c.calls) EXPECT_EQ(backend.count("/v1/" + step), n) << step;
  }
}

TEST_F(Pipeline, ProcessJobPassesItsResultsAlong) {
  // The bridge's answer holds a material member of its own here, and that inner object is what P4
  // must receive. The other tests' bridge answers have none, and then the whole answer serves as
  // the material.
  const std::string p3 = R"({"skip": false, "material": {"highlight_points": ["甲"]}, "match_score": 90})";
  backend_.enqueue("POST", "/v1/flash_screen", ok("{}"));
  backend_.enqueue("POST", "/v1/jd_parse", ok(R"({"summary": "后端"})"));
  backend_.enqueue("POST", "/v1/semantic_bridge", ok(p3));
  backend_.enqueue("POST", "/v1/generate_opener", ok(R"({"opener": "一"})"));
  backend_.enqueue("POST", "/v1/harness_check", ok(R"({"passed": false, "suggestion": "再短些"})"));
  backend_.enqueue("POST", "/v1/generate_opener", ok(R"({"opener": "二"})"));
  backend_.enqueue("POST", "/v1/harness_check", ok(R"({"passed": true})"));
  json r = pl::process_job("职位", "简历");
  EXPECT_EQ(r["opener"], "二");
  // Returns the parsed bodies sent to one step, in order, without the long prompt, which would
  // drown the differences when a comparison fails.
  auto bodies = [&](const std::string& step) {
    std::vector<json> out;
    for (const auto& q : backend_.requests_to("/v1/" + step)) {
      json b = parse(q.body);
      b.erase("system_prompt");
      out.push_back(b);
    }
    return out;
  };
  EXPECT_EQ(bodies("flash_screen"), std::vector<json>{parse(R"({"fields": {}})")});
  EXPECT_EQ(bodies("semantic_bridge"), std::vector<json>{parse(R"({"jd": {"summary": "后端"}, "resume": "简历"})")});
  // The second request is the rewrite: the same resume and material as the first, plus the check's
  // suggestion as feedback. The first opener's text is not sent along.
  EXPECT_EQ(bodies("generate_opener"),
            (std::vector<json>{parse(R"({"material": {"highlight_points": ["甲"]}, "resume": "简历"})"),
                               parse(R"({"feedback": "再短些", "resume": "简历", "material": {"highlight_points": ["甲"]}})")}));
  EXPECT_EQ(bodies("harness_check"),
            (std::vector<json>{parse(R"({"opener": "一"})"), parse(R"({"opener": "二"})")}));
  // The regeneration's body: feedback, resume, the job's material, then P4's prompt.
  auto regen = backend_.requests_to("/v1/generate_opener")[1];
  EXPECT_EQ(regen.body, "{\"feedback\": \"再短些\", \"resume\": \"简历\", "
                        "\"material\": {\"highlight_points\": [\"甲\"]}, \"system_prompt\": " +
                            quoted(pv::P4_GENERATE_OPENER_V2) + "}");
}

// Under an experiment's variant, P4 and its rewrites are written as the
// page's step writes them, and the go answer says under which variant.
TEST_F(Pipeline, ProcessJobWritesTheOpenerUnderAnExperimentsVariant) {
  const std::string p3 = R"({"skip": false, "highlight_points": ["甲"]})";
  // The config mixes three kinds of key: material, which P4 takes and which must replace the
  // bridge's; tone, which P4 does not take and which must vanish; and an experiment_id that
  // differs from the variant's own, so that the test can see which of the two is used where.
  const json variant = parse(R"({"experiment_id": "exp-7", "variant_id": 2, "variant_name": "短",
                                 "config": {"material": {"tone": "短"}, "tone": "dropped", "experiment_id": "cfg"}})");
  struct Case {
    const char* what;
    std::vector<std::string> p4_answers;  // P4's, then the rewrites'
    std::vector<bool> checks;
    std::string experiment;  // the go answer's
  };
  // Tells whose opening_id ends up in the answer. It has to belong to the opener that is returned:
  // after one failed check that is the rewrite's op-2 and not op-1, and if the backend gives none,
  // the member is absent.
  const std::vector<Case> cases = {
      {"P4's opener, with its id", {R"({"opener": "一", "opening_id": "op-1"})"}, {true},
       R"({"experiment_id": "exp-7", "variant_id": 2, "opening_id": "op-1"})"},
      {"a rewrite's opener, with its own id",
       {R"({"opener": "一", "opening_id": "op-1"})", R"({"opener": "二", "opening_id": "op-2"})"}, {false, true},
       R"({"experiment_id": "exp-7", "variant_id": 2, "opening_id": "op-2"})"},
      {"no id from the backend", {R"({"opener": "一"})"}, {true}, R"({"experiment_id": "exp-7", "variant_id": 2})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    backend_.clear_requests();
    backend_.enqueue("POST", "/v1/flash_screen", ok("{}"));
    backend_.enqueue("POST", "/v1/jd_parse", ok("{}"));
    backend_.enqueue("POST", "/v1/semantic_bridge", ok(p3));
    for (const auto& a : c.p4_answers) backend_.enqueue("POST", "/v1/generate_opener", ok(a));
    for (bool passed : c.checks)
      backend_.enqueue("POST", "/v1/harness_check", ok(passed ? R"({"passed": true})" : R"({"passed": false, "suggestion": "短些"})"));
    json r = pl::process_job("职位", "简历", std::nullopt, variant);
    ASSERT_EQ(r["skip"], false) << json_text::dumps(r);
    // The answer names the experiment by the variant's own id, exp-7, although the requests below
    // carry the config's cfg. Mixing these up would credit the result to the wrong experiment.
    EXPECT_EQ(r["experiment"], parse(c.experiment));
    std::vector<std::string> keys;
    for (const auto& [k, v] : r.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"skip", "opener", "jd", "bridge", "experiment"}));
    // The config's keys that P4 takes replace its own (the identifier too, as
    // on the page); the rest never reach it.
    auto p4 = backend_.requests_to("/v1/generate_opener");
    ASSERT_EQ(p4.size(), c.p4_answers.size());
    json first = parse(p4[0].body);
    first.erase("system_prompt");
    // The bridge gave highlight_points, but the config's material takes its place whole, with no
    // merging. The resume and the variant_id come through untouched, and the stray top-level tone
    // is gone.
    EXPECT_EQ(json_text::dumps(first),
              R"({"material": {"tone": "短"}, "resume": "简历", "experiment_id": "cfg", "variant_id": 2})");
    if (p4.size() > 1) {
      json rewrite = parse(p4[1].body);
      rewrite.erase("system_prompt");
      // A rewrite has to stay within the variant, so it repeats the overridden material and both
      // ids after the feedback; otherwise the final opener would be written under other conditions
      // than the first.
      EXPECT_EQ(json_text::dumps(rewrite),
                R"({"feedback": "短些", "resume": "简历", "material": {"tone": "短"}, "experiment_id": "cfg", "variant_id": 2})");
    }
  }
  // Without a variant the answer names none.
  backend_.enqueue("POST", "/v1/flash_screen", ok("{}"));
  backend_.enqueue("POST", "/v1/jd_parse", ok("{}"));
  backend_.enqueue("POST", "/v1/semantic_bridge", ok(p3));
  backend_.enqueue("POST", "/v1/generate_opener", ok(R"({"opener": "一", "opening_id": "op-1"})"));
  backend_.enqueue("POST", "/v1/harness_check", ok(R"({"passed": true})"));
  // The backend did return an opening_id here, yet without a variant there is nothing to attach it
  // to and the whole member is left out.
  EXPECT_FALSE(pl::process_job("职位", "简历").contains("experiment"));
}

// On the direct road the rewrite sees the job and the check's suggestion too:
// without them the model would write the same opener again.
TEST_F(Pipeline, ProcessJobRewritesFromTheJobAndTheSuggestionOnTheDirectRoad) {
  use_fake_provider();
  const std::string p3 = R"({"match_score": 90, "highlight_points": ["八年Go"]})";
  // On this road every step posts to the same path, so the answers form a single queue and their
  // order is the order of the steps: P1, P2, P3, P4, the check, the rewrite, the second check.
  // That makes seven requests, with P4 at index 3 and the rewrite at index 5.
  for (const std::string& content :
       {std::string("{}"), std::string(R"({"summary": "后端"})"), p3, std::string(R"({"opener": "一"})"),
        std::string(R"({"passed": false, "suggestion": "提到高并发"})"), std::string(R"({"opener": "二"})"),
        std::string(R"({"passed": true})")})
    provider_.enqueue("POST", "/v1/chat/completions", Reply::json(test::chat_reply(content)));
  json r = pl::process_job("职位", "简历");
  EXPECT_EQ(r["opener"], "二") << json_text::dumps(r);
  auto reqs = provider_.requests();
  ASSERT_EQ(reqs.size(), 7u);
  auto user_message = [&](std::size_t i) { return parse(reqs[i].body)["messages"][1]["content"]; };
  // The bridge's answer has no material member, so all of it, match_score included, stands under
  // the material heading. The rewrite's message is the same text with the suggestion added at the
  // end.
  EXPECT_EQ(user_message(3), "匹配素材:\n" + json_text::dumps(parse(p3)) + "\n\n用户简历:\n简历");
  EXPECT_EQ(user_message(5), "匹配素材:\n" + json_text::dumps(parse(p3)) + "\n\n用户简历:\n简历\n\n修改建议:\n提到高并发");
  EXPECT_EQ(parse(reqs[5].body)["messages"][0]["content"], pv::P4_GENERATE_OPENER_V2);
}

// An answer of another kind than an object (the direct road can give one)
// fails the job at that step, in words, with the answer as the detail.
TEST_F(Pipeline, ProcessJobFailsOnAResultThatIsNotAnObject) {
  for (const auto& [step, name] : std::vector<std::pair<std::string, std::string>>{
           {"flash_screen", "快速筛选"}, {"semantic_bridge", "匹配简历"}, {"harness_check", "检查开场白"}}) {
    SCOPED_TRACE(step);
    FakeServer backend;
    env_.set("TARVELO_API", backend.base_url());
    pl::reload_api_base();
    // One answer that lets every other step pass: it has no LOW level and no skip, and it does
    // contain an opener. The step under test gets the list instead, so the job fails there and
    // nowhere earlier.
    backend.set_default(ok(R"({"opener": "x"})"));
    backend.on("POST", "/v1/" + step, ok("[1, 2]"));
    json r = pl::process_job("j", "r");
    expect_job_answer(r, R"({"error": ")" + name + R"(失败：模型的回答是列表，不是约定的 JSON 对象", "failure": "not_json", "detail": "[1, 2]"})");
  }
}

// A job that the breaker stops says so, and when the pause ends (local time,
// the date only when it is not today), whichever step met it.
TEST_F(Pipeline, ProcessJobStopsAtTheBreaker) {
  env_.set("TZ", "CST-8");  // China's time, a POSIX rule; the platform applies it at once, and again when it is put back
  // Local time in December 2026 under the zone set above, so the table can be written in the hours
  // that the messages show.
  auto at = [](int day, int h, int mi, double sec = 0) { return clock::local_to_epoch(2026, 12, day, h, mi, sec); };
  const std::string p3 = R"({"match_score": 80})";
  struct BreakerCase {
    const char* what;
    double now;
    // Kept apart from opened_during, because a job can find the breaker open at its start or lose
    // it on the way; both must give the same kind of answer.
    double open_until;  // the breaker as the job finds it (0: closed)
    long long failures;
    // The step during whose request other steps of the bridge open the breaker.
    std::string opened_during;
    std::vector<std::pair<std::string, Reply>> answers;
    std::string step;    // where the job ends
    std::string moment;  // the end of the pause as the answer gives it
    std::map<std::string, std::size_t> calls;
  };
  // Where the pause begins during the job it lasts 1800 seconds from the row's own time: 13:59:00
  // gives 14:29:00 and 09:00 gives 09:30:00. From 23:50 it ends at 00:20:00 on the next day, so
  // that row expects the date in front. The first row takes its end from open_until, with the
  // seconds shown.
  const std::vector<BreakerCase> cases = {
      {"open before the job", at(20, 13, 59), at(20, 14, 0, 30), 3, "", {}, "P1",
       "14:00:30", {{"flash_screen", 0}}},
      {"opened during P1, met at P2", at(20, 13, 59), 0, 2, "flash_screen", {{"flash_screen", ok("{}")}},
       "P2", "14:29:00", {{"flash_screen", 1}, {"jd_parse", 0}}},
      {"opened during P3, met at P4", at(20, 13, 59), 0, 0, "semantic_bridge",
       {{"flash_screen", ok("{}")}, {"jd_parse", ok("{}")}, {"semantic_bridge", ok(p3)}},
       "P4", "14:29:00", {{"semantic_bridge", 1}, {"generate_opener", 0}}},
      {"opened during a check, met at the rewrite, ending tomorrow", at(20, 23, 50), 0, 0, "harness_check",
       {{"flash_screen", ok("{}")}, {"jd_parse", ok("{}")}, {"semantic_bridge", ok(p3)},
        {"generate_opener", ok(R"({"opener": "一"})")}, {"harness_check", ok(R"({"passed": false})")}},
       "P5-rewrite", "12月21日 00:20:00", {{"harness_check", 1}, {"generate_opener", 1}}},
      {"opened during a rewrite, met at the next check", at(20, 9, 0), 0, 0, "generate_opener#2",
       {{"flash_screen", ok("{}")}, {"jd_parse", ok("{}")}, {"semantic_bridge", ok(p3)},
        {"generate_opener", ok(R"({"opener": "一"})")}, {"harness_check", ok(R"({"passed": false})")},
        {"generate_opener", ok(R"({"opener": "二"})")}},
       "P5", "09:30:00", {{"harness_check", 1}, {"generate_opener", 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeServer backend;
    env_.set("TARVELO_API", backend.base_url());
    pl::reload_api_base();
    clock_.set(c.now);
    pl::breaker_set(c.failures, c.open_until);
    backend.set_default(Reply::json(R"({"unexpected": true})"));
    for (const auto& [step, reply] : c.answers) backend.enqueue("POST", "/v1/" + step, reply);
    // "step" or "step#n": the n-th request to that step.
    std::string trip_step = c.opened_during.substr(0, c.opened_during.find('#'));
    // For "generate_opener#2" the step is generate_opener and the number 2, that is, the first
    // rewrite; without "#" the first request is meant.
    int trip_nth = c.opened_during.find('#') == std::string::npos ? 1 : std::stoi(c.opened_during.substr(c.opened_during.find('#') + 1));
    int seen = 0;
    // Opens the breaker while the step's own request is still being answered; returning nullopt
    // then lets the queued answer go out. The step thus succeeds, which may clear the count but
    // leaves the pause's end alone, and the job meets the pause at the step after it.
    backend.set_gate([&](const test::RecordedRequest& req) -> std::optional<Reply> {
      if (!trip_step.empty() && req.path == "/v1/" + trip_step && ++seen == trip_nth)
        pl::breaker_set(3, clock_.now() + 1800);
      return std::nullopt;
    });
    json r = pl::process_job("j", "r");
    EXPECT_FALSE(r.contains("skip")) << json_text::dumps(r);
    EXPECT_EQ(r["step"], c.step);
    EXPECT_EQ(r["failure"], "pause");
    // The moment is given twice: as epoch seconds for a program, and inside the sentence as local
    // time for the reader.
    EXPECT_EQ(r["retry_after"], pl::breaker_state().paused_until);
    const std::string e = r["error"].get<std::string>();
    EXPECT_EQ(e.rfind(failure_text::job_step_name(c.step) + "失败：AI 服务暂停中", 0), 0u) << e;
    EXPECT_NE(e.find("，将于 " + c.moment + " 恢复："), std::string::npos) << e;
    for (const auto& [step, n] : c.calls) EXPECT_EQ(backend.count("/v1/" + step), n) << step;
  }
}

// ------------------------------------------------------------ providers beyond the four

TEST_F(Pipeline, ALocalModelNeedsNoKeyAndGetsNoAuthorizationHeader) {
  provider_.on("POST", "/v1/chat/completions", Reply::json(test::chat_reply(R"({"summary": "本地"})")));
  // An empty key stops the other providers before sending, but "local" is exempt from that check.
  // The slash at the end of the base is dropped as usual.
  use_provider("local", "", "qwen2.5:7b", provider_.base_url() + "/v1/");
  EXPECT_EQ(pl::jd_parse("职位"), parse(R"({"summary": "本地"})"));
  ASSERT_EQ(provider_.count("/v1/chat/completions"), 1u);
  const auto req = provider_.requests_to("/v1/chat/completions")[0];
  // The header must be missing altogether, not sent as "Bearer " with nothing after it.
  EXPECT_FALSE(req.header("Authorization").has_value());
  EXPECT_EQ(parse(req.body)["model"], "qwen2.5:7b");
  EXPECT_EQ(backend_.count("/v1/jd_parse"), 0u) << "the local model takes the direct road without a key";
  // Its default address is Ollama's on this computer; the model must be named.
  EXPECT_EQ(pl::PROVIDER_CONFIGS.at("local").base_url, "http://127.0.0.1:11434/v1");
  use_provider("local", "", "", provider_.base_url() + "/v1");
  EXPECT_EQ(pl::jd_parse("职位"), json::object({{"error", MODEL_MISSING}}));
  // A key given to a local server is sent.
  use_provider("local", "lm-studio", "m", provider_.base_url() + "/v1");
  pl::jd_parse("职位");
  // The key is optional for a local server rather than ignored: when one is set, it goes out like
  // any other provider's.
  EXPECT_EQ(provider_.requests_to("/v1/chat/completions").back().header("Authorization"), "Bearer lm-studio");
}

TEST_F(Pipeline, JsonModeAsksForAJsonObjectOnlyWhenSwitchedOn) {
  provider_.on("POST", "/v1/chat/completions", Reply::json(test::chat_reply("```json\n{\"a\": 1}\n```")));
  use_fake_provider();
  // Off (the default): the request stays as it was, and a fenced reply is the content object.
  EXPECT_EQ(pl::jd_parse("职位"), (json{{"content", "```json\n{\"a\": 1}\n```"}}));
  json body = parse(provider_.requests_to("/v1/chat/completions").back().body);
  EXPECT_FALSE(body.contains("response_format"));
  EXPECT_EQ(json_text::dumps(body).find("response_format"), std::string::npos);

  // The config is built by hand because use_provider has no argument for json_mode; apart from
  // that switch it is the same as the one use_fake_provider writes.
  json cfg = test::provider_config("deepseek", "sk-test", "m-1", provider_.base_url() + "/v1");
  cfg["json_mode"] = true;
  test::write_config(dir_.str(), cfg);
  pl::jd_parse("职位");
  body = parse(provider_.requests_to("/v1/chat/completions").back().body);
  // Only the request changes with the switch. The new member comes last, after temperature, so the
  // part before it is laid out as without the switch.
  EXPECT_EQ(body["response_format"], parse(R"({"type": "json_object"})"));
  std::vector<std::string> keys;
  for (auto& [k, v] : body.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "messages", "temperature", "response_format"}));
}

// Goes down the order of sources for the backend's address: TARVELO_API, then api_url in
// config.json, then the built-in default. The field source tells which one was used, and the two
// servers' different answers confirm it with real requests.
TEST_F(Pipeline, TheSavedBackendAddressIsUsedWhenTarveloApiIsNotSet) {
  FakeServer saved;
  saved.on("POST", "/v1/jd_parse", Reply::json(R"({"from": "saved"})"));
  backend_.on("POST", "/v1/jd_parse", Reply::json(R"({"from": "env"})"));
  json cfg = json::object({{"provider", "custom"}, {"api_url", saved.base_url() + "/"}});
  test::write_config(dir_.str(), cfg);

  // TARVELO_API wins.
  EXPECT_EQ(pl::backend_base().source, "env");
  EXPECT_EQ(pl::jd_parse("x"), parse(R"({"from": "env"})"));

  // The variable has to be removed and the kept value reloaded before the saved address can show;
  // removing it alone changes nothing.
  env_.set("TARVELO_API", std::nullopt);
  pl::reload_api_base();
  const pl::BackendBase b = pl::backend_base();
  EXPECT_EQ(b.source, "setting");
  EXPECT_EQ(b.url, saved.base_url()) << "a trailing slash is dropped";
  EXPECT_EQ(pl::jd_parse("x"), parse(R"({"from": "saved"})"));

  // Read at every call: a change applies at once, and an empty one falls back.
  test::write_config(dir_.str(), json::object({{"provider", "custom"}, {"api_url", ""}}));
  EXPECT_EQ(pl::backend_base().source, "default");
  EXPECT_EQ(pl::API_BASE(), pl::DEFAULT_API_BASE);

  // An address that would carry the resume in the clear is not used.
  test::write_config(dir_.str(), json::object({{"provider", "custom"}, {"api_url", "http://backend.example.invalid"}}));
  // The address is well formed, so nothing is thrown; the step answers with an error that names
  // the setting to correct, and the breaker does not count it.
  const json r = pl::jd_parse("x");
  ASSERT_TRUE(r.contains("error")) << r.dump();
  EXPECT_NE(r["error"].get<std::string>().find("“后端地址”必须以 https:// 开头"), std::string::npos);
  EXPECT_EQ(pl::breaker_state().failures, 0);

  for (const auto& [url, safe] : std::vector<std::pair<std::string, bool>>{
           {"https://api.example.com", true}, {"HTTPS://x", true}, {"http://127.0.0.1:8000", true},
           {"http://127.9.9.9", true}, {"http://localhost:3000/api", true}, {"http://[::1]:80", true},
           {"http://192.168.1.10", false}, {"http://127.0.0.1.example.com", false}, {"ftp://x", false},
           {"api.example.com", false}, {"https://", false}}) {
    EXPECT_EQ(pl::is_safe_base(url), safe) << url;
  }
}

// The settings are passed in directly instead of being read from config.json, so a user can try
// them before saving. The call must neither obey the breaker nor alter it: a few wrong guesses at
// a key would otherwise pause real jobs for half an hour.
TEST_F(Pipeline, TestConnectionSendsOneTinyRequestOutsideTheBreaker) {
  provider_.on("POST", "/v1/chat/completions", Reply::json(test::chat_reply("你好")));
  pl::ProviderConfig cfg;
  cfg.provider = "moonshot";
  cfg.api_key = "sk-test";
  cfg.model = "kimi";
  cfg.api_base = provider_.base_url() + "/v1";
  pl::breaker_set(2, 0);
  json r = pl::test_connection(cfg);
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["reply"], "你好");
  EXPECT_EQ(r["model"], "kimi");
  const json body = parse(provider_.requests_to("/v1/chat/completions").back().body);
  // One message without a system prompt and a reply limited to 16 tokens keep the trial cheap.
  EXPECT_EQ(body["messages"].size(), 1u);
  EXPECT_EQ(body["max_tokens"], 16);
  EXPECT_EQ(pl::breaker_state().failures, 2) << "a success does not touch the breaker";

  provider_.on("POST", "/v1/chat/completions", Reply::json(R"({"error": {"message": "Invalid token"}})", 401));
  r = pl::test_connection(cfg);
  EXPECT_EQ(r["ok"], false);
  // The sentence names the provider and the status, and the provider's own message is kept in it,
  // as that is often the only hint at what is wrong with the key.
  EXPECT_NE(r["error"].get<std::string>().find("moonshot 拒绝了 API 密钥（HTTP 401）"), std::string::npos) << r.dump();
  EXPECT_NE(r["error"].get<std::string>().find("Invalid token"), std::string::npos);
  EXPECT_EQ(pl::breaker_state().failures, 2) << "nor does a failure";

  // Even while the breaker is open, so that a fixed setting can be tried.
  pl::breaker_set(3, clock_.now() + 1800);
  provider_.on("POST", "/v1/chat/completions", Reply::json(test::chat_reply("好")));
  EXPECT_EQ(pl::test_connection(cfg)["ok"], true);

  cfg.api_key = "";
  EXPECT_EQ(pl::test_connection(cfg)["error"], "API Key 未设置，请在设置页填写");
  cfg.provider = "custom";
  EXPECT_NE(pl::test_connection(cfg)["error"].get<std::string>().find("请选择一个服务商"), std::string::npos);
  cfg.provider = "none";
  EXPECT_NE(pl::test_connection(cfg)["error"].get<std::string>().find("还没有选择 AI 服务"), std::string::npos);
  // The three are the success, the 401 and the trial during the pause. The empty key and the names
  // "custom" and "none" were turned away beforehand, each with a message of its own.
  EXPECT_EQ(provider_.requests_to("/v1/chat/completions").size(), 3u) << "the refused tests sent nothing";
}

TEST_F(Pipeline, AWholeJobReportsEachStepAndStopsBeforeTheNextWhenCancelled) {
  backend_.on("POST", "/v1/flash_screen", Reply::json(R"({"level": "HIGH"})"));
  backend_.on("POST", "/v1/jd_parse", Reply::json(R"({"summary": "s"})"));
  backend_.on("POST", "/v1/semantic_bridge", Reply::json(R"({"match_score": 70})"));
  backend_.on("POST", "/v1/generate_opener", Reply::json(R"({"opener": "您好"})"));
  // A queued answer is used up before the standing one set by on(), so the first check fails and
  // each later one passes, which gives exactly one rewrite.
  backend_.enqueue("POST", "/v1/harness_check", Reply::json(R"({"passed": false, "score": 60, "suggestion": "具体些"})"));
  backend_.on("POST", "/v1/harness_check", Reply::json(R"({"passed": true, "score": 90})"));
  std::vector<std::string> seen;
  pl::JobHooks hooks;
  hooks.on_step = [&](const std::string& step, int round) { seen.push_back(step + "/" + std::to_string(round)); };
  json r = pl::process_job_detailed("职位", "简历", std::nullopt, hooks);
  // The round is 0 for the steps that run once. Checks are numbered from 1, and a rewrite bears
  // the number of the check that asked for it, so P5-rewrite/1 stands between P5/1 and P5/2.
  EXPECT_EQ(seen, (std::vector<std::string>{"P1/0", "P2/0", "P3/0", "P4/0", "P5/1", "P5-rewrite/1", "P5/2"}));
  EXPECT_EQ(r["skip"], false);
  EXPECT_EQ(r["steps"]["P1"], parse(R"({"level": "HIGH"})"));
  EXPECT_EQ(r["steps"]["P3"]["match_score"], 70);
  // The entry for P5 is a list with one element per round, each holding its check and, where the
  // check failed, the rewrite that followed. The other steps keep their plain answer.
  ASSERT_EQ(r["steps"]["P5"].size(), 2u);
  EXPECT_EQ(r["steps"]["P5"][0]["check"]["score"], 60);
  EXPECT_EQ(r["steps"]["P5"][0]["rewrite"], parse(R"({"opener": "您好"})"));
  EXPECT_EQ(r["steps"]["P5"][1]["check"]["score"], 90);
  std::vector<std::string> keys;
  for (auto& [k, v] : r.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"skip", "opener", "jd", "bridge", "steps"}));

  // Cancelled after P2 began: P3 is never asked.
  backend_.clear_requests();
  bool cancel = false;
  // Raises the flag from P2's own report. P2 is still asked once and its answer kept under steps,
  // since cancelling does not break off a step in progress; the job looks at the flag again before
  // P3 and ends there, with the flag "cancelled" beside the error text.
  hooks.on_step = [&](const std::string& step, int) { if (step == "P2") cancel = true; };
  hooks.cancelled = [&] { return cancel; };
  r = pl::process_job_detailed("职位", "简历", std::nullopt, hooks);
  EXPECT_EQ(r["cancelled"], true);
  EXPECT_TRUE(r["error"].is_string());
  EXPECT_EQ(backend_.count("/v1/jd_parse"), 1u);
  EXPECT_EQ(backend_.count("/v1/semantic_bridge"), 0u);
  EXPECT_TRUE(r["steps"].contains("P2"));
}

}  // namespace
}  // namespace tarvelo
