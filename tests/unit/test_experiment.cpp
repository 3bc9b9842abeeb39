// The experiments client against a fake backend, with a scripted random source.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/experiment.h"
#include "core/pipeline.h"
#include "lib/json_text.h"
#include "lib/rng.h"
#include "tests/support/fake_backend.h"
#include "tests/support/fake_server.h"
#include "tests/support/pipeline_fakes.h"
#include "tests/support/program.h"

namespace tarvelo {
namespace {

using experiment::ExperimentManager;
using test::Reply;


// Hands out scripted whole numbers and records the ranges asked for.
class Draws : public rng::Source {
 public:
  // The scripted values go out in the order given. They need not lie inside the range asked for,
  // as nothing here clamps them, so a test must choose values that fit its shares.
  explicit Draws(std::vector<std::int64_t> values) : values_(std::move(values)) {}
  // Only whole-number draws are scripted and recorded. The other kinds give fixed answers, such as
  // the lower bound here, and leave no trace in ranges.
  double uniform(double a, double) override { return a; }
  std::int64_t integer(std::int64_t a, std::int64_t b) override {
    // The range is noted before the check below, so a draw beyond the script still shows up in
    // ranges.
    ranges.emplace_back(a, b);
    // Running out is a std::logic_error, which is not a std::runtime_error. A test that expects
    // the client's own std::runtime_error therefore cannot pass because of one draw too many.
    if (next_ >= values_.size()) throw std::logic_error("no scripted draw left");
    return values_[next_++];
  }
  double unit() override { return 0; }
  double gauss(double mu, double) override { return mu; }
  std::size_t choice(std::size_t) override { return 0; }
  std::vector<std::pair<std::int64_t, std::int64_t>> ranges;

 private:
  std::vector<std::int64_t> values_;
  std::size_t next_ = 0;
};

// A test first calls serve() to set the backend's answer and then loaded() to fetch it. In the
// other order the client would load before the answer is in place.
class Experiments : public test::BackendTest {
 protected:
  void serve(const std::string& answer, int status = 200) { serve_experiments(answer, status); }
  // A fresh client loaded from the backend.
  ExperimentManager loaded() {
    ExperimentManager m;
    m.load_active();
    return m;
  }
};

// The shares are 30 and 70, so the total is 100. Variant b has no "config" on purpose, which lets
// the draw test check what stands in for a missing one.
const char* const AB = R"({"experiments": [
  {"id": 11, "target_step": "generate_opener", "status": "running", "variants": [
    {"id": "a", "variant_name": "短", "traffic_percentage": 30, "config": {"tone": "简洁"}},
    {"id": "b", "variant_name": "长", "traffic_percentage": 70}]}]})";

TEST_F(Experiments, DrawsPickVariantsByTheirShare) {
  serve(AB);
  struct Case {
    std::int64_t draw;
    const char* variant;
  };
  // The draws sit on both sides of the border between the variants. Shares add up in list order:
  // 30 is still within a's 30, while 31 exceeds it and falls within 30 + 70 = 100, so b is picked.
  // 1 and 100 are the two ends of the range.
  for (const Case& c : {Case{1, "a"}, Case{30, "a"}, Case{31, "b"}, Case{100, "b"}}) {
    SCOPED_TRACE(c.draw);
    // The test keeps its own shared pointer beside the one given to ScopedRandom, so it can read
    // the recorded ranges after the draw.
    auto draws = std::make_shared<Draws>(std::vector<std::int64_t>{c.draw});
    rng::ScopedRandom use(draws);
    ExperimentManager m = loaded();
    auto a = m.assign_variant("generate_opener");
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ((*a)["variant_id"], c.variant);
    // Exactly one draw is made, from 1 to the total with both ends included. A range starting at 0
    // would give the first variant one chance too many.
    EXPECT_EQ(draws->ranges, (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 100}}));
    if (std::string(c.variant) == "a") {
      // Comparing the dumped text fixes the order of the keys and the spacing as well as the
      // values, and shows that Chinese text stays unescaped here, unlike in the body of an event.
      EXPECT_EQ(json_text::dumps(*a),
                R"({"experiment_id": 11, "variant_id": "a", "variant_name": "短", "config": {"tone": "简洁"}})");
    } else {
      // Variant b came without a config, and the assignment still carries the key with an empty
      // object, so a reader of the assignment finds "config" in both cases.
      EXPECT_EQ(json_text::dumps(*a),
                R"({"experiment_id": 11, "variant_id": "b", "variant_name": "长", "config": {}})");
    }
  }
}

