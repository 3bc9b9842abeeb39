// The opener experiments' outcomes: the send loop's opener drawn from a
// running experiment, the greeting reported when it went out, and the first
// reply it earned reported as the variant's outcome; against a fake backend
// on loopback and a job history in a temporary folder.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/experiment_outcome.h"
#include "core/history.h"
#include "core/history_replies.h"
#include "core/pipeline.h"
#include "lib/clock.h"
#include "lib/json_text.h"
#include "lib/rng.h"
#include "tests/support/fake_backend.h"
#include "tests/support/fake_server.h"
#include "tests/support/pipeline_fakes.h"

namespace tarvelo {
namespace {

using experiment::ExperimentManager;
using test::Reply;
namespace ex = experiment;

json parse(const std::string& s) { return json_text::parse(s); }

// Every whole number drawn is `value`.
class FixedDraw : public rng::Source {
 public:
  explicit FixedDraw(std::int64_t value) : value_(value) {}
  double uniform(double a, double) override { return a; }
  std::int64_t integer(std::int64_t, std::int64_t) override { return value_; }
  double unit() override { return 0; }
  double gauss(double mu, double) override { return mu; }
  std::size_t choice(std::size_t) override { return 0; }

 private:
  std::int64_t value_;
};

const char* const OPENER_AB = R"({"experiments": [
  {"id": 11, "target_step": "harness_check", "status": "running", "variants": [
    {"id": "x", "variant_name": "别的步骤", "traffic_percentage": 100}]},
  {"id": 12, "target_step": "generate_opener", "status": "running", "variants": [
    {"id": "a", "variant_name": "短", "traffic_percentage": 30, "config": {"material": {"tone": "简洁"}}},
    {"id": "b", "variant_name": "长", "traffic_percentage": 70}]}]})";

class Outcomes : public test::BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    pipeline::breaker_reset();
    backend_.on("POST", "/v1/experiments/event", Reply::json("{\"ok\": true}"));
  }
  void TearDown() override { pipeline::breaker_reset(); }

  std::vector<json> events() {
    std::vector<json> out;
    for (const auto& r : backend_.requests_to("/v1/experiments/event")) out.push_back(parse(r.body));
    return out;
  }
  static json event(const json& experiment_id, const json& variant_id, const json& opening_id, const std::string& type) {
    return json{{"experiment_id", experiment_id}, {"variant_id", variant_id}, {"opening_id", opening_id}, {"event_type", type}};
  }

  // A greeting sent by the loop whose recorded result is `result`.
  history::Recorded greeted(history::Store& s, const std::string& company, const json& result) {
    history::JobInfo j;
    j.site = "boss";
    j.title = "后端工程师";
    j.company = company;
    j.salary = "20-30K";
    auto r = s.begin_send(j);
    history::SendUpdate u;
    u.score = 80;
    u.result = result;
    s.advance(r.run_id, history::SCORED, u);
    s.advance(r.run_id, history::SENT);
    return r;
  }
  history::ReplyEvent reply_to(const history::Recorded& run, const std::string& company, const std::string& text,
                               const std::string& intent) {
    history::ReplyEvent r;
    r.site = "boss";
    r.recruiter = "王女士";
    r.company = company;
    r.title = "后端工程师";
    r.text = text;
    r.newest = text;
    r.intent = intent;
    r.job_key = run.job_key;
    r.run_id = run.run_id;
    return r;
  }

  clock::ManualClock clock_{1'700'000'000.0};
  clock::ScopedClock clock_installed_{clock_.install()};
};

