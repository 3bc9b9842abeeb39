// Recruiters' replies in the job history: older databases gain the table,
// a reply is recorded once, conversations find the job they answer, and
// removing the history removes the replies with it.
#include "core/history_replies.h"

#include <gtest/gtest.h>

#include "lib/clock.h"
#include "tests/support/program.h"
#include "tests/support/raw_db.h"

namespace tarvelo {
namespace {

namespace fs = std::filesystem;
using history::JobInfo;
using history::ReplyEvent;
using history::Store;
using test::RawDb;

JobInfo job(const std::string& title, const std::string& description = "", const std::string& site = "boss") {
  JobInfo j;
  j.site = site;
  j.title = title;
  j.salary = "20-30K";
  j.description = description;
  return j;
}

ReplyEvent reply(const std::string& recruiter, const std::string& company, const std::string& title,
                 const std::string& text) {
  ReplyEvent r;
  r.site = "boss";
  r.recruiter = recruiter;
  r.company = company;
  r.title = title;
  r.text = text;
  r.newest = text;
  return r;
}

class HistoryReplies : public ::testing::Test {
 protected:
  fs::path db() const { return dir_.path() / "history.db"; }
  // A job greeted with `opener` (its send run sent); its key.
  std::string greeted(Store& s, const JobInfo& j, const std::string& opener) {
    auto r = s.begin_send(j);
    history::SendUpdate u;
    u.opener = opener;
    s.advance(r.run_id, history::DRAFTED, u);
    s.advance(r.run_id, history::SENT);
    clock_.advance(60);
    return r.job_key;
  }