TEST_F(Experiments, TheLoadRequestIsABareGet) {
  serve(AB);
  // The client itself is thrown away, because only the request made while loading matters.
  loaded();
  auto reqs = backend_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/v1/experiments/active");
  EXPECT_FALSE(reqs[0].has_body);
  // Host is the one header allowed. A client library that adds defaults of its own, such as Accept
  // or User-Agent, would fail this count.
  ASSERT_EQ(reqs[0].headers.size(), 1u);
  EXPECT_EQ(reqs[0].headers[0].first, "Host");
}

struct WalkCase {
  const char* what;
  std::string answer;
  // These are the draws the case must use up, no more and no fewer. An empty list means that the
  // choice has to be made without touching the random source.
  std::vector<std::int64_t> draws;
  std::string step;
  std::optional<std::string> variant;  // nothing: no assignment
};

TEST_F(Experiments, TheFirstApplicableExperimentDecides) {
  // Some cases in numbers. z1 has share 0 and z2 has none, so their total is 0 and the walk goes
  // on to y without a draw. With shares of 150 and 150, draw 151 is the first that belongs to b.
  // With two entries of id 7, the first one matches the step but the variants come from the last,
  // so variants are looked up by id.
  const std::vector<WalkCase> cases = {
      {"zero shares skip to the next experiment",
       R"({"experiments": [
         {"id": 1, "target_step": "jd_parse", "status": "running", "variants": [
           {"id": "z1", "variant_name": "z", "traffic_percentage": 0}, {"id": "z2", "variant_name": "z"}]},
         {"id": 2, "target_step": "jd_parse", "status": "running", "variants": [
           {"id": "y", "variant_name": "y", "traffic_percentage": 5}]}]})",
       {5}, "jd_parse", "y"},
      {"two running experiments: the first decides",
       R"({"experiments": [
         {"id": 1, "target_step": "jd_parse", "status": "running", "variants": [
           {"id": "first", "variant_name": "f", "traffic_percentage": 1}]},
         {"id": 2, "target_step": "jd_parse", "status": "running", "variants": [
           {"id": "second", "variant_name": "s", "traffic_percentage": 100}]}]})",
       {1}, "jd_parse", "first"},
      {"a paused experiment is skipped",
       R"({"experiments": [
         {"id": 1, "target_step": "jd_parse", "status": "paused", "variants": [
           {"id": "p", "variant_name": "p", "traffic_percentage": 100}]},
         {"id": 2, "target_step": "jd_parse", "status": "running", "variants": [
           {"id": "r", "variant_name": "r", "traffic_percentage": 100}]}]})",
       {1}, "jd_parse", "r"},
      {"other steps are not touched",
       R"({"experiments": [{"id": 1, "target_step": "jd_parse", "status": "running", "variants": [
           {"id": "p", "variant_name": "p", "traffic_percentage": 100}]}]})",
       {}, "flash_screen", std::nullopt},
      {"a zero share is never picked",
       R"({"experiments": [{"id": 1, "target_step": "jd_parse", "status": "running", "variants": [
           {"id": "zero", "variant_name": "z", "traffic_percentage": 0},
           {"id": "x", "variant_name": "x", "traffic_percentage": 2}]}]})",
       {1}, "jd_parse", "x"},
      {"shares need not add up to 100",
       R"({"experiments": [{"id": 1, "target_step": "jd_parse", "status": "running", "variants": [
           {"id": "a", "variant_name": "a", "traffic_percentage": 150},
           {"id": "b", "variant_name": "b", "traffic_percentage": 150}]}]})",
       {151}, "jd_parse", "b"},
      {"real shares with a total of zero are skipped",
       R"({"experiments": [{"id": 1, "target_step": "jd_parse", "status": "running", "variants": [
           {"id": "a", "variant_name": "a", "traffic_percentage": 0.0}]}]})",
       {}, "jd_parse", std::nullopt},
      {"no variants",
       R"({"experiments": [{"id": 1, "target_step": "jd_parse", "status": "running", "variants": []}]})",
       {}, "jd_parse", std::nullopt},
      {"a later experiment with the same id replaces the variants",
       R"({"experiments": [
         {"id": 7, "target_step": "jd_parse", "status": "running", "variants": [
           {"id": "old", "variant_name": "o", "traffic_percentage": 100}]},
         {"id": 7, "target_step": "check_reply", "status": "running", "variants": [
           {"id": "new", "variant_name": "n", "traffic_percentage": 100}]}]})",
       {1}, "jd_parse", "new"},
      {"an answer without experiments", R"({"other": 1})", {}, "jd_parse", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    serve(c.answer);
    auto draws = std::make_shared<Draws>(c.draws);
    // The source must be installed before assign_variant() runs, and it stays in place until the
    // end of this round of the loop.
    rng::ScopedRandom use(draws);
    auto a = loaded().assign_variant(c.step);
    ASSERT_EQ(a.has_value(), c.variant.has_value());
    if (a) {
      EXPECT_EQ((*a)["variant_id"], *c.variant);
    }
    // Equal counts catch both a draw that should not have happened and a scripted one that was
    // never asked for, such as when an experiment with a total of zero is skipped.
    EXPECT_EQ(draws->ranges.size(), c.draws.size());
  }
}

