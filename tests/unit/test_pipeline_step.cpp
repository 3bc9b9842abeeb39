// The bridge's pipeline-step service and whole-job operation, called directly
// on a BridgeAPI with a fake backend and a temporary APP_DIR.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include <memory>
#include <string>
#include <vector>

#include "core/pipeline.h"
#include "core/prompts_v2.h"
#include "lib/json_text.h"
#include "lib/rng.h"
#include "tests/support/fake_backend.h"
#include "tests/support/fake_server.h"
#include "tests/support/pipeline_fakes.h"
#include "tests/support/program.h"
#include "tray/api.h"

namespace tarvelo {
namespace {

using test::Reply;

json parse(const std::string& s) { return json_text::parse(s); }

// The payload a step sent, without its system prompt.
json payload_of(const test::RecordedRequest& r) {
  json p = parse(r.body);
  p.erase("system_prompt");
  return p;
}

// Each test starts with a closed breaker, a stored resume, an empty experiments list and a backend
// that answers every step. Tests then replace single routes with backend_.on, which wins over the
// general handler set here.
class PipelineStep : public test::BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    // The breaker state belongs to the pipeline namespace, not to api_, so it outlives a fixture.
    // It is reset here and again in TearDown, or a test that opens it would make the next test's
    // steps fail.
    pipeline::breaker_reset();
    api_ = std::make_unique<api::BridgeAPI>();
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without the
    // resume it expects in the payloads.
    ASSERT_TRUE(api_->resume_mgr.save(std::string("存储的简历")));
    serve_experiments(R"({"experiments": []})");
    // The default answer names the path that was called, so a result alone shows which endpoint
    // produced it: jd_parse yields {"step": "/v1/jd_parse"}.
    backend_.set_handler([](const test::RecordedRequest& r) {
      return Reply::json("{\"step\": \"" + r.path + "\"}");
    });
  }
  void TearDown() override { pipeline::breaker_reset(); }

  // Serves one running experiment with a single variant at 100 percent, so no draw can pick
  // another. variant_extra is pasted into the variant object directly after the percentage, so it
  // must be empty or begin with a comma, as in `, "config": {...}`. Both arguments go in unescaped
  // and must already be valid inside JSON.
  void experiment_on(const std::string& step, const std::string& variant_extra) {
    serve_experiments(R"({"experiments": [{"id": "exp-9", "target_step": ")" + step +
                      R"(", "status": "running", "variants": [{"id": 42, "variant_name": "甲", "traffic_percentage": 100)" +
                      variant_extra + "}]}]}");
  }
  std::vector<test::RecordedRequest> step_requests(const std::string& step) {
    return backend_.requests_to("/v1/" + step);
  }

  std::unique_ptr<api::BridgeAPI> api_;
  // Members are initialised in declaration order and use_draws_ takes draws_ in its initialiser,
  // so this line must stay above it. Destruction runs the other way round, which ends the override
  // before the draws are released.
  std::shared_ptr<rng::Scripted> draws_ = std::make_shared<rng::Scripted>();
  rng::ScopedRandom use_draws_{draws_};
};

TEST_F(PipelineStep, EmptyDataLeavesARequiredArgumentMissing) {
  // Seven ways of sending nothing: empty text, null, an empty object as text or as a value, an
  // empty list, zero and false. They all count as "no arguments", so the error comes from the
  // absent jd_text and not from the type of the data.
  for (const json& data : {json(""), json(nullptr), json("{}"), json::object(), json::array(), json(0), json(false)}) {
    SCOPED_TRACE(json_text::dumps(data));
    backend_.clear_requests();
    json r = api_->run_pipeline_step("jd_parse", data);
    ASSERT_TRUE(r.is_object());
    EXPECT_EQ(r.size(), 1u);
    EXPECT_TRUE(r.contains("error"));
    // The experiments are loaded before the arguments are checked, so even a call that fails costs
    // this one request. The step itself is not reached.
    EXPECT_EQ(backend_.count("/v1/experiments/active"), 1u);
    EXPECT_EQ(step_requests("jd_parse").size(), 0u);
  }
}

