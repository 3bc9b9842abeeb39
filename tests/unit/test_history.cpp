// The job history on a temporary folder: the schema and its migration, a
// damaged file set aside, the job keys and how runs find their job, the send
// states, many threads writing at once, the page's query, and deleting.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/history.h"
#include "lib/clock.h"
#include "lib/files.h"
#include "platform/platform.h"
#include "tests/support/program.h"
#include "tests/support/raw_db.h"

namespace tarvelo {
namespace {

namespace fs = std::filesystem;
using history::JobInfo;
using history::NewRun;
using history::Store;
using test::RawDb;

// The order of a directory_iterator is unspecified, so the names are sorted. Tests compare whole
// lists, and the damage test relies on a name coming before the longer names that begin with it.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Builds a job known by its card only, with no address and no description. The site is part of the
// card's identity, so two cards that differ in nothing else are still two jobs.
JobInfo card(const std::string& company, const std::string& title, const std::string& salary = "",
             const std::string& site = "boss") {
  JobInfo j;
  j.site = site;
  j.company = company;
  j.title = title;
  j.salary = salary;
  return j;
}

// The result repeats the kind as a small JSON object, so each run has something stored. An empty
// decision stands for a run that decides nothing.
NewRun run_of(const std::string& kind, const std::string& decision = "", const std::string& reason = "") {
  NewRun r;
  r.kind = kind;
  r.decision = decision;
  r.reason = reason;
  r.result = json::object({{"kind", kind}});
  return r;
}

class HistoryTest : public ::testing::Test {
 protected:
  fs::path db() const { return dir_.path() / "history.db"; }

  test::TempDir dir_;
  // Time stands at this value until a test moves it, which makes recorded times exact. clock_ must
  // be declared before installed_, because members are initialised in order and the second is made
  // from the first.
  clock::ManualClock clock_{1'750'000'000.0};
  clock::ScopedClock installed_ = clock_.install();
};

// ------------------------------------------------------------------ schema

TEST_F(HistoryTest, AFreshDatabaseIsVersionedInWalModeAndPrivate) {
  {
    // The store stays open inside this block because SQLite normally deletes the -wal and -shm
    // files when the last connection closes. The recorded run makes sure there was a write before
    // their permissions are checked.
    Store s(db());
    ASSERT_TRUE(s.available()) << s.problem();
    s.record_run(card("甲公司", "后端"), run_of("process_job", "passed"));
    for (const char* f : {"history.db", "history.db-wal", "history.db-shm"})
      EXPECT_TRUE(platform::is_owner_only(dir_.path() / f)) << f;
  }
  // Opened after the store has closed, so these checks read what is in the file and not the state
  // of a live connection.
  RawDb raw(db());
  EXPECT_EQ(raw.one("PRAGMA user_version"), std::to_string(history::SCHEMA_VERSION));
  EXPECT_EQ(raw.one("PRAGMA journal_mode"), "wal");
  // The list is exact, so a new table has to be added here. The names with _config, _content,
  // _data, _docsize and _idx are the tables in which SQLite's full-text index jobs_search keeps
  // its data. The NOT LIKE clause drops SQLite's own tables, such as the one behind AUTOINCREMENT.
  EXPECT_EQ(raw.column("SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name"),
            (std::vector<std::string>{"action_events", "follow_ups", "jobs", "jobs_search", "jobs_search_config",
                                      "jobs_search_content", "jobs_search_data", "jobs_search_docsize",
                                      "jobs_search_idx", "jobs_search_terms", "replies", "reply_actions", "runs",
                                      "send_events"}));
  EXPECT_EQ(raw.one("SELECT title || '/' || company FROM jobs"), "后端/甲公司");
}

TEST_F(HistoryTest, TheDefaultPathFollowsTheStateFolder) {
  platform::set_env("TARVELO_APP_DIR", dir_.str());
  EXPECT_EQ(history::default_path(), state_dir() / "history.db");
  EXPECT_EQ(history::default_path(), dir_.path() / "history.db");
  // The checks above are EXPECTs, which do not leave the test when they fail, so this line still
  // runs. Otherwise later tests in the same process would look for their state in a folder that is
  // gone.
  platform::set_env("TARVELO_APP_DIR", std::nullopt);
}

// A database written by the first version of the schema (before the send
// states) keeps its rows and gains the new columns with their defaults.
TEST_F(HistoryTest, AnOlderSchemaIsMigratedWithoutLosingRows) {
  {
    // The inner block closes this connection before the store opens the file, so the migration
    // meets a database nobody else is using.
    RawDb raw(db());
    // The tables lack the send columns, and user_version = 1 marks them as the older form. The job
    // has a url_key but no url, so the address used further down can only match through the stored
    // key.
    raw.exec(
        "CREATE TABLE jobs (key TEXT PRIMARY KEY NOT NULL, site TEXT NOT NULL DEFAULT '', title TEXT NOT NULL DEFAULT '',"
        " company TEXT NOT NULL DEFAULT '', salary TEXT NOT NULL DEFAULT '', city TEXT NOT NULL DEFAULT '',"
        " url TEXT NOT NULL DEFAULT '', description TEXT NOT NULL DEFAULT '', url_key TEXT NOT NULL DEFAULT '',"
        " fields_key TEXT NOT NULL DEFAULT '', text_key TEXT NOT NULL DEFAULT '', first_seen REAL NOT NULL,"
        " last_seen REAL NOT NULL, decision TEXT NOT NULL DEFAULT '', reason TEXT NOT NULL DEFAULT '',"
        " decided_at REAL NOT NULL DEFAULT 0, score REAL, opener TEXT NOT NULL DEFAULT '');"
        "CREATE INDEX jobs_last_seen ON jobs(last_seen); CREATE INDEX jobs_decided_at ON jobs(decided_at);"
        "CREATE INDEX jobs_url_key ON jobs(url_key); CREATE INDEX jobs_fields_key ON jobs(fields_key);"
        "CREATE INDEX jobs_text_key ON jobs(text_key);"
        "CREATE TABLE runs (id INTEGER PRIMARY KEY AUTOINCREMENT, job_key TEXT NOT NULL REFERENCES jobs(key),"
        " at REAL NOT NULL, kind TEXT NOT NULL, input_digest TEXT NOT NULL DEFAULT '', result TEXT NOT NULL DEFAULT 'null',"
        " opener TEXT NOT NULL DEFAULT '', decision TEXT NOT NULL DEFAULT '', reason TEXT NOT NULL DEFAULT '', score REAL);"
        "CREATE INDEX runs_job ON runs(job_key, at);"
        "INSERT INTO jobs (key, title, company, url_key, first_seen, last_seen, decision, decided_at, score, opener)"
        " VALUES ('lagou:123', '数据工程师', '乙公司', 'lagou:123', 1000, 2000, 'passed', 2000, 77, '您好，老版本的开场白');"
        "INSERT INTO runs (job_key, at, kind, result, opener, decision, score)"
        " VALUES ('lagou:123', 2000, 'process_job', '{\"skip\": false}', '您好，老版本的开场白', 'passed', 77);"
        "PRAGMA user_version = 1;");
  }
  Store s(db());
  ASSERT_TRUE(s.available()) << s.problem();
  // A temporary second connection reads the version while the store is still open, and closes at
  // the end of the statement.
  EXPECT_EQ(RawDb(db()).one("PRAGMA user_version"), std::to_string(history::SCHEMA_VERSION));
  auto found = s.job_with_runs("lagou:123");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->first.title, "数据工程师");
  EXPECT_EQ(found->first.opener, "您好，老版本的开场白");
  EXPECT_EQ(found->first.score, 77.0);
  // The column did not exist when the row was written. Its default, the empty string, means that
  // the job was never part of a send.
  EXPECT_EQ(found->first.send_state, "");
  ASSERT_EQ(found->second.size(), 1u);
  EXPECT_EQ(found->second[0].result, json::object({{"skip", false}}));
  EXPECT_EQ(found->second[0].send_state, "");
  // The old row never went through record_run(), so a match here shows that the migration filled
  // the search index from the existing rows.
  EXPECT_EQ(s.list({.text = "老版本的开场白"}).total, 1) << "the index covers what was there";