TEST_F(Outcomes, TheOpenersVariantIsDrawnAsThePagesStepDrawsIt) {
  rng::ScopedRandom draws{std::make_shared<FixedDraw>(31)};
  struct Case {
    const char* what;
    std::string experiments;  // the backend's answer ("" when it fails)
    bool service_chosen;
    std::optional<std::string> variant_id;
    std::size_t loads;
  };
  const std::vector<Case> cases = {
      {"a running experiment on the opener step", OPENER_AB, true, "b", 1},
      {"no service chosen: nothing asked", OPENER_AB, false, std::nullopt, 0},
      {"only other steps", R"({"experiments": [{"id": 1, "target_step": "jd_parse", "status": "running",
         "variants": [{"id": "v", "variant_name": "n", "traffic_percentage": 100}]}]})", true, std::nullopt, 1},
      {"a paused experiment", R"({"experiments": [{"id": 1, "target_step": "generate_opener", "status": "paused",
         "variants": [{"id": "v", "variant_name": "n", "traffic_percentage": 100}]}]})", true, std::nullopt, 1},
      // The page's step refuses such an experiment; a greeting goes on without it.
      {"the picked variant has no name", R"({"experiments": [{"id": 1, "target_step": "generate_opener",
         "status": "running", "variants": [{"id": "v", "traffic_percentage": 100}]}]})", true, std::nullopt, 1},
      {"the backend fails", "", true, std::nullopt, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    backend_.clear_requests();
    if (c.experiments.empty()) serve_experiments("{\"error\": \"down\"}", 500);
    else serve_experiments(c.experiments);
    test::write_config(dir_.str(), c.service_chosen ? json{{"provider", "custom"}} : json::object());
    ExperimentManager m;
    std::optional<json> v = ex::draw_opener_variant(m);
    EXPECT_EQ(backend_.count("/v1/experiments/active"), c.loads);
    if (!c.variant_id) {
      EXPECT_FALSE(v) << json_text::dumps(*v);
      continue;
    }
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, json({{"experiment_id", 12}, {"variant_id", *c.variant_id}, {"variant_name", "长"},
                        {"config", json::object()}}));
  }
}

// The send loop's whole job: the opener under the drawn variant, and the
// greeting reported once it went out, as the page's step reports an opener.
TEST_F(Outcomes, TheSendLoopsJobCarriesItsVariantAndItsGreetingIsReported) {
  rng::ScopedRandom draws{std::make_shared<FixedDraw>(1)};  // variant "a", whose config sets the material
  serve_experiments(OPENER_AB);
  backend_.on("POST", "/v1/flash_screen", Reply::json("{}"));
  backend_.on("POST", "/v1/jd_parse", Reply::json("{}"));
  backend_.on("POST", "/v1/semantic_bridge", Reply::json(R"({"skip": false, "match_score": 80})"));
  backend_.on("POST", "/v1/generate_opener", Reply::json(R"({"opener": "您好，我做了五年后端", "opening_id": "op-9"})"));
  backend_.on("POST", "/v1/harness_check", Reply::json(R"({"passed": true})"));

  json r = ex::process_job_with_experiment("职位描述", "简历", json{{"title", "后端"}});
  ASSERT_EQ(r["opener"], "您好，我做了五年后端") << json_text::dumps(r);
  EXPECT_EQ(r["experiment"], parse(R"({"experiment_id": 12, "variant_id": "a", "opening_id": "op-9"})"));
  json p4 = parse(backend_.requests_to("/v1/generate_opener").at(0).body);
  EXPECT_EQ(p4["material"], parse(R"({"tone": "简洁"})"));
  EXPECT_EQ(p4["experiment_id"], 12);
  EXPECT_EQ(p4["variant_id"], "a");
  EXPECT_TRUE(events().empty());  // nothing went out yet

  ExperimentManager m;
  ex::sent_outcome(m, r["experiment"]);
  EXPECT_EQ(events(), std::vector<json>{event(12, "a", "op-9", "sent")});
  // Pure ASCII, as every event of the experiments.
  EXPECT_EQ(backend_.requests_to("/v1/experiments/event").at(0).body,
            R"({"experiment_id": 12, "variant_id": "a", "opening_id": "op-9", "event_type": "sent"})");

  // Not a variant, or an opener the user changed: nothing.
  backend_.clear_requests();
  for (const char* e : {R"(null)", R"({})", R"({"experiment_id": 12})", R"({"experiment_id": {}, "variant_id": "a"})",
                        R"({"experiment_id": 12, "variant_id": "a", "edited": true})"})
    ex::sent_outcome(m, parse(e));
  EXPECT_TRUE(events().empty());

  // The backend failing the event stops nothing.
  backend_.on("POST", "/v1/experiments/event", Reply::json("{}", 500));
  EXPECT_NO_THROW(ex::sent_outcome(m, r["experiment"]));
}

