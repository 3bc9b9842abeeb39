// The AI pipeline through the real program: POST /api/bridge/pipeline-step and
// /api/bridge/process-job over loopback, with a fake backend (TARVELO_API) and
// a fake chat provider configured in config.json.
#include <gtest/gtest.h>
#include <httplib.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/prompts_v2.h"
#include "lib/files.h"
#include "lib/json_text.h"
#include "tests/support/fake_server.h"
#include "tests/support/pipeline_fakes.h"
#include "tests/support/program.h"

namespace tarvelo {
namespace {

using test::Reply;

// These tests start the real program, post pipeline requests to it over HTTP and check both the
// answer and the requests that fake servers recorded. Each test scripts its fakes first, then
// builds a Bridge on the backend's address and waits for ready() before the first step. The fakes
// are declared before the Bridge, so the program is torn down while they still exist. Expected
// request bodies are mostly compared as text, so key order and spacing count as well as values.
json parse(const std::string& s) { return json_text::parse(s); }
// Gives the JSON string literal with its quotes and escapes, ready to be spliced into an expected
// body.
std::string quoted(const std::string& s) { return json_text::dumps(json(s)); }

// A running program with its own APP_DIR, talking to `backend`.
struct Bridge {
  explicit Bridge(const std::string& api_base) {
    test::ProgramOptions o;
    o.app_dir = dir.str();
    o.env["TARVELO_API"] = api_base;
    // Proxy variables inherited from the developer's shell could send the loopback requests
    // through a proxy instead of to the fakes.
    o.unset_env = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
    test::write_config(dir.str(), json::object({{"provider", "custom"}}));  // the backend chosen
    // Created last, so the folder, the environment and config.json are in place when the program
    // starts.
    program = std::make_unique<test::Program>(o);
  }
  bool ready() { return program->wait_ready(60); }

  // Failures come back as JSON too, so a comparison in a test fails with the cause in view. No
  // connection gives "transport_error", and a 500 gives {"status": 500, "body": ...}. Neither has
  // an "error" key, so a test that finds "error" knows the program itself answered with 200.
  json post(const std::string& route, const json& body) {
    httplib::Client c("127.0.0.1", program->port());
    c.set_default_headers({{test::TOKEN_HEADER, program->token()}});
    c.set_connection_timeout(30);
    // In seconds, and generous because a whole job answers only after several backend calls.
    c.set_read_timeout(180);
    auto r = c.Post(route, json_text::dumps(body), "application/json");
    if (!r) return json::object({{"transport_error", httplib::to_string(r.error())}});
    if (r->status != 200) return json::object({{"status", r->status}, {"body", r->body}});
    return parse(r->body);
  }
  // The data is encoded twice: "data" holds JSON text, not an object. For example {"jd_text": "x"}
  // travels as "data": "{\"jd_text\": \"x\"}".
  json step(const std::string& name, const json& data) {
    return post("/api/bridge/pipeline-step",
                json::object({{"step", name}, {"data", json_text::dumps(data)}}));
  }

