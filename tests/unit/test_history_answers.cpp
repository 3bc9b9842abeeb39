// What the user did with replies, in the job history: older databases gain
// it, an answer (an acceptance, a follow-up) that may have been sent is never
// started again — by the store's rules and by the database itself — and the
// jobs to follow up are the greeted ones nobody answered.
#include "core/history_answers.h"

#include <gtest/gtest.h>

#include "lib/clock.h"
#include "tests/support/program.h"
#include "tests/support/raw_db.h"

namespace tarvelo {
namespace {

namespace fs = std::filesystem;
using history::ReplyEvent;
using history::Store;
using test::RawDb;

// The clock counts in seconds. This is a double so that an offset such as 15 / DAY comes out as a
// fraction of a day and not as zero.
constexpr double DAY = 86400;

// Site and salary are fixed, so the tests tell their jobs apart by title alone.
history::JobInfo job(const std::string& title, const std::string& company = "澄湖证券科技") {
  history::JobInfo j;
  j.site = "boss";
  j.title = title;
  j.company = company;
  j.salary = "20-30K";
  return j;
}

// Each test gets its own directory and a clock that moves only when told to, so times can be
// compared exactly. The order of the members matters: installed_ is built from clock_ and is
// destroyed before it.
class HistoryAnswers : public ::testing::Test {
 protected:
  // The path stays the same within a test, which lets a test close its Store, open the file again,
  // or change it through RawDb.
  fs::path db() const { return dir_.path() / "history.db"; }

  // A job greeted now with `opener`, its send run ended in `end`; its key.
  std::string greeted(Store& s, const history::JobInfo& j, const std::string& end = history::SENT) {
    auto r = s.begin_send(j);
    history::SendUpdate u;
    // The opener is stored with the draft and is read back later as part of the follow-up: the
    // title "C++开发工程师" gives "您好，我对C++开发工程师很感兴趣".
    u.opener = "您好，我对" + j.title + "很感兴趣";
    s.advance(r.run_id, history::DRAFTED, u);
    s.advance(r.run_id, end);
    return r.job_key;
  }

  // Records one incoming reply and returns the id that record_reply filled in. With an empty
  // job_key the reply belongs to no job, so it does not count as an answer to a greeting.
  std::int64_t reply(Store& s, const std::string& text, const std::string& job_key = "") {
    ReplyEvent r;
    r.site = "boss";
    r.recruiter = "王女士";
    r.company = "澄湖证券科技";
    r.title = "C++开发工程师";
    r.text = r.newest = text;
    r.job_key = job_key;
    EXPECT_TRUE(history::record_reply(s, r));
    // Consecutive replies get times one second apart, which gives "newest first" a definite order.
    // Tests that work out times must count this second too.
    clock_.advance(1);
    return r.id;
  }

  // Reduces a timeline to "what:state" strings, in the order given, so that one comparison checks
  // both the steps and their order. Times and reasons are left out.
  static std::vector<std::string> states(const std::vector<history::ActionEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.what + ":" + e.state);
    return out;
  }

