// The statistics of the history over a small history whose figures were
// counted by hand: greetings and replies by local day, the 7 / 30 day and
// whole ranges, reply rates by site, score band and experiment variant, sends
// that ended unknown, replies that matched no job, and an empty history.
#include "core/history_stats.h"

#include <gtest/gtest.h>

#include "core/history_replies.h"
#include "lib/clock.h"
#include "tests/support/program.h"
#include "tests/support/scoped_env.h"

namespace tarvelo {
namespace {

namespace fs = std::filesystem;
using history::Store;

// Epoch seconds of moments in China's time (UTC+8), counted outside the
// program (python3 datetime with a fixed +08:00 offset).
constexpr double NOW = 1799553600;               // 2027-01-10 12:00:00
constexpr double JAN10_MIDNIGHT = 1799510400;    // 2027-01-10 00:00:00
constexpr double JAN09_LAST_SECOND = 1799510399; // 2027-01-09 23:59:59
constexpr double JAN04_MIDNIGHT = 1798992000;    // 2027-01-04 00:00:00: the first day of 7
constexpr double JAN03_LATE = 1798991940;        // 2027-01-03 23:59:00: the day before
constexpr double DEC01 = 1796090400;             // 2026-12-01 10:00:00
constexpr double DEC20 = 1797732000;             // 2026-12-20 10:00:00
constexpr double HOUR = 3600, DAY = 86400;

json experiment(const std::string& id, const std::string& variant) {
  return {{"experiment", {{"experiment_id", id}, {"variant_id", variant}, {"opening_id", "o-" + variant}}}};
}

class HistoryStats : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("TZ", "CST-8");  // China's time as a POSIX rule
    clock::local_to_epoch(2027, 1, 1, 0, 0, 0);  // the zone read afresh
  }

  history::JobInfo job(const std::string& title, const std::string& site) {
    history::JobInfo j;
    j.site = site;
    j.title = title;
    j.company = title + "公司";
    j.salary = "20-30K";
    return j;
  }

  // A send run over `j` at `t` that ends in `state`, with its score and result.
  std::string send(const history::JobInfo& j, double t, const char* state, std::optional<double> score = std::nullopt,
                   json result = json::object()) {
    clock_.set(t - 30);
    auto r = store_.begin_send(j);
    history::SendUpdate u;
    u.score = score;
    u.result = result;
    u.opener = "您好";
    store_.advance(r.run_id, history::DRAFTED, u);
    clock_.set(t);
    store_.advance(r.run_id, state, {.reason = state == std::string(history::SENT) ? "" : "见原因"});
    return r.job_key;
  }

  void reply(const std::string& job_key, double t, const std::string& text) {
    history::ReplyEvent r;
    r.site = "boss";
    r.recruiter = "王女士";
    r.company = "某公司";
    r.text = text;
    r.newest = text;
    r.job_key = job_key;
    r.at = t;
    ASSERT_TRUE(history::record_reply(store_, r));
  }

  // The history the cases below are counted over.
  void fill() {
    const auto a = send(job("A", "boss"), JAN10_MIDNIGHT, history::SENT, 85, experiment("E1", "v1"));
    reply(a, JAN10_MIDNIGHT + 9 * HOUR, "A 的回复");
    send(job("B", "boss"), JAN09_LAST_SECOND, history::SENT, 59.5, experiment("E1", "v2"));
    // C was greeted twice: its latest greeting in a range describes it.
    const auto c = send(job("C", "lagou"), DEC20, history::SENT, 40, experiment("E2", "v9"));
    send(job("C", "lagou"), JAN04_MIDNIGHT, history::SENT, 60, experiment("E1", "v1"));
    reply(c, JAN04_MIDNIGHT + DAY + HOUR, "C 的回复");
    const auto d = send(job("D", "lagou"), JAN03_LATE, history::SENT, 90);
    reply(d, JAN04_MIDNIGHT + 2 * DAY + HOUR, "D 的回复");
    const auto e = send(job("E", "zhilian"), DEC01, history::SENT);
    reply(e, DEC01 + DAY, "E 的第一条回复");
    reply(e, DEC01 + DAY + HOUR, "E 的第二条回复");
    // F's send ended unknown; a reply to it still counts as a reply.
    const auto f = send(job("F", "boss"), JAN04_MIDNIGHT + 4 * DAY + HOUR, history::UNKNOWN, 75, experiment("E1", "v2"));
    reply(f, JAN09_LAST_SECOND - HOUR, "F 的回复");
    // G was skipped: nothing of it is counted.
    send(job("G", "boss"), JAN04_MIDNIGHT + 3 * DAY + HOUR, history::SKIPPED, 70);
    store_.record_run(job("H", "boss"), {.kind = history::KIND_PROCESS_JOB, .score = 99}, JAN10_MIDNIGHT + HOUR);
    reply("", JAN10_MIDNIGHT + 10 * HOUR, "没有对上职位的回复");
  }