  // Declared before the program because members are destroyed in reverse order: the program goes
  // first, then the folder it works in.
  test::TempDir dir;
  std::unique_ptr<test::Program> program;
};

// One step with what must come out on both roads. The payload is deliberately left without its
// closing brace, because the test appends system_prompt and the brace itself.
struct StepCase {
  const char* step;
  std::string data;     // what the page sends
  std::string payload;  // the backend payload before system_prompt
  std::string user;     // the provider's user message
};

// The rows pin how page fields are renamed or dropped: jd_text becomes jd, flash_screen does not
// pass on resume_text, and a null context in check_reply becomes {}.
const std::vector<StepCase>& seven_steps() {
  static const std::vector<StepCase> c = {
      {"flash_screen", R"({"card_fields": {"title": "后端", "salary": "20K"}, "resume_text": "r"})",
       R"({"fields": {"title": "后端", "salary": "20K"})", R"({"title": "后端", "salary": "20K"})"},
      {"jd_parse", R"({"jd_text": "岗位：Go\n三年"})", R"({"jd": "岗位：Go\n三年")", "岗位：Go\n三年"},
      {"semantic_bridge", R"({"jd_parsed": {"core_skills": []}, "resume_text": "我的简历"})",
       R"({"jd": {"core_skills": []}, "resume": "我的简历")", "JD解析结果:\n{\"core_skills\": []}\n\n用户简历:\n我的简历"},
      {"generate_opener", R"({"material": {"highlight_points": ["甲"]}, "resume_text": "简历"})",
       R"({"material": {"highlight_points": ["甲"]}, "resume": "简历")",
       "匹配素材:\n{\"highlight_points\": [\"甲\"]}\n\n用户简历:\n简历"},
      {"harness_check", R"({"opener": "您好，我做了5年Go"})", R"({"opener": "您好，我做了5年Go")", "您好，我做了5年Go"},
      {"check_reply", R"({"reply_text": "方便聊聊吗", "context": null})", R"({"reply": "方便聊聊吗", "context": {})",
       "HR回复:\n方便聊聊吗\n\n上下文:\n{}"},
      {"generate_resume", R"({"jd_text": "目标", "resume_text": "原文"})", R"({"jd": "目标", "resume": "原文")",
       "目标JD:\n目标\n\n用户原始简历:\n原文"},
  };
  return c;
}

TEST(PipelineBridge, EachStepOnBothRoads) {
  test::FakeServer backend;
  test::FakeServer provider;
  backend.on("GET", "/v1/experiments/active", Reply::json(R"({"experiments": []})"));
  // The reply names the requested path, so the step's answer alone shows which route was called.
  backend.set_handler([](const test::RecordedRequest& r) { return Reply::json("{\"backend\": \"" + r.path + "\"}"); });
  // Sends the user message back inside the chat content as JSON text. A step that answers {"echo":
  // ...} has therefore both sent the right message and parsed the content it received.
  provider.set_handler([](const test::RecordedRequest& r) {
    json body = parse(r.body);
    std::string content = json_text::dumps(json::object({{"echo", body["messages"][1]["content"]}}));
    return Reply::json(test::chat_reply(content));
  });
  Bridge bridge(backend.base_url());
  ASSERT_TRUE(bridge.ready()) << bridge.program->output();

  // The backend road: no provider configured.
  for (const auto& c : seven_steps()) {
    SCOPED_TRACE(std::string("backend ") + c.step);
    backend.clear_requests();
    json r = bridge.step(c.step, parse(c.data));
    EXPECT_EQ(r, json::object({{"backend", std::string("/v1/") + c.step}}));
    auto reqs = backend.requests_to(std::string("/v1/") + c.step);
    ASSERT_EQ(reqs.size(), 1u);
    // Compared byte for byte: system_prompt must be the last key, after the payload of the row.
    EXPECT_EQ(reqs[0].body, c.payload + ", \"system_prompt\": " + quoted(prompts_v2::PROMPTS_V2.at(c.step)) + "}");
    EXPECT_EQ(reqs[0].header("Content-Type").value_or(""), "application/json");
  }
  EXPECT_TRUE(provider.requests().empty());

  // The direct road: the provider of config.json, read afresh on the next step.
  test::write_config(bridge.dir.str(), test::provider_config("zhipu", "sk-int", "", provider.base_url() + "/v4/"));
  for (const auto& c : seven_steps()) {
    SCOPED_TRACE(std::string("direct ") + c.step);
    backend.clear_requests();
    provider.clear_requests();
    json r = bridge.step(c.step, parse(c.data));
    EXPECT_EQ(r, json::object({{"echo", c.user}}));
    auto reqs = provider.requests();
    ASSERT_EQ(reqs.size(), 1u);
    // The configured base address ends in a slash, and the joined path must still have just one
    // before "chat".
    EXPECT_EQ(reqs[0].target, "/v4/chat/completions");
    EXPECT_EQ(reqs[0].header("Authorization").value_or(""), "Bearer sk-int");
    json body = parse(reqs[0].body);
    EXPECT_EQ(body["model"], "glm-4-plus");
    EXPECT_EQ(body["messages"][0]["content"], prompts_v2::PROMPTS_V2.at(c.step));
    EXPECT_EQ(body["temperature"], 0.7);
    // Only the experiments load went to the backend.
    EXPECT_EQ(backend.requests().size(), 1u);
  }
}

// The fourth call uses another step on purpose: three failures of jd_parse also block check_reply,
// so the count is shared between steps.
TEST(PipelineBridge, BreakerOpensAfterThreeRefusedConnections) {
  Bridge bridge("http://127.0.0.1:" + std::to_string(test::refused_port()));
  ASSERT_TRUE(bridge.ready()) << bridge.program->output();
  for (int i = 0; i < 3; ++i) {
    json r = bridge.step("jd_parse", parse(R"({"jd_text": "x"})"));
    ASSERT_TRUE(r.contains("error")) << json_text::dumps(r);
    // The first three calls must report the connection failure itself, not an already open
    // breaker.
    EXPECT_NE(r["error"], "breaker_open");
  }
  json r = bridge.step("check_reply", parse(R"({"reply_text": "好"})"));
  EXPECT_EQ(r["error"], "breaker_open");
  // The JSON type matters here: 30.0 would pass, the integer 30 would not.
  EXPECT_TRUE(r["retry_after"].is_number_float());
}

// The count runs 1, 2 with the first 503 answers, back to 0 with the slow success, then 1, 2, 3,
// which opens the breaker.
TEST(PipelineBridge, BreakerCountsErrorStatusesButNotSlowAnswers) {
  test::FakeServer backend;
  backend.on("GET", "/v1/experiments/active", Reply::json(R"({"experiments": []})"));
  Reply slow = Reply::json(R"({"ok": "slow"})");
  slow.delay_seconds = 1.5;
  backend.on("POST", "/v1/harness_check", slow);
  backend.on("POST", "/v1/jd_parse", Reply::text("overloaded", 503));
  Bridge bridge(backend.base_url());
  ASSERT_TRUE(bridge.ready()) << bridge.program->output();

  EXPECT_TRUE(bridge.step("jd_parse", parse(R"({"jd_text": "x"})")).contains("error"));
  EXPECT_TRUE(bridge.step("jd_parse", parse(R"({"jd_text": "x"})")).contains("error"));
  // A slow answer within the time-out is a success and clears the count.
  EXPECT_EQ(bridge.step("harness_check", parse(R"({"opener": "o"})")), parse(R"({"ok": "slow"})"));
  for (int i = 0; i < 3; ++i) {
    json r = bridge.step("jd_parse", parse(R"({"jd_text": "x"})"));
    // Without the reset, the call with i = 0 would be the third failure and i = 1 would already
    // get breaker_open.
    EXPECT_NE(r["error"], "breaker_open") << i;
  }
  // Two calls before the slow answer and three after it, all of which reached the backend.
  EXPECT_EQ(backend.count("/v1/jd_parse"), 5u);
  json r = bridge.step("harness_check", parse(R"({"opener": "o"})"));
  EXPECT_EQ(r["error"], "breaker_open");
  // Still only the slow call: an open breaker answers without contacting the backend.
  EXPECT_EQ(backend.count("/v1/harness_check"), 1u);
}

// The single variant has all the traffic, so the choice is certain. Its config replaces the whole
// material rather than merging: {"a": 1} is gone and only the tone remains.
TEST(PipelineBridge, ExperimentsApplyAndReport) {
  test::FakeServer backend;
  backend.on("GET", "/v1/experiments/active",
             Reply::json(R"({"experiments": [{"id": "e1", "target_step": "generate_opener", "status": "running",
               "variants": [{"id": "v1", "variant_name": "温和", "traffic_percentage": 100,
                             "config": {"material": {"tone": "温和"}}}]}]})"));
  backend.on("POST", "/v1/generate_opener", Reply::json(R"({"opener": "您好", "opening_id": "o-1"})"));
  backend.on("POST", "/v1/experiments/event", Reply::json("{}"));
  Bridge bridge(backend.base_url());
  ASSERT_TRUE(bridge.ready()) << bridge.program->output();