  test::TempDir dir_;
  clock::ManualClock clock_{1'760'000'000.0};
  clock::ScopedClock installed_ = clock_.install();
};

TEST_F(HistoryAnswers, AnOlderDatabaseGainsItAndItsRepliesAreNew) {
  {
    Store s(db());
    reply(s, "方便发一份简历吗");
  }
  // Version 5, before this step; and version 4 with this step's tables
  // already there (a file taken back by hand): both open and keep their rows.
  RawDb(db()).exec(
      "DROP TABLE action_events; DROP TABLE follow_ups; DROP TABLE reply_actions; PRAGMA user_version = 5");
  {
    // The first Store was closed by its scope before the tables were dropped, so this opening has
    // to do the upgrade and not merely find tables it already knows.
    Store s(db());
    ASSERT_TRUE(s.available()) << s.problem();
    EXPECT_EQ(RawDb(db()).one("PRAGMA user_version"), "6");
    auto page = history::list_replies(s, {});
    ASSERT_EQ(page.total, 1);
    // Whatever was kept about this reply went with the dropped tables, so it must read as new with
    // no answer begun.
    EXPECT_EQ(page.items[0].status, history::REPLY_NEW);
    EXPECT_EQ(page.items[0].answer_state, "");
    // Leaves something in the new tables, to be looked for after the second upgrade.
    history::advance_answer(s, page.items[0].id, history::APPROVED, "", std::string("您好，简历稍后发您"));
  }
  // The action tables stay this time. Going from 4 to 6 must therefore add the search tables again
  // and also accept action tables that already exist.
  RawDb(db()).exec("DROP TABLE jobs_search_terms; DROP TABLE jobs_search; PRAGMA user_version = 4");
  Store s(db());
  ASSERT_TRUE(s.available()) << s.problem();
  EXPECT_EQ(RawDb(db()).one("PRAGMA user_version"), "6");
  auto kept = history::list_replies(s, {}).items;
  ASSERT_EQ(kept.size(), 1u);
  // The text would be gone if the upgrade had dropped and rebuilt the existing tables.
  EXPECT_EQ(kept[0].answer, "您好，简历稍后发您");
  EXPECT_EQ(kept[0].answer_state, history::APPROVED);
  EXPECT_EQ(RawDb(db()).one("PRAGMA integrity_check"), "ok");
}

TEST_F(HistoryAnswers, RepliesAreListedByStatusAndPage) {
  Store s(db());
  std::vector<std::int64_t> ids;
  // ids[i] is the reply whose text ends in i, so the table of cases below can be read by number.
  for (int i = 0; i < 5; ++i) ids.push_back(reply(s, "回复" + std::to_string(i)));
  ASSERT_TRUE(history::set_reply_status(s, ids[1], history::REPLY_IGNORED));
  history::advance_answer(s, ids[3], history::APPROVED, "", std::string("好的"));
  history::advance_answer(s, ids[3], history::TYPED);
  history::advance_answer(s, ids[3], history::VERIFIED);
  history::advance_answer(s, ids[3], history::SENT);  // an answer that was sent answers it

  struct Case {
    const char* status;
    std::int64_t offset, limit;
    std::vector<std::string> texts;
    std::int64_t total;
  };
  // Pages run newest first, and total counts every match whatever the page. For "new" the matches
  // are 4, 2 and 0: offset 2 skips two and leaves 回复0, while total stays 3. An offset past the end
  // gives an empty page, not an error.
  const std::vector<Case> cases = {
      {"", 0, 20, {"回复4", "回复3", "回复2", "回复1", "回复0"}, 5},
      {"", 1, 2, {"回复3", "回复2"}, 5},
      {"new", 0, 20, {"回复4", "回复2", "回复0"}, 3},
      {"new", 2, 20, {"回复0"}, 3},
      {"answered", 0, 20, {"回复3"}, 1},
      {"ignored", 0, 20, {"回复1"}, 1},
      {"ignored", 5, 20, {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.status) + " " + std::to_string(c.offset));
    auto page = history::list_replies(s, {c.status, c.offset, c.limit});
    std::vector<std::string> texts;
    for (const auto& r : page.items) texts.push_back(r.text);
    EXPECT_EQ(texts, c.texts);
    EXPECT_EQ(page.total, c.total);
  }
  auto answered = history::find_reply(s, ids[3]);
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, history::REPLY_ANSWERED);
  EXPECT_EQ(answered->answer, "好的");
  EXPECT_EQ(answered->answer_state, history::SENT);
  // An ignored reply can be taken back; an unknown one or status cannot be set.
  EXPECT_TRUE(history::set_reply_status(s, ids[1], history::REPLY_NEW));
  EXPECT_EQ(history::find_reply(s, ids[1])->status, history::REPLY_NEW);
  // An unknown id is an ordinary "no" here, whereas a status outside the known set throws, both
  // when setting and when listing.
  EXPECT_FALSE(history::set_reply_status(s, 9999, history::REPLY_IGNORED));
  EXPECT_FALSE(history::find_reply(s, 9999));
  EXPECT_THROW(history::set_reply_status(s, ids[0], "deleted"), history::Error);
  EXPECT_THROW(history::list_replies(s, {"deleted"}), history::Error);
}

TEST_F(HistoryAnswers, AnAnswerThatMayHaveBeenSentIsNeverStartedAgain) {
  // Declared outside the block because the ids must outlive the first Store.
  std::int64_t id = 0, resume = 0;
  {
    Store s(db());
    id = reply(s, "什么时候能到岗");
    history::advance_answer(s, id, history::APPROVED, "", std::string("下周一"));
    history::advance_answer(s, id, history::TYPED);
    // A failed attempt (nothing sent) may be tried again.
    history::advance_answer(s, id, history::FAILED, "输入框里的文字与回复不一致，已清空，未发送");
    // Approving again after a failure may carry a new text, which replaces the first one, as the
    // check after reopening shows.
    history::advance_answer(s, id, history::APPROVED, "", std::string("下周一可以到岗"));
    history::advance_answer(s, id, history::TYPED);
    history::advance_answer(s, id, history::VERIFIED);
    resume = reply(s, "想要一份您的附件简历");
    // A resume has no typing step: it goes from approved straight to verified, and its state is
    // kept apart from the answer's.
    history::advance_resume(s, resume, history::APPROVED);
    history::advance_resume(s, resume, history::VERIFIED);
    // ... and the program ends here, between the record and the press.
  }
  Store s(db());
  auto r = history::find_reply(s, id);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->answer_state, history::VERIFIED);
  EXPECT_EQ(r->answer, "下周一可以到岗");
  EXPECT_EQ(r->status, history::REPLY_NEW);
  // Once verified, the message may already be out. Even FAILED is refused, because a failed
  // attempt may be started again and that could send it twice.
  for (const char* again : {history::APPROVED, history::TYPED, history::FAILED}) {
    EXPECT_THROW(history::advance_answer(s, id, again), history::Error) << again;
    EXPECT_THROW(history::advance_resume(s, resume, again), history::Error) << again;
  }
  history::advance_answer(s, id, history::UNKNOWN, "上次发送时程序中断");
  EXPECT_EQ(history::find_reply(s, id)->status, history::REPLY_ANSWERED);  // it may have reached them
  // Unknown is final: it can be neither retried nor turned into sent, nor recorded a second time.
  for (const char* again : {history::APPROVED, history::VERIFIED, history::SENT, history::UNKNOWN})
    EXPECT_THROW(history::advance_answer(s, id, again), history::Error) << again;
  // The refused calls above left no events. The failed attempt stays in the timeline with its
  // reason, although a later attempt followed it.
  EXPECT_EQ(states(history::reply_events(s, id)),
            (std::vector<std::string>{"answer:approved", "answer:typed", "answer:failed", "answer:approved",
                                      "answer:typed", "answer:verified", "answer:unknown"}));
  EXPECT_EQ(history::reply_events(s, id)[2].reason, "输入框里的文字与回复不一致，已清空，未发送");
  EXPECT_EQ(states(history::reply_events(s, resume)), (std::vector<std::string>{"resume:approved", "resume:verified"}));
  EXPECT_THROW(history::advance_answer(s, 9999, history::APPROVED), history::Error);

