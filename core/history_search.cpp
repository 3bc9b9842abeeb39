#include "core/history_search.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>

#include "lib/text.h"
#include "lib/utf8.h"

namespace tarvelo::history {

namespace {

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The index's text of job `j`: its fields, one per line, then the openers of
// its runs, ASCII letters in lower case (SQLite's lower() changes only those,
// as text::lower does for the words). It ends with a line break, so that
// every two characters of the text begin a trigram (see short_word_query).
#define SEARCH_BODY                                                                                         \
  "lower(j.title || char(10) || j.company || char(10) || j.salary || char(10) || j.city || char(10) ||"     \
  " j.url || char(10) || j.description || char(10) || j.opener || char(10) || j.reason || char(10) ||"      \
  " j.key || COALESCE((SELECT char(10) || group_concat(r.opener, char(10)) FROM runs r"                     \
  " WHERE r.job_key = j.key AND r.opener <> ''), '') || char(10))"

// A phrase of the index's query: the text in double quotes, its quotes
// doubled, so that the index reads the characters and nothing else.
std::string phrase(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// The index row of the job whose key is `K` made anew (nothing when there is
// no such job).
#define REFRESH_JOB(K)                                                                            \
  " DELETE FROM jobs_search WHERE rowid = (SELECT rowid FROM jobs WHERE key = " K ");"            \
  " INSERT INTO jobs_search (rowid, body) SELECT j.rowid, " SEARCH_BODY " FROM jobs j WHERE j.key = " K ";"

}  // namespace

bool is_space(char32_t cp) {
  return cp == ' ' || (cp >= 0x09 && cp <= 0x0D) || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200B) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000 || cp == 0xFEFF;
}

SearchWords parse_search(std::string_view text) {
  if (text.find('\0') != std::string_view::npos)
    throw BadSearch("搜索内容里有空字符（NUL），请删掉后再搜索");
  std::vector<std::string> words;
  std::vector<std::size_t> lengths;  // in characters
  std::string word;
  std::size_t chars = 0;
  auto end_word = [&] {
    if (word.empty()) return;
    word = text::lower(word);
    if (std::find(words.begin(), words.end(), word) == words.end()) {
      words.push_back(word);
      lengths.push_back(chars);
    }
    word.clear();
    chars = 0;
  };
  for (char32_t cp : utf8::code_points(text)) {
    if (is_space(cp)) {
      end_word();
    } else {
      utf8::append(word, cp);
      ++chars;
    }
  }
  end_word();
  if (words.size() > MAX_SEARCH_WORDS)
    throw BadSearch("一次最多搜索 " + std::to_string(MAX_SEARCH_WORDS) + " 个词，现在有 " +
                    std::to_string(words.size()) + " 个不同的词：请减少一些再搜索");
  SearchWords out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (lengths[i] == 1) {
      out.single_characters.push_back(words[i]);
      continue;
    }
    if (lengths[i] == 2) {
      out.short_words.push_back(words[i]);
      continue;
    }
    if (!out.match.empty()) out.match += " AND ";
    out.match += phrase(words[i]);
  }
  return out;
}

std::string short_word_query(const std::vector<std::string>& terms) {
  std::string out;
  for (const auto& t : terms) out += (out.empty() ? "(" : " OR ") + phrase(t);
  return out.empty() ? out : out + ")";
}

std::string after_every_term_of(const std::string& word) { return word + "\xF4\x8F\xBF\xBF"; }

const std::vector<const char*>& search_index_migration() {
  static const std::vector<const char*> steps = {
      // The index keeps its own copy of each job's text (the short words are
      // compared with it); case is folded before, as for the words. Every
      // statement may meet what it makes already there.
      "CREATE VIRTUAL TABLE IF NOT EXISTS jobs_search USING fts5(body, tokenize = 'trigram case_sensitive 1')",
      // Its trigrams, each once, in order: the short words' way into it.
      "CREATE VIRTUAL TABLE IF NOT EXISTS jobs_search_terms USING fts5vocab(jobs_search, 'row')",
      "CREATE TRIGGER IF NOT EXISTS jobs_search_insert AFTER INSERT ON jobs BEGIN"
      " INSERT INTO jobs_search (rowid, body) SELECT j.rowid, " SEARCH_BODY " FROM jobs j WHERE j.rowid = new.rowid;"
      " END",
      "CREATE TRIGGER IF NOT EXISTS jobs_search_update AFTER UPDATE ON jobs WHEN"
      " old.title IS NOT new.title OR old.company IS NOT new.company OR old.salary IS NOT new.salary"
      " OR old.city IS NOT new.city OR old.url IS NOT new.url OR old.description IS NOT new.description"
      " OR old.opener IS NOT new.opener OR old.reason IS NOT new.reason OR old.key IS NOT new.key"
      " OR old.rowid IS NOT new.rowid BEGIN"
      " DELETE FROM jobs_search WHERE rowid = old.rowid;"
      " INSERT INTO jobs_search (rowid, body) SELECT j.rowid, " SEARCH_BODY " FROM jobs j WHERE j.rowid = new.rowid;"
      " END",
      "CREATE TRIGGER IF NOT EXISTS jobs_search_delete AFTER DELETE ON jobs BEGIN"
      " DELETE FROM jobs_search WHERE rowid = old.rowid;"
      " END",
      "CREATE TRIGGER IF NOT EXISTS runs_search_insert AFTER INSERT ON runs WHEN new.opener <> '' BEGIN" REFRESH_JOB("new.job_key")
      " END",
      "CREATE TRIGGER IF NOT EXISTS runs_search_update AFTER UPDATE OF opener, job_key ON runs WHEN"
      " old.opener IS NOT new.opener OR old.job_key IS NOT new.job_key BEGIN" REFRESH_JOB("old.job_key")
          REFRESH_JOB("new.job_key") " END",
      "CREATE TRIGGER IF NOT EXISTS runs_search_delete AFTER DELETE ON runs WHEN old.opener <> '' BEGIN" REFRESH_JOB("old.job_key")
      " END",
      // Filled anew from the jobs there are, whatever it held (a database
      // set back to an older version keeps its index).
      "DELETE FROM jobs_search",
      "INSERT INTO jobs_search (rowid, body) SELECT j.rowid, " SEARCH_BODY " FROM jobs j",
      "PRAGMA user_version = 5",
  };
  return steps;
}

SearchBound::SearchBound(sqlite3* db, double seconds, std::function<bool()> stop)
    : db_(db), deadline_(seconds > 0 ? steady_seconds() + seconds : 0), stop_(std::move(stop)) {
  // Every thousand steps of the statement's program: a few microseconds.
  sqlite3_progress_handler(db_, 1000, &SearchBound::check, this);
}

SearchBound::~SearchBound() { sqlite3_progress_handler(db_, 0, nullptr, nullptr); }

int SearchBound::check(void* p) {
  auto* self = static_cast<SearchBound*>(p);
  if (!self->fired_.empty()) return 1;
  const double now = steady_seconds();
  if (self->deadline_ > 0 && now >= self->deadline_) {
    self->fired_ = "time";
    return 1;
  }
  if (self->stop_ && now >= self->next_stop_check_) {
    self->next_stop_check_ = now + 0.01;
    bool stop = false;
    try {
      stop = self->stop_();
    } catch (...) {
      stop = false;  // a question that cannot be answered stops nothing
    }
    if (stop) {
      self->fired_ = "stop";
      return 1;
    }
  }
  return 0;
}

}  // namespace tarvelo::history