  json stats(std::optional<int> days) { return history::stats(store_, NOW, days); }

  test::TempDir dir_;
  test::ScopedEnv env_;
  clock::ManualClock clock_{NOW};
  clock::ScopedClock installed_ = clock_.install();
  Store store_{dir_.path() / "history.db"};
};

struct Group {
  json key;  // the group's identity: {"site": ...} or {"band": ...} or the ids
  std::int64_t greeted, replied;
};

void expect_groups(const json& got, const std::vector<Group>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what << ": " << got.dump();
  for (std::size_t i = 0; i < want.size(); ++i) {
    for (const auto& [k, v] : want[i].key.items()) EXPECT_EQ(got[i][k], v) << what << " #" << i << ": " << got[i].dump();
    EXPECT_EQ(got[i]["greeted"], want[i].greeted) << what << " #" << i;
    EXPECT_EQ(got[i]["replied"], want[i].replied) << what << " #" << i;
    if (want[i].greeted == 0)
      EXPECT_TRUE(got[i]["rate"].is_null()) << what << " #" << i;
    else
      EXPECT_DOUBLE_EQ(got[i]["rate"].get<double>(), double(want[i].replied) / double(want[i].greeted)) << what;
  }
}

json bands(std::int64_t lt60g, std::int64_t lt60r, std::int64_t b60g, std::int64_t b60r, std::int64_t b80g,
           std::int64_t b80r, std::int64_t b90g, std::int64_t b90r) {
  return json::array({json::array({"<60", lt60g, lt60r}), json::array({"60-69", b60g, b60r}),
                      json::array({"70-79", 0, 0}), json::array({"80-89", b80g, b80r}),
                      json::array({"90+", b90g, b90r})});
}