TEST_F(PipelineStep, OnlyTheStepsArgumentsReachIt) {
  // jd_text is an argument of this step and travels under the name jd. The other two keys are not
  // arguments of it and are dropped.
  json r = api_->run_pipeline_step("jd_parse", R"({"jd_text": "职位", "extra": 1, "resume_text": "x"})");
  EXPECT_EQ(r, parse(R"({"step": "/v1/jd_parse"})"));
  auto reqs = step_requests("jd_parse");
  ASSERT_EQ(reqs.size(), 1u);
  // The body is compared as raw text, not as parsed JSON. That pins the key order, the blank after
  // each colon and comma, and that Chinese text is sent unescaped.
  EXPECT_EQ(reqs[0].body, "{\"jd\": \"职位\", \"system_prompt\": " +
                              json_text::dumps(json(prompts_v2::P2_JD_PARSE_V2)) + "}");
  // The order of the loads: experiments first, then the step.
  auto all = backend_.requests();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].path, "/v1/experiments/active");
}

TEST_F(PipelineStep, TheStoredResumeFillsInUnlessThePageSentOne) {
  struct Case {
    const char* data;
    json resume;
  };
  // What counts is whether the key is present, not its value. Only the first case, without
  // resume_text, gets the stored resume; an empty text or null from the page is sent on as it is.
  for (const Case& c : {Case{R"({"jd_parsed": {"a": 1}})", json("存储的简历")},
                        Case{R"({"jd_parsed": {"a": 1}, "resume_text": ""})", json("")},
                        Case{R"({"jd_parsed": {"a": 1}, "resume_text": null})", json(nullptr)},
                        Case{R"({"jd_parsed": {"a": 1}, "resume_text": "页面的简历"})", json("页面的简历")}}) {
    SCOPED_TRACE(c.data);
    backend_.clear_requests();
    api_->run_pipeline_step("semantic_bridge", c.data);
    auto reqs = step_requests("semantic_bridge");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(payload_of(reqs[0]), json::object({{"jd", {{"a", 1}}}, {"resume", c.resume}}));
  }
}

TEST_F(PipelineStep, AStepOutsideTheSevenStillLoadsExperiments) {
  // The step name is checked after the experiments are loaded. The one request in the log is
  // therefore that load, and nothing is posted for p8.
  EXPECT_EQ(api_->run_pipeline_step("p8", R"({"jd_text": "x"})"), parse(R"({"error": "unknown prompt: p8"})"));
  EXPECT_EQ(backend_.count("/v1/experiments/active"), 1u);
  EXPECT_EQ(backend_.requests().size(), 1u);
}

TEST_F(PipelineStep, AVariantConfigOverridesArguments) {
  // The config uses the step's argument names, resume_text and jd_parsed, and is applied before
  // they are renamed to resume and jd. It beats both the page's jd_parsed and the stored resume.
  // tone is no argument of the step, so it never reaches the wire.
  experiment_on("semantic_bridge", R"(, "config": {"resume_text": "实验简历", "jd_parsed": {"v": 2}, "tone": "x"})");
  api_->run_pipeline_step("semantic_bridge", R"({"jd_parsed": {"a": 1}})");
  auto reqs = step_requests("semantic_bridge");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(payload_of(reqs[0]), parse(R"({"jd": {"v": 2}, "resume": "实验简历"})"));
  // No opener in the result: no event.
  EXPECT_EQ(backend_.count("/v1/experiments/event"), 0u);
}