  // The old job is found by its address and takes a send run.
  JobInfo same;
  // Only the address is given. It reduces to lagou:123, the query being dropped, and so leads to
  // the old job without a title or company.
  same.url = "https://www.lagou.com/wn/jobs/123.html?show=abc";
  auto sent = s.begin_send(same);
  EXPECT_EQ(sent.job_key, "lagou:123");
  // The run goes straight from its first state to sent. States may be left out on the way forward.
  s.advance(sent.run_id, history::SENT);
  // One key only, since the old row has an address key but empty card and text keys.
  EXPECT_EQ(s.keys_in_states({history::SENT}), (std::vector<std::string>{"lagou:123"}));
}

TEST_F(HistoryTest, ANewerSchemaIsUsedAsItIs) {
  { Store first(db()); first.record_run(card("丙", "测试"), run_of("process_job", "passed")); }
  // Stands in for a later schema. The added column has a default, as SQLite demands for NOT NULL
  // here, so inserts that do not know the column go on working.
  RawDb(db()).exec("ALTER TABLE jobs ADD COLUMN later TEXT NOT NULL DEFAULT ''; PRAGMA user_version = 7;");
  // Capturing has to start before the store is built, because the notice is printed while the
  // database is opened.
  testing::internal::CaptureStdout();
  Store s(db());
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(s.available()) << s.problem();
  EXPECT_NE(out.find("[History] 数据库的结构版本（7）比本程序的（" + std::to_string(history::SCHEMA_VERSION) +
                     "）新，按现有结构使用"),
            std::string::npos)
      << out;
  EXPECT_EQ(s.list({}).total, 1);
  // The higher number must stay. Writing this program's version over it would make a later program
  // migrate tables that already have the newer form.
  EXPECT_EQ(RawDb(db()).one("PRAGMA user_version"), "7");
  // No history.db.damaged- name is in the list, so a newer schema was not mistaken for damage. The
  // -shm and -wal files are there because the store is still open.
  EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"history.db", "history.db-shm", "history.db-wal"}));
}

// ------------------------------------------------------------------ damage

struct DamageCase {
  const char* what;
  // Leaves the damage at the given path before a store sees it. It may open stores or connections
  // of its own, which are closed again by the time it returns.
  std::function<void(const fs::path&)> make;
};