  // The database refuses it too, whoever writes to it.
  RawDb raw(db());
  // Raw SQL goes round the checks in advance_answer, so the refusal has to come from the database.
  // The WHERE must match a row, since an UPDATE that touches nothing returns SQLITE_OK and would
  // prove nothing.
  EXPECT_NE(sqlite3_exec(raw.db(), "UPDATE reply_actions SET answer_state = '' WHERE answer_state = 'unknown'",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  EXPECT_NE(sqlite3_exec(raw.db(), "UPDATE reply_actions SET resume_state = 'approved' WHERE resume_state = 'verified'",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  // The answer is still unknown, and the resume part is empty because no resume was begun for this
  // reply.
  EXPECT_EQ(raw.one("SELECT answer_state || '/' || resume_state FROM reply_actions WHERE reply_id = " +
                    std::to_string(id)),
            "unknown/");
}

TEST_F(HistoryAnswers, TheJobsToFollowUpAreTheGreetedOnesNobodyAnswered) {
  Store s(db());
  const std::string old_cpp = greeted(s, job("C++开发工程师"));
  clock_.advance(10);
  const std::string later = greeted(s, job("数据工程师"));  // greeted 10 s later
  const double greeted_at = clock_.now();
  const std::string replied = greeted(s, job("Java开发工程师"));
  reply(s, "你好", replied);
  const std::string unknown = greeted(s, job("测试工程师"), history::UNKNOWN);  // may not have reached them
  const std::string skipped = greeted(s, job("运营专员"), history::SKIPPED);
  // With T as the time of the first greeting, greeted_at is T + 10, so this sets the clock to
  // exactly T + 3 days, whatever seconds reply() added.
  clock_.set(greeted_at - 10 + 3 * DAY);

  auto keys = [&](double days) {
    std::vector<std::string> out;
    for (const auto& f : history::follow_up_candidates(s, clock_.now(), days)) out.push_back(f.job_key);
    return out;
  };
  // Exactly three days ago is due; ten seconds short of it is not.
  EXPECT_EQ(keys(3), (std::vector<std::string>{old_cpp}));
  // Moves the limit to T + 15 s, which lets in the job greeted at T + 10. The answered, unknown
  // and skipped ones are also older than that limit, so their absence is due to their state and
  // not their age.
  EXPECT_EQ(keys(3 - 15 / DAY), (std::vector<std::string>{later, old_cpp}));
  EXPECT_EQ(keys(4), (std::vector<std::string>{}));
  auto first = history::follow_up_candidates(s, clock_.now(), 3);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].title, "C++开发工程师");
  EXPECT_EQ(first[0].company, "澄湖证券科技");
  EXPECT_EQ(first[0].opener, "您好，我对C++开发工程师很感兴趣");
  EXPECT_GT(first[0].run_id, 0);
  EXPECT_EQ(first[0].state, "");
  EXPECT_EQ(history::find_follow_up(s, later)->greeted_at, greeted_at);
  // Only a greeting known to be sent can have a follow-up, so looking one up gives nothing and
  // starting one throws.
  EXPECT_FALSE(history::find_follow_up(s, skipped));
  EXPECT_FALSE(history::find_follow_up(s, unknown));
  EXPECT_THROW(history::advance_follow_up(s, skipped, history::APPROVED), history::Error);

  // A follow-up that failed stays a candidate, with why; one that may have
  // been sent ends it, and the job never gets a second.
  history::advance_follow_up(s, old_cpp, history::APPROVED, "", std::string("您好，想再跟进一下"));
  history::advance_follow_up(s, old_cpp, history::FAILED, "在消息列表里找不到这个会话");
  auto failed = history::follow_up_candidates(s, clock_.now(), 3);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].state, history::FAILED);
  EXPECT_EQ(failed[0].text, "您好，想再跟进一下");
  EXPECT_EQ(failed[0].reason, "在消息列表里找不到这个会话");
  history::advance_follow_up(s, old_cpp, history::APPROVED);
  history::advance_follow_up(s, old_cpp, history::TYPED);
  history::advance_follow_up(s, old_cpp, history::VERIFIED);
  history::advance_follow_up(s, old_cpp, history::SENT);
  EXPECT_EQ(keys(3), (std::vector<std::string>{}));
  EXPECT_THROW(history::advance_follow_up(s, old_cpp, history::APPROVED), history::Error);
  EXPECT_EQ(history::find_follow_up(s, old_cpp)->state, history::SENT);
  // Both attempts share one timeline, and the refused approval after sent is not in it.
  EXPECT_EQ(states(history::follow_up_events(s, old_cpp)),
            (std::vector<std::string>{"follow_up:approved", "follow_up:failed", "follow_up:approved",
                                      "follow_up:typed", "follow_up:verified", "follow_up:sent"}));
  RawDb raw(db());
  // A job can have only one follow-up row, so a second insert fails even when made outside the
  // Store.
  EXPECT_NE(sqlite3_exec(raw.db(), ("INSERT INTO follow_ups (job_key, at) VALUES ('" + old_cpp + "', 1)").c_str(),
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM follow_ups"), "1");

  // Removing the job removes its follow-up and its timeline.
  s.remove_job(old_cpp);
  // Only this job had recorded actions, so counting the whole tables is enough. Recording the
  // reply to another job added no event.
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM follow_ups"), "0");
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM action_events"), "0");
}

TEST_F(HistoryAnswers, RemovingEverythingRemovesWhatWasDoneWithReplies) {
  Store s(db());
  const std::string key = greeted(s, job("C++开发工程师"));
  // One reply is tied to the job and one is not: removing only what hangs on jobs would leave the
  // loose one's answer behind.
  const std::int64_t tied = reply(s, "你好", key), loose = reply(s, "在吗");
  history::advance_answer(s, tied, history::APPROVED, "", std::string("您好"));
  history::advance_answer(s, loose, history::APPROVED, "", std::string("在的"));
  history::set_reply_status(s, loose, history::REPLY_IGNORED);
  clock_.advance(4 * DAY);
  history::advance_follow_up(s, key, history::APPROVED, "", std::string("跟进"));
  s.remove_all();
  RawDb raw(db());
  for (const char* table : {"reply_actions", "follow_ups", "action_events"})
    EXPECT_EQ(raw.one(std::string("SELECT COUNT(*) FROM ") + table), "0") << table;
}

}  // namespace
}  // namespace tarvelo