TEST_F(PipelineStep, AVariantOnTheOpenerTravelsAndIsReported) {
  // The config is a list here, so it has no arguments to override. The variant is assigned all the
  // same: its ids go into the request and into the event.
  experiment_on("generate_opener", R"(, "config": [1, 2])");
  struct Case {
    std::string answer;
    std::optional<std::string> event;
  };
  // Only a non-empty opener produces an event. If the answer has no opening_id, the event carries
  // an empty text in its place; an empty opener, an empty list or an error object produces none.
  for (const Case& c : {
           Case{R"({"opener": "您好", "opening_id": "op-7"})",
                R"({"experiment_id": "exp-9", "variant_id": 42, "opening_id": "op-7", "event_type": "sent"})"},
           Case{R"({"opener": "您好"})",
                R"({"experiment_id": "exp-9", "variant_id": 42, "opening_id": "", "event_type": "sent"})"},
           Case{R"({"opener": ""})", std::nullopt},
           Case{R"({"opener": []})", std::nullopt},
           Case{R"({"error": "x"})", std::nullopt},
       }) {
    SCOPED_TRACE(c.answer);
    backend_.clear_requests();
    backend_.on("POST", "/v1/generate_opener", Reply::json(c.answer));
    // The page sends ids of its own, "page" for both. The assigned ones, exp-9 and 42, replace
    // them in the payload below.
    json r = api_->run_pipeline_step(
        "generate_opener", R"({"material": {"m": "素材"}, "experiment_id": "page", "variant_id": "page"})");
    EXPECT_EQ(r, parse(c.answer));
    auto reqs = step_requests("generate_opener");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(payload_of(reqs[0]),
              parse(R"({"material": {"m": "素材"}, "resume": "存储的简历", "experiment_id": "exp-9", "variant_id": 42})"));
    auto events = backend_.requests_to("/v1/experiments/event");
    ASSERT_EQ(events.size(), c.event ? 1u : 0u);
    if (c.event) {
      EXPECT_EQ(events[0].body, *c.event);
    }
  }
}

TEST_F(PipelineStep, TheEventCarriesTheAssignmentNotTheOverriddenIds) {
  // The config overrides the two ids in the request, so the step sees cfg-e, while the event must
  // still name the variant that was really drawn: exp-9 and 42.
  experiment_on("generate_opener", R"(, "config": {"experiment_id": "cfg-e", "variant_id": "cfg-v"})");
  backend_.on("POST", "/v1/generate_opener", Reply::json(R"({"opener": "好"})"));
  api_->run_pipeline_step("generate_opener", R"({"material": {}})");
  auto reqs = step_requests("generate_opener");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(payload_of(reqs[0])["experiment_id"], "cfg-e");
  auto events = backend_.requests_to("/v1/experiments/event");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(parse(events[0].body)["experiment_id"], "exp-9");
  EXPECT_EQ(parse(events[0].body)["variant_id"], 42);
}

TEST_F(PipelineStep, AnExperimentWithoutVariantsAppliesNothing) {
  // This experiment has no variants key at all, which means "nothing to apply": no ids, no event,
  // no error. An empty variants list is a different matter and turns into an error, as the table
  // in FailuresBecomeErrorObjects shows.
  backend_.on("GET", "/v1/experiments/active",
              Reply::json(R"({"experiments": [{"id": 1, "target_step": "generate_opener", "status": "running"}]})"));
  backend_.on("POST", "/v1/generate_opener", Reply::json(R"({"opener": "好"})"));
  EXPECT_EQ(api_->run_pipeline_step("generate_opener", R"({"material": {}})"), parse(R"({"opener": "好"})"));
  auto reqs = step_requests("generate_opener");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_FALSE(payload_of(reqs[0]).contains("experiment_id"));
  EXPECT_EQ(backend_.count("/v1/experiments/event"), 0u);
}