TEST_F(HistoryTest, ADamagedFileIsSetAsideAndAFreshOneMade) {
  // The four cases fail in different ways: no database at all, a valid beginning with pages
  // missing, a path that is no file, and a sound database with foreign tables. All must end with
  // an empty, working store and the old content kept.
  const std::vector<DamageCase> cases = {
      {"bytes that are no database",
       [](const fs::path& p) { files::write_file_atomic(p, std::string(5000, '\x5a') + "简历"); }},
      {"a database cut short",
       [](const fs::path& p) {
         {
           Store s(p);
           for (int i = 0; i < 200; ++i)
             s.record_run(card("公司" + std::to_string(i), "职位"), run_of("process_job", "passed"));
         }
         // Moves everything from the WAL into the main file, so that the cut below hits the real
         // content.
         RawDb(p).exec("PRAGMA wal_checkpoint(TRUNCATE)");
         std::string bytes = files::read_file(p);
         // A third of the file keeps the header at its start. It therefore still looks like a
         // database, and the damage shows only when missing pages are needed.
         bytes.resize(bytes.size() / 3);
         // The side files belong to the uncut database and are removed, so that only the shortened
         // file is left to open.
         files::remove_file(fs::path(p.string() + "-wal"));
         files::remove_file(fs::path(p.string() + "-shm"));
         files::write_file_atomic(p, bytes);
       }},
      {"a folder in its place", [](const fs::path& p) { fs::create_directories(p / "inside"); }},
      {"another program's tables",
       [](const fs::path& p) { RawDb(p).exec("CREATE TABLE notes (body TEXT); INSERT INTO notes VALUES ('x');"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a folder of its own, so the file set aside by one is not found by the next.
    test::TempDir d;
    const fs::path p = d.path() / "history.db";
    c.make(p);
    const bool was_file = fs::is_regular_file(p);
    // Read before the store opens the path, to compare with the file set aside afterwards. A
    // folder has no bytes to read and is checked through its inner folder instead.
    const std::string before = was_file ? files::read_file(p) : "";
    testing::internal::CaptureStdout();
    Store s(p);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(s.available()) << s.problem();
    EXPECT_EQ(s.list({}).total, 0);
    s.record_run(card("新公司", "新职位"), run_of("process_job", "passed"));
    EXPECT_EQ(s.list({}).total, 1);

    // The old file is kept whole beside the new one, under a dated name.
    std::vector<std::string> aside;
    for (const auto& n : names_in(d.path()))
      if (n.rfind("history.db.damaged-", 0) == 0) aside.push_back(n);
    // The names are sorted and one comes before any longer name that begins with it, so aside[0]
    // is the database itself even if its -wal was moved too. The pattern must match the whole
    // name: eight digits, a hyphen and six digits.
    ASSERT_FALSE(aside.empty());
    std::smatch m;
    ASSERT_TRUE(std::regex_match(aside[0], m, std::regex(R"(history\.db\.damaged-(\d{8}-\d{6}))"))) << aside[0];
    // Written as a comparison inside EXPECT_TRUE so that a failure prints the short message and
    // not two binary files.
    if (was_file) EXPECT_TRUE(files::read_file(d.path() / aside[0]) == before) << "the damaged file was changed";
    else EXPECT_TRUE(fs::is_directory(d.path() / aside[0] / "inside"));
    EXPECT_NE(out.find("[History] 投递记录数据库已损坏或无法读取（"), std::string::npos) << out;
    // The log must give the exact name under which the old file can be found.
    EXPECT_NE(out.find("原文件已另存为 " + aside[0] + "，已新建一个空的投递记录"), std::string::npos) << out;
  }
}

TEST_F(HistoryTest, AStaleWalGoesAsideWithItsDatabase) {
  files::write_file_atomic(db(), "not a database at all");
  // SQLite looks for a WAL by the database's name, so one left in place would lie beside the new
  // history.db though it belongs to the old file. It has to move together with its database.
  files::write_file_atomic(fs::path(db().string() + "-wal"), "old wal");
  testing::internal::CaptureStdout();
  Store s(db());
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(s.available());
  int walls = 0;
  // Counts names that have the damaged prefix and also end in -wal. The size is checked first
  // because size() - 4 would wrap around for a shorter name.
  for (const auto& n : names_in(dir_.path()))
    if (n.rfind("history.db.damaged-", 0) == 0 && n.size() > 4 && n.compare(n.size() - 4, 4, "-wal") == 0) {
      ++walls;
      EXPECT_EQ(files::read_file(dir_.path() / n), "old wal");
    }
  EXPECT_EQ(walls, 1) << testing::PrintToString(names_in(dir_.path()));
}

TEST_F(HistoryTest, WithoutAPlaceForTheFileTheStoreIsUnavailableUntilThereIsOne) {
  // An ordinary file takes the place of the parent folder, so the database's folder can be neither
  // created nor entered.
  files::write_file_atomic(dir_.path() / "blocked", "a file where the folder should be");
  const fs::path p = dir_.path() / "blocked" / "history.db";
  testing::internal::CaptureStdout();
  Store s(p);  // never raises
  EXPECT_FALSE(s.available());
  // Recording and listing raise while there is no database, so a caller cannot take a lost write
  // for a stored one or a missing history for an empty one.
  EXPECT_THROW(s.record_run(card("甲", "乙"), run_of("process_job")), history::Unavailable);
  EXPECT_THROW(s.list({}), history::Unavailable);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(s.problem(), "");
  // Logged once, however often it is tried.
  std::size_t lines = 0;
  // Each search starts one byte after the previous match, so every occurrence is counted. The
  // constructor, available() and two calls have touched the store by now, yet the log must hold a
  // single line.
  for (std::size_t at = out.find("无法打开投递记录数据库"); at != std::string::npos; at = out.find("无法打开投递记录数据库", at + 1)) ++lines;
  EXPECT_EQ(lines, 1u) << out;

  files::remove_file(dir_.path() / "blocked");
  testing::internal::CaptureStdout();
  // The same store object recovers: the earlier failure is not final, and asking again after the
  // obstacle has gone opens the database.
  EXPECT_TRUE(s.available());
  testing::internal::GetCapturedStdout();
  // Run id 1 shows that the attempts made while the store was unavailable left nothing behind.
  EXPECT_EQ(s.record_run(card("甲", "乙"), run_of("process_job")).run_id, 1);
}

// ------------------------------------------------------------------ keys

TEST(HistoryKeys, AddressesGiveTheSitesJobIds) {
  // A job page of a known site gives the site's name and its job id, so different forms of the
  // address meet in one key: /wn/jobs/11223344.html and /jobs/11223344.html are both
  // lagou:11223344. Other web addresses give url: with host and path, where the port and the user
  // part do not count. What is no web address gives an empty key.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://www.zhipin.com/job_detail/5f3c8e5e0d9d1a8a1nZ92tW_FVJY~.html?ka=search_list_1&securityId=x", "boss:5f3c8e5e0d9d1a8a1nZ92tW_FVJY~"},
      {"HTTPS://WWW.ZHIPIN.COM/job_detail/abc123.html#top", "boss:abc123"},
      {"https://www.lagou.com/wn/jobs/11223344.html?show=1", "lagou:11223344"},
      {"https://www.lagou.com/jobs/11223344.html", "lagou:11223344"},
      {"https://jobs.zhaopin.com/CC120069550J40523476108.htm?refcode=4019", "zhilian:CC120069550J40523476108"},
      {"https://www.zhaopin.com/jobdetail/CC1.htm", "zhilian:CC1"},
      {"https://www.liepin.com/job/1960123456.shtml?d_sfrom=search", "liepin:1960123456"},
      {"https://www.liepin.com/a/38123456.shtml", "liepin:38123456"},
      {"https://jobs.51job.com/shanghai-pdxq/152345678.html?s=sou_sou_soulb", "51job:152345678"},
      // Not a job page of a known site: its host and path, without query, fragment or trailing "/".
      {"https://www.zhipin.com/web/geek/job?query=go&city=101020100", "url:www.zhipin.com/web/geek/job"},
      {"https://careers.example.com/jobs/42/?utm_source=x#apply", "url:careers.example.com/jobs/42"},
      {"http://user:pw@Careers.Example.com:8443/p", "url:careers.example.com/p"},
      {"careers.example.com/jobs/7", "url:careers.example.com/jobs/7"},
      // A host that only ends like a known one is not that site.
      {"https://notzhipin.com/job_detail/abc.html", "url:notzhipin.com/job_detail/abc.html"},
      // No address.
      {"", ""}, {"   ", ""}, {"ftp://example.com/x", ""}, {"javascript:alert(1)", ""}, {"关于我们", ""},
  };
  for (const auto& [url, key] : cases) {
    // Only the address is set, so the key cannot come from a card or a text.
    JobInfo j;
    j.url = url;
    EXPECT_EQ(history::job_keys(j).url_key, key) << url;
  }
  // Subdomains belong to the site: m.zhipin.com counts as boss, although notzhipin.com in the
  // table above does not.
  EXPECT_EQ(history::site_of_url("https://m.zhipin.com/job_detail/x.html"), "boss");
  EXPECT_EQ(history::site_of_url("https://jobs.51job.com/a/1.html"), "51job");
  EXPECT_EQ(history::site_of_url("https://example.com/"), "");
}

TEST(HistoryKeys, CardsAndTextsHashTheirFoldedFacts) {
  const auto key = [](const JobInfo& j) { return history::job_keys(j); };
  // White space, full-width ASCII and Latin case do not change a card's key.
  EXPECT_EQ(key(card("甲 公司", "Go 后端", "25-50K")).fields_key, key(card("甲公司", "ｇｏ后端", "２５－５０ｋ")).fields_key);
  EXPECT_EQ(key(card("甲公司", "Go后端", "25-50K")).fields_key, key(card(" 甲公司\u3000", "GO后端", "25-50k")).fields_key);
  // Each fact counts, and they do not run into each other.
  const std::string base = key(card("甲公司", "后端", "20K")).fields_key;
  EXPECT_NE(base, key(card("甲公司", "后端", "30K")).fields_key);
  EXPECT_NE(base, key(card("乙公司", "后端", "20K")).fields_key);
  EXPECT_NE(base, key(card("甲公司", "后端", "20K", "lagou")).fields_key);
  // Joined without a separator, both cards would read "abc" and share a key. The boundary between
  // the facts has to be part of what is hashed.
  EXPECT_NE(key(card("ab", "c")).fields_key, key(card("a", "bc")).fields_key);
  EXPECT_EQ(base.rfind("card:", 0), 0u);
  // Five characters for "card:" and 32 for the digest, whatever the length of the facts.
  EXPECT_EQ(base.size(), 5u + 32u);
  // Salary alone names no job.
  EXPECT_EQ(key(card("", "", "20K")).fields_key, "");

  JobInfo a, b;
  // The two descriptions differ only in line breaks, tabs, repeated spaces and spaces at the ends,
  // none of which may change the key. The change from 三年 to 五年 below must.
  a.description = "职位：后端\n  要求：Go\t三年";
  b.description = "  职位：后端 要求：Go 三年\n";
  EXPECT_EQ(key(a).text_key, key(b).text_key);
  b.description = "职位：后端 要求：Go 五年";
  EXPECT_NE(key(a).text_key, key(b).text_key);
  EXPECT_EQ(key(a).text_key.rfind("text:", 0), 0u);

  // The primary key: the address, else the card, else the text.
  JobInfo all = card("甲公司", "后端");
  all.description = a.description;
  // Here both a card and a text are present, and the card decides.
  EXPECT_EQ(history::job_key(all), key(all).fields_key);
  // Adding an address changes the key this job would get if it were new. What happens to a job
  // already stored under its card is checked in the next test.
  all.url = "https://www.liepin.com/job/77.shtml";
  EXPECT_EQ(history::job_key(all), "liepin:77");
  EXPECT_EQ(history::job_key(a), key(a).text_key);
  // With no fact at all there is no key, and such a job cannot be recorded.
  EXPECT_EQ(history::job_key(JobInfo{}), "");
}

// How runs find their job: one that shares an identity, with none of the
// stronger ones in conflict.
TEST_F(HistoryTest, RunsFindTheirJobByTheStrongestSharedIdentity) {
  Store s(db());
  const std::string text = "职位：后端工程师\n要求：Go";

  // A reading (text only), then the whole job with its card: one job, the card added.
  JobInfo reading;
  reading.description = text;
  // With neither address nor card, the job is stored under its text key, which it keeps when more
  // becomes known.
  auto r1 = s.record_run(reading, run_of("read_job"));
  JobInfo with_card = card("甲公司", "后端工程师", "30K");
  with_card.description = text;
  // The text is shared and the stored job has no card that could contradict this one, so the run
  // joins it and fills in the company.
  auto r2 = s.record_run(with_card, run_of("process_job", "passed"));
  EXPECT_EQ(r2.job_key, r1.job_key);
  auto j = s.find_job(r1.job_key);
  ASSERT_TRUE(j);
  EXPECT_EQ(j->company, "甲公司");
  EXPECT_EQ(j->runs, 2);
  // The card alone now finds it too.
  EXPECT_EQ(s.find_job(card("甲公司", "后端工程师", "30K"))->key, r1.job_key);
  // find_job() also accepts a key that is not the primary one: this job is stored under its text
  // key but is found by its card key.
  EXPECT_EQ(s.find_job(history::job_keys(with_card).fields_key)->key, r1.job_key);

  // The same text under another card is another job.
  JobInfo other_card = card("乙公司", "后端工程师", "30K");
  other_card.description = text;
  // The text matches, but the companies differ. A card outranks a text, so the conflict keeps the
  // two jobs apart.
  EXPECT_NE(s.record_run(other_card, run_of("process_job")).job_key, r1.job_key);

  // Addresses: tracking parameters do not matter; a card match joins a job
  // that had no address; two addresses with the same card stay two jobs.
  JobInfo a = card("丙公司", "数据分析", "15K");
  a.url = "https://www.zhipin.com/job_detail/aaa.html?ka=1";
  JobInfo a2 = a;
  a2.url = "https://www.zhipin.com/job_detail/aaa.html?ka=2&lid=9";
  EXPECT_EQ(s.record_run(a, run_of("send")).job_key, "boss:aaa");
  // Both addresses reduce to boss:aaa, because only the query differs.
  EXPECT_EQ(s.record_run(a2, run_of("send")).job_key, "boss:aaa");
  JobInfo b = a;
  b.url = "https://www.zhipin.com/job_detail/bbb.html";
  // The card equals that of boss:aaa, but the address is stronger and names another job, so a new
  // one is made.
  EXPECT_EQ(s.record_run(b, run_of("send")).job_key, "boss:bbb");
  EXPECT_EQ(s.find_job(card("丙公司", "数据分析", "15K"))->key, "boss:bbb") << "the most recently seen";

  auto c = s.record_run(card("丁公司", "运维"), run_of("flash_screen", "passed"));
  JobInfo c_with_url = card("丁公司", "运维");
  c_with_url.url = "https://www.lagou.com/jobs/5.html";
  // The stored job has no address to conflict with, so the card decides and the run joins it. The
  // primary key stays the card key, and lagou:5 becomes a further way to find the job.
  EXPECT_EQ(s.record_run(c_with_url, run_of("process_job")).job_key, c.job_key);
  EXPECT_EQ(s.find_job("lagou:5")->key, c.job_key);

  // A job without any identity is refused when it is to be stored, but a search for one simply
  // finds nothing.
  EXPECT_THROW(s.record_run(JobInfo{}, run_of("process_job")), history::Error);
  EXPECT_FALSE(s.find_job(JobInfo{}));
  EXPECT_FALSE(s.find_job("boss:nothing"));
}

// ------------------------------------------------------------------ send states

TEST_F(HistoryTest, ASendRunMovesForwardDurablyAndEnds) {
  // Held by pointer so that the test can replace the store half way and go on with the same file.
  auto s = std::make_unique<Store>(db());
  JobInfo job = card("甲公司", "后端", "30K");
  auto r = s->begin_send(job);
  // The states between the first and the last: begin_send() records "found" itself, and "sent"
  // follows only after the store has been replaced.
  const std::vector<std::string> path = {history::READ, history::SCORED, history::DRAFTED, history::TYPED, history::VERIFIED};
  for (const auto& st : path) {
    // Gives each state a time of its own, which the comparison of the first and last event needs.
    clock_.advance(1);
    history::SendUpdate u;
    if (st == history::READ) {
      // The reading starts from the card the run began with and adds address and description.
      // Keeping the card lets the stored job gain facts without losing any.
      u.job = job;
      u.job->url = "https://www.zhipin.com/job_detail/zz1.html";
      u.job->description = "职位描述全文";
    }
    if (st == history::SCORED) {
      u.score = 83;
      u.decision = history::PASSED;
      u.result = json::object({{"skip", false}, {"opener", "您好"}});
    }
    if (st == history::DRAFTED) u.opener = "您好，我做了五年后端";
    // Fields of u that were not set must leave the stored values alone: the score given at
    // "scored" is still expected at the end.
    s->advance(r.run_id, st, u);
  }
  EXPECT_EQ(s->unfinished_sends().size(), 1u);
  EXPECT_EQ(s->unfinished_sends()[0].send_state, history::VERIFIED);

  // What was committed is there for a new store (a restart after a crash).
  s = std::make_unique<Store>(db());
  // The run id came from the earlier store. That it can still be advanced shows that the run's
  // state is read from the file and not from memory.
  s->advance(r.run_id, history::SENT);
  EXPECT_TRUE(s->unfinished_sends().empty());
  auto found = s->job_with_runs(r.job_key);
  ASSERT_TRUE(found);
  const auto& [j, runs] = *found;
  // The address and description arrived with an update of the run, and yet they are expected on
  // the job itself.
  EXPECT_EQ(j.url, "https://www.zhipin.com/job_detail/zz1.html");
  EXPECT_EQ(j.description, "职位描述全文");
  EXPECT_EQ(j.send_state, history::SENT);
  EXPECT_EQ(j.score, 83.0);
  EXPECT_EQ(j.decision, history::PASSED);
  EXPECT_EQ(j.opener, "您好，我做了五年后端");
  ASSERT_EQ(runs.size(), 1u);
  std::vector<std::string> states;
  for (const auto& e : runs[0].events) states.push_back(e.state);
  // Seven events: "found" from begin_send(), the five of the loop, and "sent" from the second
  // store. The replacement left no gap and no duplicate.
  EXPECT_EQ(states, (std::vector<std::string>{"found", "read", "scored", "drafted", "typed", "verified", "sent"}));
  EXPECT_EQ(runs[0].result, json::object({{"skip", false}, {"opener", "您好"}}));
  EXPECT_LT(runs[0].events.front().at, runs[0].events.back().at);

  // The job is known by its card and by its address now.
  EXPECT_TRUE(s->has_send_state(card("甲公司", "后端", "30K"), {history::SENT, history::UNKNOWN}));
  // Only the address is given here, so the match has to come through what was learned at "read",
  // after the job had been stored under its card.
  JobInfo by_url;
  by_url.url = "https://www.zhipin.com/job_detail/zz1.html?ka=x";
  EXPECT_TRUE(s->has_send_state(by_url, {history::SENT}));
  auto keys = s->keys_in_states({history::SENT});
  // The list holds more than primary keys: the job counts under its address and under its card, so
  // a caller can recognise it by either.
  EXPECT_TRUE(std::count(keys.begin(), keys.end(), "boss:zz1"));
  EXPECT_TRUE(std::count(keys.begin(), keys.end(), history::job_keys(job).fields_key));

  // An ended run never changes.
  EXPECT_THROW(s->advance(r.run_id, history::FAILED), history::Error);
  EXPECT_THROW(s->advance(r.run_id, history::SENT), history::Error);
}

TEST_F(HistoryTest, SendStateMovesThatAreRefused) {
  Store s(db());
  auto r = s.begin_send(card("甲", "乙"));
  // Moves the run well past "read", so that the next line is a step back.
  s.advance(r.run_id, history::DRAFTED);
  EXPECT_THROW(s.advance(r.run_id, history::READ), history::Error) << "backwards";
  EXPECT_THROW(s.advance(r.run_id, "posted"), history::Error) << "no such state";
  EXPECT_THROW(s.advance(999, history::SENT), history::Error) << "no such run";
  // This run exists, but it was made by record_run() with another kind. It has no send state that
  // could move.
  auto page = s.record_run(card("丙", "丁"), run_of("process_job", "passed"));
  EXPECT_THROW(s.advance(page.run_id, history::SENT), history::Error) << "not a send run";
  // The starting state is checked as well, so a run cannot begin in an unknown one.
  EXPECT_THROW(s.begin_send(card("丙", "丁"), "posted"), history::Error);
  // Repeating an open state is allowed and stores new details, here a changed opener that must
  // still be there at the end.
  s.advance(r.run_id, history::DRAFTED, {.reason = "", .opener = "改过的开场白"});  // the same state again
  s.advance(r.run_id, history::SKIPPED, {.reason = "已沟通过"});
  auto j = s.find_job(card("甲", "乙"));
  EXPECT_EQ(j->send_state, history::SKIPPED);
  // The update gave only a reason. The decision on the job follows from the final state.
  EXPECT_EQ(j->decision, history::SKIPPED);
  EXPECT_EQ(j->reason, "已沟通过");
  EXPECT_EQ(j->opener, "改过的开场白");
}

TEST_F(HistoryTest, SentAndUnknownAreCountedAndOutlastLaterRuns) {
  Store s(db());
  // The starting point for the counts; the clock stands at this value until the test moves it.
  const double midnight = clock_.now();
  // Three jobs, three outcomes at the same moment: one sent, one unknown and one failed. The later
  // runs come ten seconds after them.
  auto a = s.begin_send(card("甲", "一"));
  s.advance(a.run_id, history::SENT);
  auto b = s.begin_send(card("乙", "二"));
  s.advance(b.run_id, history::TYPED);
  s.advance(b.run_id, history::UNKNOWN, {.reason = "发送后没有看到消息"});
  auto c = s.begin_send(card("丙", "三"));
  s.advance(c.run_id, history::FAILED, {.reason = "输入框里的文字不对"});
  clock_.advance(10);
  // A later run over a sent job leaves it sent; an unknown one becomes sent only by a sending.
  s.advance(s.begin_send(card("甲", "一")).run_id, history::SKIPPED, {.reason = "已发送过"});
  // A second run for the unknown job is begun and left open for now. The next checks show that
  // neither this nor the skipped run above has replaced the earlier outcome on the job.
  auto b2 = s.begin_send(card("乙", "二"));
  EXPECT_EQ(s.find_job(card("甲", "一"))->send_state, history::SENT);
  EXPECT_EQ(s.find_job(card("乙", "二"))->send_state, history::UNKNOWN);
  s.advance(b2.run_id, history::SENT);
  EXPECT_EQ(s.find_job(card("乙", "二"))->send_state, history::SENT);

  // Runs are counted, not jobs: the sent run of 甲, and for 乙 both the unknown run and the later
  // sent one, make three. With sent alone it is two.
  EXPECT_EQ(s.count_in_states_since({history::SENT, history::UNKNOWN}, midnight), 3);
  EXPECT_EQ(s.count_in_states_since({history::SENT}, midnight), 2);
  // Only the second run of 乙 reached its state after the first five seconds, since the clock had
  // moved by ten.
  EXPECT_EQ(s.count_in_states_since({history::SENT, history::UNKNOWN}, midnight + 5), 1);
  auto counts = s.counts_since(midnight);
  EXPECT_EQ(counts.sent, 2);
  // 乙 is marked sent by now, but its first run remains unknown and is still counted.
  EXPECT_EQ(counts.unknown, 1);
  EXPECT_TRUE(s.has_send_state(card("丙", "三"), {history::FAILED}));
  EXPECT_FALSE(s.has_send_state(card("丙", "三"), {history::SENT, history::UNKNOWN}));
}

// A failed run of the AI steps never takes the place of a verdict: the job
// keeps its latest verdict with its reason and time, every run its own
// decision. What became of a send does.
TEST_F(HistoryTest, AJobKeepsItsBestDecisionWhileEachRunKeepsItsOwn) {
  struct Case {
    const char* what;
    // Listed oldest first, the order in which they are recorded. The stored runs are compared in
    // reverse further down.
    std::vector<std::pair<std::string, std::string>> runs;  // decision, reason, oldest first
    std::string decision, reason;
  };
  // A verdict is passed or skipped, and the latest one wins. A failure counts only while there is
  // no verdict, and an empty decision changes nothing.
  const std::vector<Case> cases = {
      {"a failed rerun after a pass", {{"passed", ""}, {"failed", "解析职位描述失败：请求太频繁"}}, "passed", ""},
      {"a failed rerun after a skip", {{"skipped", "经验不符"}, {"failed", "写开场白失败"}}, "skipped", "经验不符"},
      {"a skip after a pass: the latest verdict", {{"passed", ""}, {"skipped", "经验不符"}}, "skipped", "经验不符"},
      {"a pass after a failure", {{"failed", "快速筛选失败"}, {"passed", ""}}, "passed", ""},
      {"failures only: the latest", {{"failed", "一"}, {"failed", "二"}}, "failed", "二"},
      {"skips only: the latest", {{"skipped", "一"}, {"skipped", "二"}}, "skipped", "二"},
      {"a run that decides nothing", {{"failed", "一"}, {"", ""}}, "failed", "一"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Store s(db());
    // The cases share one database, so the counter gives each a company of its own and no case
    // adds runs to another's job.
    const JobInfo job = card("公司" + std::to_string(++n), "职位");
    double decided = 0;
    for (const auto& [decision, reason] : c.runs) {
      clock_.advance(1);
      s.record_run(job, run_of("process_job", decision, reason));
      // Remembers the time of the run the job should show. For a pass followed by a failure this
      // is the first run's time, so a job whose time moved with the failed rerun would be caught.
      if (decision == c.decision && reason == c.reason) decided = clock_.now();
    }
    const auto found = s.job_with_runs(s.find_job(job)->key);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->first.decision, c.decision);
    EXPECT_EQ(found->first.reason, c.reason);
    EXPECT_EQ(found->first.decided_at, decided);
    ASSERT_EQ(found->second.size(), c.runs.size());
    // The store returns the newest run first and the table lists the oldest first, so run i of the
    // table is found at size - 1 - i.
    for (std::size_t i = 0; i < c.runs.size(); ++i)
      EXPECT_EQ(found->second[c.runs.size() - 1 - i].decision, c.runs[i].first);
  }
  // A send that fails after the AI's pass is what became of the job.
  Store s(db());
  const JobInfo job = card("发送公司", "职位");
  s.record_run(job, run_of("process_job", "passed"));
  auto send = s.begin_send(job);
  s.advance(send.run_id, history::DRAFTED, {.opener = "您好", .decision = std::string(history::PASSED)});
  // For an AI run this failure would leave the pass in place. On a send run it replaces the pass,
  // because it tells how the matter ended.
  s.advance(send.run_id, history::FAILED, {.reason = "输入框里的文字和开场白不一致", .decision = std::string(history::FAILED)});
  EXPECT_EQ(s.find_job(job)->decision, history::FAILED);
  EXPECT_EQ(s.find_job(job)->reason, "输入框里的文字和开场白不一致");
}

// ------------------------------------------------------------------ threads

TEST_F(HistoryTest, SixteenThreadsWritingAtOnceLoseNothing) {
  Store s(db());
  // 16 threads × 25 rounds = 400 runs of each recorded kind, the number the checks below are built
  // on.
  constexpr int THREADS = 16, RUNS = 25;
  std::atomic<int> failures{0}, ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      // Each thread reports in and waits until all sixteen have done so. Without this the early
      // ones could be finished before the last had started, and little would happen at the same
      // time.
      ++ready;
      while (ready < THREADS) std::this_thread::yield();
      // An exception that leaves a thread's function ends the whole program. It is caught here and
      // reported as a test failure instead.
      try {
        for (int i = 0; i < RUNS; ++i) {
          // Each thread writes jobs of its own and one that all share.
          JobInfo own = card("公司" + std::to_string(t), "职位" + std::to_string(i % 5));
          auto r = s.record_run(own, run_of("process_job", "passed"));
          s.record_run(card("共同公司", "共同职位"), run_of("flash_screen"));
          // True for i = 0, 5, 10, 15 and 20, so each thread sends five times. In those rounds i %
          // 5 is 0, so all five go to the thread's first title.
          if (i % 5 == 0) {
            auto send = s.begin_send(own);
            s.advance(send.run_id, history::SENT);
          }
          // Mixes searches with the writes, so that readers meet a database that is changing.
          if (i % 7 == 0) s.list({.text = "公司", .limit = 10});
          if (r.run_id <= 0) ++failures;
        }
      } catch (const std::exception& e) {
        ADD_FAILURE() << "thread " << t << ": " << e.what();
        ++failures;
      }
    });
  }
  // All threads must have ended before the counts are taken, and before the objects they hold by
  // reference are destroyed.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  RawDb raw(db());
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM runs WHERE kind = 'process_job'"), std::to_string(THREADS * RUNS));
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM runs WHERE kind = 'flash_screen'"), std::to_string(THREADS * RUNS));
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM runs WHERE send_state = 'sent'"), std::to_string(THREADS * 5));
  // 400 + 400 recorded runs and 16 × 5 = 80 send runs make 880 different ids.
  EXPECT_EQ(raw.one("SELECT COUNT(DISTINCT id) FROM runs"), std::to_string(THREADS * RUNS * 2 + THREADS * 5));
  // Each thread uses five titles under its own company, which gives 80 jobs, and the shared one
  // makes 81. Two jobs for the shared card would show up here.
  EXPECT_EQ(s.list({}).total, THREADS * 5 + 1);
  EXPECT_EQ(s.find_job(card("共同公司", "共同职位"))->runs, THREADS * RUNS);
  EXPECT_EQ(raw.one("PRAGMA integrity_check"), "ok");
}

