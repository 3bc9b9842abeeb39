// The job history's search: how a search text becomes words, what the
// full-text index finds (words inside Chinese text, words of one or two
// characters, the openers of every run, text that looks like query syntax or
// SQL), the index kept in step with writes and deletes and built for an older
// database, and a search stopped by its bound or by its asker.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/history.h"
#include "core/history_search.h"
#include "lib/clock.h"
#include "lib/text.h"
#include "lib/utf8.h"
#include "tests/support/raw_db.h"
#include "tests/support/temp_dir.h"

namespace tarvelo {
namespace {

namespace fs = std::filesystem;
using history::JobInfo;
using history::NewRun;
using history::Store;
using test::RawDb;

TEST(HistorySearchWords, ASearchTextBecomesQuotedPhrasesAndShortWords) {
  struct Case {
    const char* text;
    const char* match;
    std::vector<std::string> short_words, single_characters;
  };
  const Case cases[] = {
      {"", "", {}, {}},
      {" \t\u3000 ", "", {}, {}},
      {"后端 京", "", {"后端"}, {"京"}},
      {"推荐系统  GO", "\"推荐系统\"", {"go"}, {}},
      {"go GO Go 推荐系统 推荐系统", "\"推荐系统\"", {"go"}, {}},  // each word once
      // What the index would read as its own syntax stays the word's characters.
      {"\"高级\" OR body:x NEAR(a b) *", "\"\"\"高级\"\"\" AND \"body:x\" AND \"near(a\"", {"or", "b)"}, {"*"}},
      {"' OR '1'='1 --", "\"'1'='1\"", {"or", "--"}, {"'"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const history::SearchWords w = history::parse_search(c.text);
    EXPECT_EQ(w.match, c.match);
    EXPECT_EQ(w.short_words, c.short_words);
    EXPECT_EQ(w.single_characters, c.single_characters);
  }
  // A word of two characters goes to the index as the trigrams that begin
  // with it, each quoted as any phrase.
  EXPECT_EQ(history::short_word_query({"北京市", "北京\n", "北京\""}), "(\"北京市\" OR \"北京\n\" OR \"北京\"\"\")");
  EXPECT_EQ(history::short_word_query({}), "");

  std::string twenty, twenty_one;
  for (int i = 0; i < 21; ++i) {
    const std::string word = "词" + std::to_string(i);
    if (i < 20) twenty += word + " " + word + " ";  // repeated words count once
    twenty_one += word + " ";
  }
  EXPECT_NO_THROW(history::parse_search(twenty));
  try {
    history::parse_search(twenty_one);
    ADD_FAILURE() << "21 words were taken";
  } catch (const history::BadSearch& e) {
    EXPECT_NE(std::string(e.what()).find("一次最多搜索 20 个词，现在有 21 个"), std::string::npos) << e.what();
  }
  EXPECT_THROW(history::parse_search(std::string("后端\0工程师", 15)), history::BadSearch);
}

class HistorySearch : public ::testing::Test {
 protected:
  fs::path db() const { return dir_.path() / "history.db"; }

  // The fixture's names of the jobs a search finds, newest first; the total
  // must count the same jobs.
  std::vector<std::string> found(Store& s, const std::string& text) {
    history::Query q;
    q.text = text;
    q.limit = -1;
    history::Page p = s.list(q);
    std::vector<std::string> ids;
    for (const auto& j : p.jobs) ids.push_back(id_of_[j.key]);
    EXPECT_EQ(p.total, static_cast<std::int64_t>(ids.size())) << text;
    return ids;
  }

  std::string record(Store& s, const std::string& id, JobInfo j, NewRun r, double at) {
    if (r.kind.empty()) r.kind = "process_job";
    const std::string key = s.record_run(j, r, at).job_key;
    id_of_[key] = id;
    return key;
  }

  test::TempDir dir_;
  clock::ManualClock clock_{1'750'000'000.0};
  clock::ScopedClock installed_ = clock_.install();
  std::map<std::string, std::string> id_of_;
};

JobInfo job(const std::string& company, const std::string& title, const std::string& city,
            const std::string& description) {
  JobInfo j;
  j.site = "boss";
  j.company = company;
  j.title = title;
  j.city = city;
  j.description = description;
  return j;
}

NewRun with_opener(const std::string& opener) {
  NewRun r;
  r.decision = history::PASSED;
  r.opener = opener;
  return r;
}

TEST_F(HistorySearch, WordsAreFoundAsTheCharactersTheyAre) {
  Store s(db());
  ASSERT_TRUE(s.available()) << s.problem();
  record(s, "a", job("字节跳动", "Go 后端工程师", "北京", "负责推荐系统后端，熟悉 Kubernetes"), {}, 100);
  record(s, "b", job("美团", "高级后端", "上海", "C++ \"高级\" 工程师 (NEAR) body:x 100%_*"), {}, 200);
  record(s, "c", job("网易", "前端工程师", "杭州", "React；TypeScript"),
                               with_opener("您好，第一版开场白：我做了五年前端"), 300);
  // A second run's opener replaces the job's latest one; the first is still found.
  record(s, "c", job("网易", "前端工程师", "杭州", "React；TypeScript"), with_opener("您好，第二版开场白"), 400);
  ASSERT_EQ(id_of_.size(), 3u);

  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"推荐系统", {"a"}},           // inside Chinese text
      {"荐系", {"a"}},               // two characters
      {"北京", {"a"}},               // a field of two characters, whole
      {"京", {"a"}},
      {"后端", {"b", "a"}},
      {"KUBERNETES", {"a"}},         // ASCII letters in any case
      {"推荐系统 北京 go", {"a"}},   // every word, long and short together
      {"推荐系统 上海", {}},
      {"师字节", {}},                // two fields never run together (title, company)
      {"第一版开场白", {"c"}},       // an earlier run's opener
      {"第二版", {"c"}},
      {"\"高级\"", {"b"}},           // quotes are characters
      {"高级", {"b"}},
      {"(near)", {"b"}},
      {"body:x", {"b"}},
      {"NEAR", {"b"}},
      {"near(a", {}},
      {"100%_*", {"b"}},             // % _ * are characters
      {"%", {"b"}},
      {"*", {"b"}},
      {"' OR '1'='1", {}},           // SQL is text here
      {"没有这个词", {}},
  };
  for (const auto& [text, ids] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(found(s, text), ids);
  }
}

// Random texts over a few characters, so that short words are everywhere:
// whatever way the index takes for a word (its trigrams, the trigrams that
// begin with it, or a comparison with the texts when it begins too many),
// the jobs found are those whose fields hold every word, as a plain
// substring test finds them.
TEST_F(HistorySearch, WhatIsFoundIsWhatASubstringTestFinds) {
  Store s(db());
  const std::vector<std::string> alphabet = {"北", "京", "上", "海", "后", "端", "工", "程", "师", "的",
                                             "数", "据", "X", "y", "Z", "，", "(", "\""};
  std::mt19937 rng(2027);  // the same fixture at every run
  auto text_of = [&](std::size_t n) {
    std::string t;
    for (std::size_t i = 0; i < n; ++i) t += alphabet[rng() % alphabet.size()];
    return t;
  };
  struct Fields {
    std::vector<std::string> texts;  // as a substring test sees them: ASCII letters in lower case
  };
  std::map<std::string, Fields> fields;
  for (int i = 0; i < 40; ++i) {
    JobInfo j = job(text_of(4), text_of(6), i % 3 ? "北京" : "", text_of(i % 4 ? 300 : 2000));
    NewRun r;
    r.opener = i % 2 ? text_of(40) : "";
    const std::string key = record(s, "j" + std::to_string(i), j, r, 100 + i);
    fields[key].texts = {text::lower(j.title), text::lower(j.company), text::lower(j.city), text::lower(j.description),
                         text::lower(r.opener), key};
  }
  // One job where "北京" begins more trigrams than the index's query takes
  // for a word: it is then compared with the texts.
  {
    std::string many;
    for (char32_t cp = 0x4E00; cp < 0x4E00 + history::MAX_SHORT_WORD_TERMS + 10; ++cp) many += "北京" + utf8::encode(cp);
    JobInfo j = job("多字公司", "多字职位", "", many);
    const std::string key = record(s, "many", j, {}, 99);
    fields[key].texts = {j.title, j.company, j.description, key};
  }
  const std::vector<std::string> fixed = {"北京", "北京 京", "北京 工程", "京北", "北京 多字"};
  int through_index = 0;
  for (std::size_t n = 0; n < 300 + fixed.size(); ++n) {
    std::string query;
    std::vector<std::string> words;
    if (n < fixed.size()) {
      query = fixed[n];
      for (const auto& w : text::split(query, ' ')) words.push_back(w);
    } else {
      for (std::size_t w = 0, count = 1 + rng() % 3; w < count; ++w) {
        std::string word = text_of(1 + rng() % 3);
        words.push_back(text::lower(word));
        query += (query.empty() ? "" : " ") + word;
      }
    }
    std::vector<std::string> expected;
    for (const auto& [key, f] : fields) {
      bool all = true;
      for (const auto& w : words) {
        bool in_one = false;
        for (const auto& t : f.texts) in_one = in_one || t.find(w) != std::string::npos;
        all = all && in_one;
      }
      if (all) expected.push_back(id_of_[key]);
    }
    std::vector<std::string> got = found(s, query);
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected) << query;
    through_index += !expected.empty() && expected.size() < fields.size();
  }
  EXPECT_GT(through_index, 50) << "the queries tell jobs apart";
}

TEST_F(HistorySearch, TheIndexFollowsEveryChangeAndDeletion) {
  Store s(db());
  const std::string a = record(s, "a", job("甲公司", "数据工程师", "成都", "旧的描述：熟悉Hadoop"), {}, 100);
  record(s, "b", job("乙公司", "测试工程师", "广州", "自动化测试"), {}, 200);
  EXPECT_EQ(found(s, "hadoop"), (std::vector<std::string>{"a"}));

  // A new description of the same job (found by its card) replaces the old text.
  record(s, "a", job("甲公司", "数据工程师", "成都", "新的描述：熟悉Spark"), {}, 300);
  EXPECT_EQ(found(s, "hadoop"), std::vector<std::string>{});
  EXPECT_EQ(found(s, "spark"), (std::vector<std::string>{"a"}));

  // An opener edited at approval in the send loop.
  clock_.set(400);
  auto send = s.begin_send(job("乙公司", "测试工程师", "广州", ""));
  history::SendUpdate u;
  u.opener = "您好，审批时改过的开场白";
  s.advance(send.run_id, history::DRAFTED, u);
  EXPECT_EQ(found(s, "审批时改过"), (std::vector<std::string>{"b"}));

  // Deleted jobs are found no more; the index holds a row for each job, no more.
  s.remove_job(a);
  EXPECT_EQ(found(s, "spark"), std::vector<std::string>{});
  EXPECT_EQ(found(s, "工程师"), (std::vector<std::string>{"b"}));
  EXPECT_EQ(RawDb(db()).one("SELECT COUNT(*) FROM jobs_search"), "1");
  s.remove_all();
  EXPECT_EQ(found(s, "工程师"), std::vector<std::string>{});
  EXPECT_EQ(RawDb(db()).one("SELECT COUNT(*) FROM jobs_search"), "0");
}

// A database of the schema before the index: opening it builds the index for
// the jobs and runs it holds.
TEST_F(HistorySearch, AnOlderDatabaseGetsItsIndexWhenOpened) {
  {
    Store s(db());
    record(s, "a", job("丙公司", "运维工程师", "深圳", "维护 Linux 服务器"), with_opener("您好，旧库里的开场白"), 100);
    record(s, "a", job("丙公司", "运维工程师", "深圳", "维护 Linux 服务器"), with_opener("您好，后来的开场白"), 200);
  }
  {
    RawDb raw(db());
    for (const char* t : {"jobs_search_insert", "jobs_search_update", "jobs_search_delete", "runs_search_insert",
                          "runs_search_update", "runs_search_delete"})
      raw.exec(std::string("DROP TRIGGER ") + t);
    raw.exec("DROP TABLE jobs_search_terms; DROP TABLE jobs_search; PRAGMA user_version = 4;");
  }
  testing::internal::CaptureStdout();
  Store s(db());
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(s.available()) << s.problem();
  EXPECT_NE(out.find("[History] 正在为 1 个职位建立搜索索引（只需一次）"), std::string::npos) << out;
  EXPECT_NE(out.find("[History] 搜索索引已建好"), std::string::npos) << out;
  EXPECT_EQ(RawDb(db()).one("PRAGMA user_version"), std::to_string(history::SCHEMA_VERSION));
  EXPECT_EQ(found(s, "linux 服务器"), (std::vector<std::string>{"a"}));
  EXPECT_EQ(found(s, "旧库里的开场白"), (std::vector<std::string>{"a"}));
  record(s, "b", job("丁公司", "运维开发", "深圳", "Linux 与 Go"), {}, 300);
  EXPECT_EQ(found(s, "linux"), (std::vector<std::string>{"b", "a"}));
}

TEST_F(HistorySearch, ASearchStopsAtItsBoundOrWhenItsAskerIsGone) {
  {
    Store s(db());  // the schema
  }
  {
    // Enough jobs that the search runs a while, written in one go.
    RawDb raw(db());
    raw.exec("BEGIN");
    for (int i = 0; i < 300; ++i)
      raw.exec("INSERT INTO jobs (key, title, description, first_seen, last_seen) VALUES ('url:x.invalid/" +
               std::to_string(i) + "', '工程师', '" + std::string(2000, 'x') + "北京上海', " + std::to_string(i) + ", " +
               std::to_string(i) + ")");
    raw.exec("COMMIT");
  }
  Store s(db());
  history::Query q;
  q.text = "北 京 上 海";
  EXPECT_EQ(s.list(q).total, 300);

  int asked = 0;
  q.stop = [&asked] { return ++asked > 0; };
  try {
    s.list(q);
    ADD_FAILURE() << "the search was not stopped";
  } catch (const history::SearchStopped& e) {
    EXPECT_NE(std::string(e.what()).find("页面不再等待结果"), std::string::npos) << e.what();
  }
  EXPECT_EQ(asked, 1) << "asked once, then stopped";

  q.stop = nullptr;
  q.seconds = 1e-9;
  try {
    s.list(q);
    ADD_FAILURE() << "the search ran past its bound";
  } catch (const history::SearchStopped& e) {
    EXPECT_NE(std::string(e.what()).find("已停止"), std::string::npos) << e.what();
  }

  // The store goes on as before.
  q.seconds = 0;
  q.stop = [] { return false; };
  EXPECT_EQ(s.list(q).total, 300);
  q.text = "工程师 北京";
  EXPECT_EQ(s.list(q).total, 300);
}

}  // namespace
}  // namespace tarvelo