TEST_F(PipelineStep, FailuresBecomeErrorObjects) {
  // data is what the page would pass, and step_called tells whether the failure comes before the
  // step is posted (no POST) or only after its answer (one POST).
  struct Case {
    const char* what;
    json step;
    json data;
    std::function<void()> setup;
    bool step_called;
  };
  // Non-empty data has to be a text that holds a JSON object. "{oops" does not parse, "[1]",
  // "null" and "\"jd\"" parse to something else, and a ready-made object or the number 3 is not a
  // text. An empty object is accepted as no data, a filled one is refused.
  const std::vector<Case> cases = {
      {"data not JSON", "jd_parse", "{oops", [] {}, false},
      {"data holds a list", "jd_parse", "[1]", [] {}, false},
      {"data holds null", "jd_parse", "null", [] {}, false},
      {"data holds a text", "jd_parse", "\"jd\"", [] {}, false},
      {"data is a non-empty object", "jd_parse", json::object({{"jd_text", "x"}}), [] {}, false},
      {"data is a number", "jd_parse", json(3), [] {}, false},
      {"a malformed experiment on the step",
       "jd_parse", R"({"jd_text": "x"})",
       [this] {
         backend_.on("GET", "/v1/experiments/active",
                     Reply::json(R"({"experiments": [{"id": 1, "target_step": "jd_parse", "variants": []}]})"));
       },
       false},
      {"a result that is not an object under a variant",
       "check_reply", R"({"reply_text": "好"})",
       [this] {
         // The variant has no config, so the step runs normally and is posted once. The failure
         // comes afterwards, when the list it answered has to be handled as an object because a
         // variant is active.
         experiment_on("check_reply", "");
         backend_.on("POST", "/v1/check_reply", Reply::json("[\"list\"]"));
       },
       true},
      // Last: the backend stays out of reach from here on.
      {"the address cannot become a request",
       "jd_parse", R"({"jd_text": "x"})",
       [this] {
         // The address has no scheme in front of the host. It is put into the environment first
         // and then read by reload_api_base, so the two calls must keep this order.
         env_.set("TARVELO_API", "127.0.0.1:9/api");
         pipeline::reload_api_base();
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    backend_.clear_requests();
    c.setup();
    json r = api_->run_pipeline_step(c.step, c.data);
    ASSERT_TRUE(r.is_object()) << json_text::dumps(r);
    EXPECT_EQ(r.size(), 1u) << json_text::dumps(r);
    ASSERT_TRUE(r.contains("error"));
    EXPECT_TRUE(r["error"].is_string());
    EXPECT_NE(r["error"], "");
    std::size_t steps = 0;
    // The experiments are fetched with GET, so counting POSTs counts the step. An event would be a
    // POST as well, so the case that expects 1 also proves that no event followed the bad answer.
    for (const auto& q : backend_.requests())
      if (q.method == "POST") ++steps;
    EXPECT_EQ(steps, c.step_called ? 1u : 0u);
  }
}

TEST_F(PipelineStep, ResultsThatAreFailuresPassThroughUnchanged) {
  // With the breaker open, the step's answer is an error object with a second key, retry_after,
  // which repeats the value set here. It must reach the caller with both keys and not be reduced
  // to a bare error.
  pipeline::breaker_set(3, 4'000'000'000.0);
  EXPECT_EQ(api_->run_pipeline_step("jd_parse", R"({"jd_text": "x"})"),
            parse(R"({"error": "breaker_open", "retry_after": 4000000000.0})"));
  // Without this reset the next call would be stopped by the open breaker, and the 503 would never
  // be received. It also brings the count to zero, so the single failed request gives exactly 1.
  pipeline::breaker_reset();
  backend_.on("POST", "/v1/jd_parse", Reply::text("down", 503));
  json r = api_->run_pipeline_step("jd_parse", R"({"jd_text": "x"})");
  EXPECT_TRUE(r.contains("error"));
  EXPECT_EQ(pipeline::breaker_state().failures, 1);
}

TEST_F(PipelineStep, ProcessJobOperation) {
  backend_.on("POST", "/v1/flash_screen", Reply::json(R"({"level": "LOW", "reason": "不合适"})"));
  json r = api_->process_job(parse(R"({"jd_text": "职位", "card_fields": {"title": "t"}})"));
  EXPECT_EQ(r["skip"], true);
  EXPECT_EQ(r["reason"], "不合适");
  EXPECT_EQ(r["steps"], parse(R"({"P1": {"level": "LOW", "reason": "不合适"}})"));
  auto reqs = step_requests("flash_screen");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(payload_of(reqs[0]), parse(R"({"fields": {"title": "t"}})"));

  // The whole road, with the stored resume; every step's result comes along.
  backend_.on("POST", "/v1/flash_screen", Reply::json(R"({"level": "HIGH"})"));
  backend_.on("POST", "/v1/jd_parse", Reply::json(R"({"summary": "s"})"));
  backend_.on("POST", "/v1/semantic_bridge", Reply::json(R"({"skip": false})"));
  backend_.on("POST", "/v1/generate_opener", Reply::json(R"({"opener": "您好"})"));
  backend_.on("POST", "/v1/harness_check", Reply::json(R"({"passed": true, "score": 91})"));
  r = api_->process_job(parse(R"({"jd_text": "职位"})"));
  EXPECT_EQ(json_text::dumps(r).substr(0, json_text::dumps(r).find(", \"steps\"")),
            R"({"skip": false, "opener": "您好", "jd": {"summary": "s"}, "bridge": {"skip": false})");
  EXPECT_EQ(r["steps"]["P5"][0]["check"]["score"], 91);
  EXPECT_EQ(payload_of(step_requests("semantic_bridge").back())["resume"], "存储的简历");
  EXPECT_EQ(payload_of(step_requests("flash_screen").back()), parse(R"({"fields": {}})"));

  for (const json& bad : {json::array(), parse(R"({"resume_text": "r"})")}) {
    json e = api_->process_job(bad);
    EXPECT_TRUE(e.contains("error")) << json_text::dumps(e);
  }
  // An answer that is not an object fails the job, in words.
  backend_.on("POST", "/v1/flash_screen", Reply::json("[1]"));
  r = api_->process_job(parse(R"({"jd_text": "职位"})"));
  EXPECT_EQ(r["error"].get<std::string>().rfind("快速筛选失败：模型的回答是列表", 0), 0u) << json_text::dumps(r);
  EXPECT_EQ(r["failure"], "not_json");
  EXPECT_FALSE(r.contains("skip"));
}

// Before a service is chosen the service, the whole job and a new opener say
// so, without a request to the backend (experiments included), and leave no
// record in the history.
TEST_F(PipelineStep, NothingChosenSendsNothingAndRecordsNothing) {
  test::write_config(dir_.str(), json::object({{"provider", "none"}}));
  experiment_on("jd_parse", "");
  const json no_service = json::object({{"error", pipeline::NO_SERVICE_ERROR}});
  EXPECT_EQ(api_->run_pipeline_step("jd_parse", R"({"jd_text": "招聘 Go 工程师"})"), no_service);
  EXPECT_EQ(api_->run_pipeline_step("flash_screen", R"({"card_fields": {"title": "Go 工程师"}})"), no_service);
  json job = api_->process_job(parse(R"({"jd_text": "招聘 Go 工程师"})"));
  EXPECT_EQ(job["error"], pipeline::NO_SERVICE_ERROR);
  EXPECT_EQ(api_->regenerate_opener(parse(R"({"material": {}})")), no_service);
  EXPECT_TRUE(backend_.requests().empty()) << backend_.requests()[0].path;
  EXPECT_EQ(api_->history_list({})["total"], 0);
}

TEST_F(PipelineStep, AWholeJobWithoutAResumeIsRefusedBeforeAnyStep) {
  api_->resume_mgr.clear();
  // The key absent, an empty text, blanks only (including the ideographic space U+3000) and null
  // all count as no resume. This is stricter than a single step, which sends an empty resume_text
  // on unchanged.
  for (const char* body : {R"({"jd_text": "职位"})", R"({"jd_text": "职位", "resume_text": ""})",
                           R"({"jd_text": "职位", "resume_text": " \n\u3000"})", R"({"jd_text": "职位", "resume_text": null})"}) {
    SCOPED_TRACE(body);
    const json r = api_->process_job(parse(body));
    ASSERT_TRUE(r.contains("error")) << r.dump();
    // The message must both say that there is no resume yet and contain the words for "my resume",
    // so the wording cannot change without this test.
    EXPECT_NE(r["error"].get<std::string>().find("还没有简历"), std::string::npos) << r.dump();
    EXPECT_NE(r["error"].get<std::string>().find("我的简历"), std::string::npos) << r.dump();
  }
  EXPECT_EQ(step_requests("flash_screen").size(), 0u);
  // A resume the page sent stands in for the stored one.
  backend_.on("POST", "/v1/flash_screen", Reply::json(R"({"level": "LOW"})"));
  // LOW ends the job at P1, so one route is enough to show that the job got past the resume check.
  EXPECT_EQ(api_->process_job(parse(R"({"jd_text": "职位", "resume_text": "我的简历"})"))["skip"], true);
}

TEST_F(PipelineStep, AWholeJobShowsItsStepAndStopsBeforeTheNextWhenCancelled) {
  // Two signals hold the job still inside P3: at_p3 tells the test that the job has arrived there,
  // and go_on lets it continue.
  std::promise<void> at_p3, go_on;
  std::shared_future<void> go = go_on.get_future().share();
  backend_.on("POST", "/v1/flash_screen", Reply::json(R"({"level": "HIGH"})"));
  backend_.on("POST", "/v1/jd_parse", Reply::json(R"({"summary": "s"})"));
  // A promise can be fulfilled only once and a second set_value would throw, so only the first
  // request to semantic_bridge may enter the branch.
  std::atomic<bool> once{true};
  // A reply returned from the gate is the answer; nullopt leaves the request to the routes set
  // above.
  backend_.set_gate([&](const test::RecordedRequest& req) -> std::optional<Reply> {
    if (req.path == "/v1/semantic_bridge" && once.exchange(false)) {
      at_p3.set_value();
      go.wait();
      return Reply::json(R"({"match_score": 77})");
    }
    return std::nullopt;
  });
  EXPECT_EQ(api_->process_job_progress()["running"], false);
  // The job needs a thread of its own because it blocks in the gate. With a deferred launch it
  // would not start before job.get(), and the wait below would never end.
  auto job = std::async(std::launch::async, [&] { return api_->process_job(parse(R"({"jd_text": "职位"})")); });
  // From here until go_on is fulfilled the job stands inside P3, so the progress checks in between
  // do not depend on timing.
  at_p3.get_future().wait();
  json p = api_->process_job_progress();
  EXPECT_EQ(p["running"], true);
  EXPECT_EQ(p["step"], "P3");
  EXPECT_TRUE(p["elapsed"].is_number());
  // One job at a time.
  EXPECT_NE(api_->process_job(parse(R"({"jd_text": "别的"})"))["error"].get<std::string>().find("正在处理另一份职位"),
            std::string::npos);
  // Cancelling only leaves a mark, and the job still counts as running. The step in progress is
  // finished, and the mark takes effect before the next one.
  EXPECT_EQ(api_->process_job_cancel(), parse(R"({"ok": true, "running": true})"));
  EXPECT_EQ(api_->process_job_progress()["cancelling"], true);
  // This has to come before job.get(), or the job would wait for the test and the test for the
  // job.
  go_on.set_value();
  const json r = job.get();
  EXPECT_EQ(r["cancelled"], true) << r.dump();
  // A cancelled job keeps the results it already has, including that of the step during which it
  // was cancelled.
  EXPECT_EQ(r["steps"]["P3"]["match_score"], 77);
  EXPECT_EQ(step_requests("generate_opener").size(), 0u) << "the job stopped before P4";
  EXPECT_EQ(api_->process_job_progress()["running"], false);
  // Cancelling with no job running is no error; it just reports running as false.
  EXPECT_EQ(api_->process_job_cancel(), parse(R"({"ok": true, "running": false})"));
}

TEST_F(PipelineStep, AnotherOpenerIsWrittenFromTheMatchAndTheUsersInstructionThenChecked) {
  backend_.on("POST", "/v1/generate_opener", Reply::json(R"({"opener": "新的开场白"})"));
  backend_.on("POST", "/v1/harness_check", Reply::json(R"({"passed": true, "score": 88, "issues": []})"));
  // The user's instruction is sent under the name feedback, next to the unchanged material and the
  // stored resume. The opener that comes back is then what harness_check receives.
  const json r = api_->regenerate_opener(parse(R"({"material": {"highlight_points": ["支付系统"]}, "instruction": "更口语一些"})"));
  EXPECT_EQ(r["opener"], "新的开场白");
  EXPECT_EQ(r["check"]["score"], 88);
  const json sent = payload_of(step_requests("generate_opener").back());
  EXPECT_EQ(sent["feedback"], "更口语一些");
  EXPECT_EQ(sent["material"], parse(R"({"highlight_points": ["支付系统"]})"));
  EXPECT_EQ(sent["resume"], "存储的简历");
  EXPECT_EQ(payload_of(step_requests("harness_check").back())["opener"], "新的开场白");

  // Nothing written: nothing to check.
  backend_.on("POST", "/v1/generate_opener", Reply::json(R"({"version": 2})"));
  EXPECT_FALSE(api_->regenerate_opener(parse(R"({"material": {}})")).contains("check"));
  // The generate_opener route still answers at this point, so the error can only come from the
  // absent resume.
  api_->resume_mgr.clear();
  EXPECT_TRUE(api_->regenerate_opener(parse(R"({"material": {}})")).contains("error"));
}

}  // namespace
}  // namespace tarvelo