  json r = bridge.step("generate_opener", parse(R"({"material": {"a": 1}, "resume_text": "简历"})"));
  EXPECT_EQ(r, parse(R"({"opener": "您好", "opening_id": "o-1"})"));
  auto steps = backend.requests_to("/v1/generate_opener");
  ASSERT_EQ(steps.size(), 1u);
  json payload = parse(steps[0].body);
  // The prompt is covered by the step table; removing it leaves a short text that still checks the
  // order of the other keys.
  payload.erase("system_prompt");
  EXPECT_EQ(json_text::dumps(payload),
            R"({"material": {"tone": "温和"}, "resume": "简历", "experiment_id": "e1", "variant_id": "v1"})");
  // The experiments load, the step and the event make three. The event may arrive after the step
  // has answered, so it is waited for before being counted.
  ASSERT_TRUE(backend.wait_for_requests(3, 30));
  auto events = backend.requests_to("/v1/experiments/event");
  ASSERT_EQ(events.size(), 1u);
  // The opening_id comes from the step's reply, the other two ids from the experiment.
  EXPECT_EQ(events[0].body, R"({"experiment_id": "e1", "variant_id": "v1", "opening_id": "o-1", "event_type": "sent"})");
}

TEST(PipelineBridge, ProcessJobRunsAWholeJob) {
  test::FakeServer backend;
  backend.on("GET", "/v1/experiments/active", Reply::json(R"({"experiments": []})"));
  backend.on("POST", "/v1/flash_screen", Reply::json(R"({"level": "MED", "reason": "缺薪资"})"));
  backend.on("POST", "/v1/jd_parse", Reply::json(R"({"summary": "Go后端"})"));
  backend.on("POST", "/v1/semantic_bridge", Reply::json(R"({"match_score": 80, "skip": false})"));
  // Queued replies are used up in order, one per call: the first opener is rejected with a
  // suggestion, the second passes, so the job must go round twice.
  backend.enqueue("POST", "/v1/generate_opener", Reply::json(R"({"opener": "第一版"})"));
  backend.enqueue("POST", "/v1/harness_check", Reply::json(R"({"passed": false, "suggestion": "加上关键词"})"));
  backend.enqueue("POST", "/v1/generate_opener", Reply::json(R"({"opener": "第二版"})"));
  backend.enqueue("POST", "/v1/harness_check", Reply::json(R"({"passed": true, "score": 90})"));
  Bridge bridge(backend.base_url());
  ASSERT_TRUE(bridge.ready()) << bridge.program->output();

  json r = bridge.post("/api/bridge/process-job",
                       parse(R"({"jd_text": "职位描述", "resume_text": "简历", "card_fields": {"title": "Go"}})"));
  // The answer, then every step's result for the page.
  const std::string text = json_text::dumps(r);
  // Cutting before "steps" also drops the outer closing brace, which is why the expected text ends
  // with the brace of "bridge".
  EXPECT_EQ(text.substr(0, text.find(", \"steps\"")),
            R"({"skip": false, "opener": "第二版", "jd": {"summary": "Go后端"}, "bridge": {"match_score": 80, "skip": false})");
  EXPECT_EQ(r["steps"]["P5"].size(), 2u);
  EXPECT_EQ(backend.count("/v1/generate_opener"), 2u);
  EXPECT_EQ(backend.count("/v1/harness_check"), 2u);

  // Without jd_text the job must still give a normal answer that carries an error.
  json bad = bridge.post("/api/bridge/process-job", parse(R"({"resume_text": "简历"})"));
  EXPECT_TRUE(bad.contains("error")) << json_text::dumps(bad);
}

}  // namespace
}  // namespace tarvelo