// ------------------------------------------------------------------ the page's query

TEST_F(HistoryTest, TheQueryTable) {
  Store s(db());
  // The letter stands for the job in the expected lists. The times rise from a to f, so before any
  // further run the newest first would be f.
  struct Fixture {
    const char* id;
    const char* company;
    const char* title;
    const char* city;
    const char* description;
    const char* decision;
    const char* reason;
    double at;
  };
  const Fixture jobs[] = {
      {"a", "字节跳动", "Go 后端工程师", "北京", "负责推荐系统后端，Go/Kubernetes", "passed", "", 100},
      {"b", "美团", "后端开发", "上海", "Java 与 MySQL，100% 远程", "skipped", "P1未通过", 200},
      {"c", "拼多多", "数据分析师", "上海", "SQL、Python、AB 实验", "skipped", "P3建议跳过", 300},
      {"d", "小红书", "GO_engineer", "上海", "golang 微服务", "failed", "P2失败", 400},
      {"e", "网易", "前端工程师", "杭州", "React；TypeScript", "passed", "", 500},
      {"f", "阿里巴巴", "算法工程师", "杭州", "推荐算法，Python", "", "", 600},
  };
  // Translates stored keys back into the letters, so that a failed case can be read.
  std::map<std::string, std::string> key_of;
  for (const auto& f : jobs) {
    JobInfo j = card(f.company, f.title);
    j.city = f.city;
    j.description = f.description;
    NewRun r = run_of("process_job", f.decision, f.reason);
    key_of[history::job_key(j)] = f.id;
    // The time is passed in explicitly, which gives the jobs their known ages without moving the
    // clock.
    s.record_run(j, r, f.at);
  }
  clock_.set(700);
  // The send run at 700 makes e the job seen last, ahead of f at 600. It gives no decision, so e
  // keeps its pass.
  s.advance(s.begin_send(card("网易", "前端工程师")).run_id, history::SENT);

  struct Case {
    // Fields not named in a case keep their defaults, so {} asks for everything without a filter.
    history::Query q;
    std::vector<std::string> ids;  // newest first
    // The number of matches before limit and offset are applied. A page beyond the end is
    // therefore empty but still reports 6.
    std::int64_t total;
  };
  // The words of a text must all match, though in different fields if need be: "GO 上海" finds only
  // d, by title and city, because a is in 北京 and b has no "go". The since bound is inclusive, so
  // 300 keeps c, which was seen at exactly 300.
  const std::vector<Case> cases = {
      {{}, {"e", "f", "d", "c", "b", "a"}, 6},  // e was seen last (its send run)
      {{.text = "上海"}, {"d", "c", "b"}, 3},
      {{.text = "后端"}, {"b", "a"}, 2},
      {{.text = "go"}, {"d", "a"}, 2},  // Latin letters in any case
      {{.text = "GO 上海"}, {"d"}, 1},  // every word
      {{.text = "上海  python"}, {"c"}, 1},
      {{.text = "100%"}, {"b"}, 1},  // % and _ are plain characters
      {{.text = "_"}, {"d"}, 1},
      {{.text = "P3建议"}, {"c"}, 1},  // the skip reason
      {{.text = "没有这个词"}, {}, 0},
      {{.state = "passed"}, {"e", "a"}, 2},
      {{.state = "skipped"}, {"c", "b"}, 2},
      {{.state = "failed"}, {"d"}, 1},
      {{.state = "sent"}, {"e"}, 1},
      {{.text = "杭州", .state = "passed"}, {"e"}, 1},
      {{.since = 300}, {"e", "f", "d", "c"}, 4},
      {{.since = 601}, {"e"}, 1},
      {{.limit = 2}, {"e", "f"}, 6},
      {{.limit = 2, .offset = 2}, {"d", "c"}, 6},
      {{.limit = 2, .offset = 6}, {}, 6},
      {{.text = "上海", .limit = 1, .offset = 1}, {"c"}, 3},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    auto page = s.list(cases[i].q);
    std::vector<std::string> ids;
    // A key that is not in the map would give an empty letter, and the comparison below would then
    // fail.
    for (const auto& j : page.jobs) ids.push_back(key_of[j.key]);
    EXPECT_EQ(ids, cases[i].ids);
    EXPECT_EQ(page.total, cases[i].total);
  }

  // Job a was handled at 100 and so falls outside the decision counts, which start at 150. The
  // number of jobs is still all six.
  auto counts = s.counts_since(150);
  EXPECT_EQ(counts.jobs, 6);
  EXPECT_EQ(counts.processed, 4);  // b, c, d, e; f has no decision
  EXPECT_EQ(counts.passed, 1);
  EXPECT_EQ(counts.skipped, 2);
  EXPECT_EQ(counts.failed, 1);
  // The reasons are grouped as they were stored, with the codes and not the sentences shown to the
  // user.
  EXPECT_EQ(counts.skipped_by_reason, (std::vector<std::pair<std::string, std::int64_t>>{{"P1未通过", 1}, {"P3建议跳过", 1}}));
  EXPECT_EQ(counts.sent, 1);
}