TEST_F(HistoryStats, RangesCountGreetingsRepliesAndRatesByGroup) {
  fill();
  struct Case {
    std::optional<int> days;
    std::string first_day;
    std::size_t day_count;
    std::int64_t greetings, unknown, replies, unmatched, greeted, replied;
    std::vector<Group> sites, scores, variants;
  };
  auto score_groups = [](json b, bool none) {
    std::vector<Group> g;
    for (auto& x : b) g.push_back({{{"band", x[0]}}, x[1].get<std::int64_t>(), x[2].get<std::int64_t>()});
    if (none) g.push_back({{{"band", "none"}}, 1, 1});
    return g;
  };
  const std::vector<Case> cases = {
      // Today alone: A (greeted at midnight), its reply, the unmatched reply.
      {1, "2027-01-10", 1, 1, 0, 1, 1, 1, 1,
       {{{{"site", "boss"}}, 1, 1}},
       score_groups(bands(0, 0, 0, 0, 1, 1, 0, 0), false),
       {{{{"experiment_id", "E1"}, {"variant_id", "v1"}, {"edited", false}}, 1, 1}}},
      // 2027-01-04 .. 01-10: A, B, C (its greeting of 01-04); F unknown;
      // replies of A, C, D (D greeted the day before: not in the rates), F.
      {7, "2027-01-04", 7, 3, 1, 4, 1, 3, 2,
       {{{{"site", "boss"}}, 2, 1}, {{{"site", "lagou"}}, 1, 1}},
       score_groups(bands(1, 0, 1, 1, 1, 1, 0, 0), false),
       {{{{"experiment_id", "E1"}, {"variant_id", "v1"}}, 2, 2}, {{{"experiment_id", "E1"}, {"variant_id", "v2"}}, 1, 0}}},
      // 2026-12-12 .. 01-10: and D, and C's first greeting (C counted once, as of 01-04).
      {30, "2026-12-12", 30, 5, 1, 4, 1, 4, 3,
       {{{{"site", "boss"}}, 2, 1}, {{{"site", "lagou"}}, 2, 2}},
       score_groups(bands(1, 0, 1, 1, 1, 1, 1, 1), false),
       {{{{"experiment_id", "E1"}, {"variant_id", "v1"}}, 2, 2},
        {{{"experiment_id", "E1"}, {"variant_id", "v2"}}, 1, 0},
        {{{"experiment_id", nullptr}, {"variant_id", nullptr}}, 1, 1}}},
      // Everything, from E's greeting on 2026-12-01: E has no score and no experiment.
      {std::nullopt, "2026-12-01", 41, 6, 1, 6, 1, 5, 4,
       {{{{"site", "boss"}}, 2, 1}, {{{"site", "lagou"}}, 2, 2}, {{{"site", "zhilian"}}, 1, 1}},
       score_groups(bands(1, 0, 1, 1, 1, 1, 1, 1), true),
       {{{{"experiment_id", "E1"}, {"variant_id", "v1"}}, 2, 2},
        {{{"experiment_id", "E1"}, {"variant_id", "v2"}}, 1, 0},
        {{{"experiment_id", nullptr}, {"variant_id", nullptr}}, 2, 2}}},
  };
  for (const auto& c : cases) {
    const std::string what = c.days ? std::to_string(*c.days) + " days" : "all";
    SCOPED_TRACE(what);
    const json s = stats(c.days);
    EXPECT_EQ(s["range"]["first_day"], c.first_day);
    EXPECT_EQ(s["range"]["last_day"], "2027-01-10");
    ASSERT_EQ(s["per_day"].size(), c.day_count);
    EXPECT_EQ(s["per_day"][0]["day"], c.first_day);
    const json& t = s["totals"];
    EXPECT_EQ(t["greetings"], c.greetings);
    EXPECT_EQ(t["unknown"], c.unknown);
    EXPECT_EQ(t["replies"], c.replies);
    EXPECT_EQ(t["replies_unmatched"], c.unmatched);
    EXPECT_EQ(t["greeted_jobs"], c.greeted);
    EXPECT_EQ(t["replied_jobs"], c.replied);
    EXPECT_DOUBLE_EQ(t["reply_rate"].get<double>(), double(c.replied) / double(c.greeted));
    EXPECT_FALSE(s["empty"].get<bool>());
    // The days add up to the totals.
    std::int64_t g = 0, u = 0, r = 0, n = 0;
    for (const auto& d : s["per_day"]) {
      g += d["greetings"].get<std::int64_t>();
      u += d["unknown"].get<std::int64_t>();
      r += d["replies"].get<std::int64_t>();
      n += d["replies_unmatched"].get<std::int64_t>();
    }
    EXPECT_EQ(json::array({g, u, r, n}), json::array({c.greetings, c.unknown, c.replies, c.unmatched}));
    expect_groups(s["by_site"], c.sites, "by_site");
    expect_groups(s["by_score"], c.scores, "by_score");
    expect_groups(s["by_variant"], c.variants, "by_variant");
  }
}