TEST_F(Outcomes, AReplyIsTheOutcomeOfTheVariantThatWroteTheGreetingItAnswers) {
  history::Store s(dir_.path() / "history.db");
  ASSERT_TRUE(s.available()) << s.problem();
  const json under_a = parse(R"({"skip": false, "opener": "您好", "experiment": {"experiment_id": 12, "variant_id": "a", "opening_id": "op-1"}})");
  const json under_b = parse(R"({"skip": false, "opener": "您好", "experiment": {"experiment_id": 12, "variant_id": "b"}})");
  const json edited = parse(R"({"skip": false, "opener": "您好", "experiment": {"experiment_id": 12, "variant_id": "a", "edited": true}})");
  const json plain = parse(R"({"skip": false, "opener": "您好"})");
  const auto run_a = greeted(s, "甲公司", under_a);
  const auto run_b = greeted(s, "乙公司", under_b);
  const auto run_edited = greeted(s, "丙公司", edited);
  const auto run_plain = greeted(s, "丁公司", plain);
  // Another kind of run over a job, with a variant in its result: not a greeting.
  const auto page_run = s.record_run(history::JobInfo{"boss", "测试", "戊公司"},
                                     history::NewRun{history::KIND_PROCESS_JOB, json::object(), under_a});

  ExperimentManager m;
  auto report = [&](history::ReplyEvent r) {
    clock_.advance(60);
    ASSERT_TRUE(history::record_reply(s, r));
    ex::reply_outcome(m, s, r);
  };
  report(reply_to(run_a, "甲公司", "方便发一份简历吗", history::INTENT_INTERESTED));
  report(reply_to(run_a, "甲公司", "周三下午来面试", history::INTENT_INTERESTED));  // answers the user, not the opener
  history::ReplyEvent failed = reply_to(run_b, "乙公司", "您好", "");
  failed.failure = "AI 服务暂停中";
  report(failed);
  report(reply_to(run_edited, "丙公司", "不合适", history::INTENT_REJECTED));
  report(reply_to(run_plain, "丁公司", "好的", history::INTENT_NEUTRAL));
  report(reply_to(page_run, "戊公司", "好的", history::INTENT_NEUTRAL));
  history::ReplyEvent unmatched = reply_to(run_a, "己公司", "你好", history::INTENT_NEUTRAL);
  unmatched.job_key.clear();
  unmatched.run_id = 0;
  report(unmatched);

  EXPECT_EQ(events(), (std::vector<json>{event(12, "a", "op-1", "replied_interested"), event(12, "b", "", "replied")}));

  // A backend that fails, or a run that is gone, stops nothing.
  backend_.on("POST", "/v1/experiments/event", Reply::json("{}", 500));
  EXPECT_NO_THROW(report(reply_to(run_b, "乙公司", "再聊", history::INTENT_NEED_INFO)));
  history::ReplyEvent gone = reply_to(run_a, "甲公司", "?", history::INTENT_NEUTRAL);
  gone.run_id = 99999;
  EXPECT_NO_THROW(ex::reply_outcome(m, s, gone));
}

TEST(OutcomeEvents, TheReplysClassIsPartOfTheEventTypeInAscii) {
  EXPECT_EQ(ex::reply_event_type("interested"), "replied_interested");
  EXPECT_EQ(ex::reply_event_type("need_info"), "replied_need_info");
  EXPECT_EQ(ex::reply_event_type("rejected"), "replied_rejected");
  EXPECT_EQ(ex::reply_event_type("neutral"), "replied_neutral");
  // Anything that is not one of the classes (a failed step, a model's word).
  EXPECT_EQ(ex::reply_event_type(""), "replied");
  EXPECT_EQ(ex::reply_event_type("感兴趣"), "replied");
}

}  // namespace
}  // namespace tarvelo