TEST_F(Experiments, AnyMalformedExperimentDisablesAllOfThem) {
  // This experiment takes 100 of 100 and would be assigned if it were loaded, so an empty result
  // below can only come from its bad neighbour.
  const std::string good = R"({"id": 1, "target_step": "jd_parse", "status": "running", "variants": [
      {"id": "v", "variant_name": "v", "traffic_percentage": 100}]})";
  const std::vector<std::string> bad = {
      R"({"id": 2, "target_step": "flash_screen", "status": "running"})",      // no variants
      R"({"target_step": "flash_screen", "status": "running", "variants": []})",  // no id
      R"({"id": {"x": 1}, "target_step": "flash_screen", "variants": []})",    // id cannot key
      R"({"id": 3, "target_step": "flash_screen", "variants": ["not an object"]})",
      R"("not an object")",
  };
  for (const auto& b : bad) {
    // Both orders matter. With the good experiment first, the client has already seen a usable
    // entry when it meets the bad one, and must still keep nothing.
    for (bool bad_first : {true, false}) {
      SCOPED_TRACE(b);
      serve("{\"experiments\": [" + (bad_first ? b + ", " + good : good + ", " + b) + "]}");
      ExperimentManager m = loaded();
      // The list itself has to be empty. Checking the assignment alone would not show whether a
      // half-loaded list was left behind.
      EXPECT_TRUE(m._active_experiments.empty());
      EXPECT_FALSE(m.assign_variant("jd_parse").has_value());
    }
  }
  // Here the answer as a whole is unusable: wrong syntax, wrong shape or an error status. The last
  // two hold the good experiment, so it is the number word alone that makes them fail.
  for (const auto& [answer, status] : std::vector<std::pair<std::string, int>>{
           {"not json", 200}, {"[1]", 200}, {R"({"experiments": {"a": 1}})", 200}, {"{}", 500},
           // Number words that only Python writes are not JSON either.
           {"{\"experiments\": [" + good + "], \"weight\": NaN}", 200},
           {"{\"experiments\": [" + good + "], \"since\": [Infinity, -Infinity]}", 200}}) {
    SCOPED_TRACE(answer);
    serve(answer, status);
    EXPECT_FALSE(loaded().assign_variant("jd_parse").has_value());
  }
}

TEST_F(Experiments, AnUnreachableBackendGivesNoExperiments) {
  // A changed TARVELO_API is followed by reload_api_base() both times, so that the client takes up
  // the new address. The first address refuses the connection, and the second cannot serve as a
  // URL at all.
  env_.set("TARVELO_API", "http://127.0.0.1:" + std::to_string(test::refused_port()));
  pipeline::reload_api_base();
  EXPECT_FALSE(loaded().assign_variant("jd_parse").has_value());
  env_.set("TARVELO_API", "no-scheme");
  pipeline::reload_api_base();
  EXPECT_FALSE(loaded().assign_variant("jd_parse").has_value());
}