  test::TempDir dir_;
  clock::ManualClock clock_{1'760'000'000.0};
  clock::ScopedClock installed_ = clock_.install();
};

TEST_F(HistoryReplies, OlderDatabasesOpenAndGainTheTable) {
  // Schema 2 (before the replies), and 3 (a version that another part of the
  // store takes) with a table of its own.
  for (const char* older : {"2", "3"}) {
    SCOPED_TRACE(older);
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    {
      Store s(db());
      ASSERT_TRUE(s.available());
      greeted(s, job("C++开发工程师"), "您好，我做了五年交易系统");
    }
    RawDb(db()).exec(std::string("DROP TABLE replies; PRAGMA user_version = ") + older);
    if (std::string(older) == "3") RawDb(db()).exec("CREATE TABLE later_index (x TEXT)");
    ASSERT_EQ(RawDb(db()).one("SELECT COUNT(*) FROM sqlite_schema WHERE name = 'replies'"), "0");

    Store s(db());
    ASSERT_TRUE(s.available()) << s.problem();
    EXPECT_EQ(RawDb(db()).one("PRAGMA user_version"), std::to_string(history::SCHEMA_VERSION));
    EXPECT_EQ(s.list({}).total, 1);  // the old rows are all there
    ReplyEvent r = reply("王女士", "澄湖证券科技", "C++开发工程师", "方便发一份简历吗");
    EXPECT_TRUE(history::record_reply(s, r));
    ASSERT_EQ(history::replies(s).size(), 1u);
    EXPECT_EQ(RawDb(db()).one("PRAGMA integrity_check"), "ok");
  }
}

TEST_F(HistoryReplies, AReplyIsRecordedOnceWithWhatItsStepAnswered) {
  Store s(db());
  ReplyEvent r = reply("王女士", "澄湖证券科技", "C++开发工程师", "方便发一份简历吗");
  r.intent = history::INTENT_INTERESTED;
  r.confidence = 88;
  r.summary = "想要简历";
  ASSERT_TRUE(history::record_reply(s, r));
  EXPECT_GT(r.id, 0);
  EXPECT_EQ(r.at, clock_.now());
  EXPECT_TRUE(history::has_reply(s, r.digest));

  // The same conversation and text again (spaces and letter case of the
  // header as OCR may read them): nothing new.
  ReplyEvent again = reply("王 女士", "澄湖证券科技", "c++开发工程师", "方便发一份简历吗");
  EXPECT_EQ(history::reply_digest(again), r.digest);
  EXPECT_FALSE(history::record_reply(s, again));
  // Another text of the same conversation, and a failed classification.
  ReplyEvent failed = reply("王女士", "澄湖证券科技", "C++开发工程师", "明天下午有空吗");
  failed.failure = "回复分类失败：超时";
  clock_.advance(5);
  ASSERT_TRUE(history::record_reply(s, failed));

  auto all = history::replies(s);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].text, "明天下午有空吗");  // newest first
  EXPECT_EQ(all[0].intent, "");
  EXPECT_FALSE(all[0].confidence);
  EXPECT_EQ(all[0].failure, "回复分类失败：超时");
  EXPECT_EQ(all[1].intent, "interested");
  EXPECT_EQ(all[1].confidence, 88.0);
  EXPECT_EQ(all[1].summary, "想要简历");
  EXPECT_EQ(all[1].job_key, "");
}

TEST_F(HistoryReplies, AConversationFindsTheJobItAnswers) {
  Store s(db());
  const std::string cpp = greeted(s, job("C++开发工程师 上海", "澄湖证券科技招聘C++开发工程师"), "开场白一");
  const std::string java = greeted(s, job("Java开发工程师", "青石网络招聘"), "开场白二");
  greeted(s, job("C++开发工程师", "别的公司"), "开场白三");
  // A job read but never greeted is not what a recruiter answers.
  s.record_run(job("测试工程师", "澄湖证券科技"), {.kind = "process_job"});

  struct Case {
    const char* company;
    const char* title;
    const char* recruiter;
    std::string want;  // "" for no job
    const char* by;
  };
  const std::vector<Case> cases = {
      {"澄湖证券科技", "C++开发工程师", "王女士", cpp, "company_title"},
      {"澄湖证券科技", "C++开发", "王女士", cpp, "company_title"},  // the title cut short
      {"青石网络", "JAVA开发工程师", "", java, "company_title"},
      {"澄湖证券科技", "测试工程师", "", "", ""},  // read, not greeted
      {"无名公司", "C++开发工程师", "李先生", "", ""},
      {"澄湖证券科技", "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.company) + " / " + c.title);
    auto m = history::match_job(s, "boss", c.company, c.title, c.recruiter);
    if (c.want.empty()) {
      EXPECT_FALSE(m);
      continue;
    }
    ASSERT_TRUE(m);
    EXPECT_EQ(m->job_key, c.want);
    EXPECT_EQ(m->by, c.by);
    EXPECT_GT(m->run_id, 0);
  }
  EXPECT_EQ(history::match_job(s, "boss", "澄湖证券科技", "C++开发工程师", "")->opener, "开场白一");
  EXPECT_FALSE(history::match_job(s, "lagou", "澄湖证券科技", "C++开发工程师", ""));

  // A recruiter whose header no longer shows the job: the job an earlier
  // reply of theirs was matched to.
  ReplyEvent earlier = reply("王女士", "澄湖证券科技", "C++开发工程师", "你好");
  auto m = history::match_job(s, "boss", earlier.company, earlier.title, earlier.recruiter);
  earlier.job_key = m->job_key;
  earlier.run_id = m->run_id;
  ASSERT_TRUE(history::record_reply(s, earlier));
  auto by_recruiter = history::match_job(s, "boss", "澄湖证券科技", "", "王女士");
  ASSERT_TRUE(by_recruiter);
  EXPECT_EQ(by_recruiter->job_key, cpp);
  EXPECT_EQ(by_recruiter->by, "recruiter");
  EXPECT_FALSE(history::match_job(s, "boss", "青石网络", "", "王女士"));
}

TEST_F(HistoryReplies, RemovingAJobOrEverythingRemovesItsReplies) {
  Store s(db());
  const std::string key = greeted(s, job("C++开发工程师", "澄湖证券科技"), "开场白");
  ReplyEvent tied = reply("王女士", "澄湖证券科技", "C++开发工程师", "独一无二的回复QX7");
  tied.job_key = key;
  ASSERT_TRUE(history::record_reply(s, tied));
  ReplyEvent loose = reply("李先生", "无名公司", "运营", "另一条回复QX8");
  ASSERT_TRUE(history::record_reply(s, loose));

  s.remove_job(key);
  auto left = history::replies(s);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].text, "另一条回复QX8");
  s.remove_all();
  EXPECT_TRUE(history::replies(s).empty());
  EXPECT_EQ(RawDb(db()).one("SELECT COUNT(*) FROM replies"), "0");
}

}  // namespace
}  // namespace tarvelo