TEST_F(HistoryStats, DaysAreTheUsersLocalDays) {
  fill();
  auto day = [](const json& s, const std::string& d) {
    for (const auto& x : s["per_day"])
      if (x["day"] == d) return x;
    return json();
  };
  // In China's time A (00:00:00) and B (23:59:59 the evening before) fall on two days.
  json s = stats(7);
  EXPECT_EQ(day(s, "2027-01-10")["greetings"], 1);
  EXPECT_EQ(day(s, "2027-01-10")["replies"], 1);
  EXPECT_EQ(day(s, "2027-01-10")["replies_unmatched"], 1);
  EXPECT_EQ(day(s, "2027-01-09")["greetings"], 1);
  EXPECT_EQ(day(s, "2027-01-09")["replies"], 1) << "F's reply";
  EXPECT_EQ(day(s, "2027-01-08")["unknown"], 1);
  EXPECT_EQ(day(s, "2027-01-07"), json({{"day", "2027-01-07"}, {"greetings", 0}, {"unknown", 0}, {"replies", 0},
                                        {"replies_unmatched", 0}}))
      << "a skipped send is no greeting";
  EXPECT_EQ(day(s, "2027-01-04")["greetings"], 1) << "C, greeted at the first midnight of the range";

  // Where the user's day starts eight hours later, both are greetings of 01-09,
  // and C's greeting (01-03 16:00 UTC) falls before the seven days.
  env_.set("TZ", "UTC0");
  clock::local_to_epoch(2027, 1, 1, 0, 0, 0);
  s = stats(7);
  EXPECT_EQ(s["range"]["first_day"], "2027-01-04");
  EXPECT_EQ(day(s, "2027-01-09")["greetings"], 2);
  EXPECT_EQ(day(s, "2027-01-10")["greetings"], 0);
  EXPECT_EQ(day(s, "2027-01-03"), json()) << "not in the range";
  EXPECT_EQ(s["totals"]["greetings"], 2) << "A and B";
}

TEST_F(HistoryStats, AnEmptyHistoryGivesZerosNotGaps) {
  for (std::optional<int> days : {std::optional<int>(7), std::optional<int>(30), std::optional<int>()}) {
    const json s = stats(days);
    SCOPED_TRACE(s.dump());
    EXPECT_TRUE(s["empty"].get<bool>());
    EXPECT_EQ(s["per_day"].size(), days ? std::size_t(*days) : 1u) << "every day of the range, today alone for all";
    for (const auto& d : s["per_day"])
      EXPECT_EQ(d["greetings"].get<int>() + d["unknown"].get<int>() + d["replies"].get<int>() +
                    d["replies_unmatched"].get<int>(),
                0);
    EXPECT_EQ(s["totals"]["greetings"], 0);
    EXPECT_EQ(s["totals"]["greeted_jobs"], 0);
    EXPECT_TRUE(s["totals"]["reply_rate"].is_null()) << "no greeted job: no rate";
    EXPECT_EQ(s["by_site"], json::array());
    EXPECT_EQ(s["by_variant"], json::array());
    ASSERT_EQ(s["by_score"].size(), std::size_t(history::SCORE_BANDS)) << "the bands are always there";
    for (const auto& b : s["by_score"]) {
      EXPECT_EQ(b["greeted"], 0);
      EXPECT_TRUE(b["rate"].is_null());
    }
    EXPECT_EQ(s["range"]["last_day"], "2027-01-10");
  }
  // Only a reply that matched no job: the range is not empty, the rates have nothing.
  reply("", NOW - HOUR, "你好");
  const json s = stats(std::nullopt);
  EXPECT_FALSE(s["empty"].get<bool>());
  EXPECT_EQ(s["totals"]["replies_unmatched"], 1);
  EXPECT_TRUE(s["totals"]["reply_rate"].is_null());
}

TEST_F(HistoryStats, AnOpenerTheUserEditedCountsApartFromItsVariant) {
  const auto a = send(job("A", "boss"), NOW - HOUR, history::SENT, 80, experiment("E1", "v1"));
  reply(a, NOW - HOUR / 2, "A 的回复");
  json edited = experiment("E1", "v1");
  edited["experiment"]["edited"] = true;
  const auto b = send(job("B", "boss"), NOW - 2 * HOUR, history::SENT, 80, edited);
  reply(b, NOW - HOUR / 2, "B 的回复");
  send(job("C", "boss"), NOW - 3 * HOUR, history::SENT, 80, edited);
  expect_groups(stats(7)["by_variant"],
                {{{{"experiment_id", "E1"}, {"variant_id", "v1"}, {"edited", true}}, 2, 1},
                 {{{"experiment_id", "E1"}, {"variant_id", "v1"}, {"edited", false}}, 1, 1}},
                "by_variant");
}

TEST_F(HistoryStats, RefusesARangeOfNoDays) {
  for (int bad : {0, -7, 36501}) EXPECT_THROW(stats(bad), std::invalid_argument) << bad;
  EXPECT_NO_THROW(stats(36500));
}

}  // namespace
}  // namespace tarvelo