TEST_F(Experiments, MalformedExperimentsOnTheWayRaise) {
  // Unlike the malformed entries that simply empty the list, these reach the caller as an
  // exception. The real share of 12.5 raises, while a real share of 0.0 is passed over in the walk
  // test, so the zero total is noticed before a whole-number draw is needed.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"no target_step",
       R"({"experiments": [{"id": 1, "status": "running", "variants": []}]})"},
      {"no status on the matching step",
       R"({"experiments": [{"id": 1, "target_step": "jd_parse", "variants": []}]})"},
      {"the picked variant has no name",
       R"({"experiments": [{"id": 1, "target_step": "jd_parse", "status": "running", "variants": [
          {"id": "v", "traffic_percentage": 10}]}]})"},
      {"the picked variant has no id",
       R"({"experiments": [{"id": 1, "target_step": "jd_parse", "status": "running", "variants": [
          {"variant_name": "v", "traffic_percentage": 10}]}]})"},
      {"a share in text",
       R"({"experiments": [{"id": 1, "target_step": "jd_parse", "status": "running", "variants": [
          {"id": "v", "variant_name": "v", "traffic_percentage": "10"}]}]})"},
      {"a null share",
       R"({"experiments": [{"id": 1, "target_step": "jd_parse", "status": "running", "variants": [
          {"id": "v", "variant_name": "v", "traffic_percentage": null}]}]})"},
      {"a real share with a positive total",
       R"({"experiments": [{"id": 1, "target_step": "jd_parse", "status": "running", "variants": [
          {"id": "v", "variant_name": "v", "traffic_percentage": 12.5}]}]})"},
  };
  for (const auto& [what, answer] : cases) {
    SCOPED_TRACE(what);
    serve(answer);
    // One draw is enough. The value 1 falls within the share of 10, so the cases without a name or
    // an id get as far as the picked variant.
    auto draws = std::make_shared<Draws>(std::vector<std::int64_t>{1});
    rng::ScopedRandom use(draws);
    EXPECT_THROW(loaded().assign_variant("jd_parse"), std::runtime_error);
  }
  // A missing status on another step's experiment is never read.
  serve(R"({"experiments": [{"id": 1, "target_step": "check_reply", "variants": []}]})");
  // The result is an empty assignment and not an exception, which also shows that loading does not
  // insist on a status.
  EXPECT_FALSE(loaded().assign_variant("jd_parse").has_value());
}

TEST_F(Experiments, EventsAreSentInPureAscii) {
  backend_.on("POST", "/v1/experiments/event", Reply::json("{\"ok\": true}"));
  ExperimentManager m;
  // The experiment id is text and the variant id a number. The body below keeps both types as they
  // were passed.
  m.record_event("实验一", 2, "开场-😀", "sent");
  auto reqs = backend_.requests_to("/v1/experiments/event");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].header("Content-Type").value_or(""), "application/json");
  // The raw string keeps the backslashes, so the body is compared with the escapes as sent. A
  // character beyond U+FFFF needs two: U+1F600 less 0x10000 is 0xF600, whose upper ten bits give
  // d83d and lower ten bits de00.
  EXPECT_EQ(reqs[0].body,
            R"({"experiment_id": "\u5b9e\u9a8c\u4e00", "variant_id": 2, "opening_id": "\u5f00\u573a-\ud83d\ude00", "event_type": "sent"})");
}

// Recording an event must not disturb the caller, whether the backend answers with an error,
// refuses the connection or has an address that cannot be used. The test asks only that nothing is
// thrown.
TEST_F(Experiments, EventFailuresAreIgnored) {
  backend_.on("POST", "/v1/experiments/event", Reply::text("no", 500));
  ExperimentManager m;
  EXPECT_NO_THROW(m.record_event(1, 2, "", "sent"));
  env_.set("TARVELO_API", "http://127.0.0.1:" + std::to_string(test::refused_port()));
  pipeline::reload_api_base();
  EXPECT_NO_THROW(m.record_event(1, 2, "", "sent"));
  env_.set("TARVELO_API", "bad address");
  pipeline::reload_api_base();
  EXPECT_NO_THROW(m.record_event(1, 2, "", "sent"));
}

}  // namespace
}  // namespace tarvelo
