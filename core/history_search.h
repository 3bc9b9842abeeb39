// The job history's search: what a search text asks for, the full-text index
// that answers it, and the bound on how long one search may run.
//
// Each job has one row in the index (jobs_search, SQLite's FTS5 with its
// trigram tokenizer, so that any run of three or more characters is found
// inside Chinese text, which has no spaces between words): its title,
// company, salary, city, address, description, latest decision's reason, key
// and the openers of all its runs, one per line, ASCII letters in lower case.
// Triggers keep the row in step with every change of the job or its runs.
//
// A search text is split at white space into words, ASCII letters in lower
// case, each word counted once; a job matches when every word is a substring
// of its text. Words of three or more characters go to the index as quoted
// phrases (so a word is never read as the index's query syntax). A word of
// two characters has no trigram of its own; since each text ends with a line
// break, it is in a text exactly when one of the text's trigrams begins with
// it: the index's vocabulary (jobs_search_terms) gives those trigrams, and
// the word goes to the index as the OR of them. A single character, or a
// word of two that begins more than MAX_SHORT_WORD_TERMS trigrams, is
// compared instead with the stored texts of the jobs that the rest of the
// search found (or of all jobs, when nothing else was asked).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/history.h"

struct sqlite3;

namespace tarvelo::history {

inline constexpr std::size_t MAX_SEARCH_WORDS = 20;
inline constexpr std::size_t MAX_SHORT_WORD_TERMS = 400;
// How long one search may run before it is stopped.
inline constexpr double SEARCH_SECONDS = 5;

// A search text that cannot be searched for (more than MAX_SEARCH_WORDS
// distinct words, a NUL character); the message says why in the user's words.
class BadSearch : public Error {
 public:
  using Error::Error;
};
// A search that was stopped: it ran past its time, or its asker is gone.
class SearchStopped : public Error {
 public:
  using Error::Error;
};

// The white space that separates words (and that job keys fold away).
bool is_space(char32_t cp);

struct SearchWords {
  std::string match;                           // the index's query for the long words, "" when there are none
  std::vector<std::string> short_words;        // the words of two characters
  std::vector<std::string> single_characters;  // the words of one
  bool empty() const { return match.empty() && short_words.empty() && single_characters.empty(); }
};
// Raises BadSearch.
SearchWords parse_search(std::string_view text);

// The trigrams of the index that begin with a word of two characters: ?1 the
// word, ?2 after_every_term_of(word), ?3 how many at most.
inline constexpr const char* SQL_TERMS_OF_SHORT_WORD =
    "SELECT term FROM jobs_search_terms WHERE term >= ?1 AND term <= ?2 LIMIT ?3";
std::string after_every_term_of(const std::string& word);
// The index's query for such a word from those trigrams: "(t1 OR t2 ...)",
// each a quoted phrase; "" for none.
std::string short_word_query(const std::vector<std::string>& terms);

// The schema step that adds the index (and fills it for the jobs there are).
const std::vector<const char*>& search_index_migration();

// Statements that bring the index's files down to what it holds now, after
// jobs were deleted: no trace of their text stays in its pages.
inline constexpr const char* SQL_SEARCH_INDEX_COMPACT = "INSERT INTO jobs_search (jobs_search) VALUES ('optimize')";
inline constexpr const char* SQL_SEARCH_INDEX_REBUILD = "INSERT INTO jobs_search (jobs_search) VALUES ('rebuild')";

// While it lives, every statement of the connection ends (SQLITE_INTERRUPT)
// once `seconds` have passed (none: 0) or `stop` answers true (asked about a
// hundred times a second).
class SearchBound {
 public:
  SearchBound(sqlite3* db, double seconds, std::function<bool()> stop);
  ~SearchBound();
  SearchBound(const SearchBound&) = delete;
  SearchBound& operator=(const SearchBound&) = delete;
  // Why it ended a statement: "" (it did not), "time" or "stop".
  const std::string& fired() const { return fired_; }

 private:
  static int check(void* self);
  sqlite3* db_;
  double deadline_;
  double next_stop_check_ = 0;
  std::function<bool()> stop_;
  std::string fired_;
};

}  // namespace tarvelo::history