// ------------------------------------------------------------------ deleting

TEST_F(HistoryTest, DeletingOneJobOrAllLeavesNothingOfItOnTheDisk) {
  Store s(db());
  // Text that occurs nowhere else, so finding it in the raw bytes means that something deleted is
  // still there.
  const std::string marker = "独一无二的开场白QX9";
  for (int i = 0; i < 30; ++i) {
    NewRun r = run_of("process_job", "passed");
    r.opener = marker + std::to_string(i);
    JobInfo j = card("公司" + std::to_string(i), "职位");
    // The long description makes the database large enough for the page counts at the end to show
    // a clear drop.
    j.description = std::string(2000, 'x') + marker;
    s.record_run(j, r);
  }
  NewRun keep = run_of("process_job", "passed");
  keep.opener = "留下的开场白";
  // Its id is compared at the end with that of a run recorded after everything was deleted. The
  // new one must be higher, so an id once given out does not return.
  auto kept = s.record_run(card("留下", "职位"), keep);
  // Adds a second run to the first job, which is why removing that job has to report two.
  auto send = s.begin_send(card("公司0", "职位"));
  s.advance(send.run_id, history::SENT);

  const std::string one = history::job_key(card("公司0", "职位"));
  // Tells beforehand how much a removal would take, without removing anything. Without a key it
  // counts the whole history: the 30 jobs of the loop and the one kept.
  EXPECT_EQ(s.removal_size(one).jobs, 1);
  EXPECT_EQ(s.removal_size(one).runs, 2);
  EXPECT_EQ(s.removal_size(std::nullopt).jobs, 31);
  auto removed = s.remove_job(one);
  EXPECT_EQ(removed.jobs, 1);
  EXPECT_EQ(removed.runs, 2);
  EXPECT_FALSE(s.job_with_runs(one));
  EXPECT_EQ(s.list({}).total, 30);
  // An unknown key is no error; it removes nothing and says so.
  EXPECT_EQ(s.remove_job("card:none").jobs, 0);

  // What the file and its WAL hold after a job is removed.
  auto bytes = [&] {
    // The store is still open, so content may lie in the database file or in its WAL. Both are
    // read as raw bytes, because a query would no longer show rows whose text is still in the
    // file.
    std::string all;
    for (const char* f : {"history.db", "history.db-wal"})
      if (files::exists(dir_.path() / f)) all += files::read_file(dir_.path() / f);
    return all;
  };
  EXPECT_EQ(bytes().find(marker + "0\""), std::string::npos);
  // The other companies cannot match by accident: in 公司10 or 公司20 the character after 公司 is not a
  // 0.
  EXPECT_EQ(bytes().find("公司0"), std::string::npos);

  // Taken while 30 jobs are still stored, as the measure for the shrinking checked below.
  const auto pages_before = std::stoll(RawDb(db()).one("PRAGMA page_count"));
  removed = s.remove_all();
  // 31 jobs less the one already removed. Its two runs are gone as well, so one run for each
  // remaining job is left.
  EXPECT_EQ(removed.jobs, 30);
  EXPECT_EQ(removed.runs, 30);
  EXPECT_EQ(s.list({}).total, 0);
  EXPECT_EQ(bytes().find(marker), std::string::npos);
  EXPECT_EQ(bytes().find("留下的开场白"), std::string::npos);
  // Compacted: no free page is left, and the file holds little more than
  // the empty tables and indexes (each has a page of its own).
  {
    RawDb raw(db());
    // Deleting rows alone would leave their pages on SQLite's free list, where the file keeps its
    // size. Zero shows that the space was given back.
    EXPECT_EQ(raw.one("PRAGMA freelist_count"), "0");
    const auto pages = std::stoll(raw.one("PRAGMA page_count"));
    // Counts the tables and indexes that have a root page. Virtual tables have 0 there and own no
    // page directly.
    const auto trees = std::stoll(raw.one("SELECT COUNT(*) FROM sqlite_schema WHERE rootpage > 0"));
    EXPECT_LE(pages, trees + 8) << pages_before << " pages before";
    // A second measure that does not depend on the number of tables: the emptied file must be less
    // than half its earlier size.
    EXPECT_LT(pages * 2, pages_before) << pages;
  }
  // The store goes on recording.
  EXPECT_GT(s.record_run(card("新", "职位"), run_of("process_job")).run_id, kept.run_id);
  // Checks the file after the removal, the compacting and the new run, since a rebuilt database
  // must also be consistent.
  EXPECT_EQ(RawDb(db()).one("PRAGMA integrity_check"), "ok");
}

}  // namespace
}  // namespace tarvelo
