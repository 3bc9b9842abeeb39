// The job history: every job that Tarvelo read or processed, every run over
// it (an AI step, a whole job, a reading of the screen, a send), and the send
// loop's per-job states, in one SQLite database.
//
// The database is state_dir()/history.db, in WAL mode, the user's alone (0600), its schema
// versioned by PRAGMA user_version and brought up to SCHEMA_VERSION step by
// step when it is opened. A file that cannot be opened or is damaged is
// renamed aside (history.db.damaged-<local time>, with its -wal and -shm),
// logged, and a fresh database is started; nothing is ever deleted on the
// user's behalf. When not even a fresh one can be made (a read-only folder),
// the store is unavailable: its operations raise Unavailable, and it tries
// again at the next operation.
//
// Every statement is prepared with bound values; no SQL is ever made from
// text. Operations are safe from any number of threads: connections come
// from a small pool, and writes are serialised in the process (and across
// processes by SQLite's own lock with a busy time-out). Every write is
// committed with a full sync before the operation returns, so a state the
// send loop records survives a crash or a power cut that follows it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json_text.h"

namespace tarvelo::history {

namespace sql {
struct Conn;
}

inline constexpr int SCHEMA_VERSION = 6;
inline constexpr const char* FILE_NAME = "history.db";

// Where the history lives: state_dir() / FILE_NAME.
std::filesystem::path default_path();

// ------------------------------------------------------------------ jobs and keys

// What a caller knows of a job. Empty texts are unknown.
struct JobInfo {
  std::string site;  // the recruiting site's platform key (boss, lagou, zhilian, liepin, 51job) or ""
  std::string title;
  std::string company;
  std::string salary;
  std::string city;
  std::string url;          // the job's own address
  std::string description;  // the job description's text
};

// A job's identities, strongest first; each "" when its facts are unknown.
//  - url_key: from the address. For a recruiting site's job page, the
//    site's own job id: "boss:<id>", "lagou:<digits>", "zhilian:<id>",
//    "liepin:<digits>", "51job:<digits>". For any other address:
//    "url:" + host (lower case) + path, without query, fragment or a
//    trailing "/" (tracking parameters change from visit to visit).
//  - fields_key: "card:" + 32 hex digits of SHA-256 over site, company,
//    title and salary (each trimmed, inner white space removed, full-width
//    ASCII made half-width, Latin letters in lower case), when a title or a
//    company is known.
//  - text_key: "text:" + 32 hex digits of SHA-256 over the description with
//    every run of white space made one space and the ends trimmed.
struct JobKeys {
  std::string url_key;
  std::string fields_key;
  std::string text_key;
  // The first of the three that is known, or "".
  const std::string& primary() const;
};
JobKeys job_keys(const JobInfo& info);
// The key a new job with these facts gets: job_keys(info).primary().
std::string job_key(const JobInfo& info);
// The platform key of a recruiting site's address ("boss" for zhipin.com,
// ...), or "" for any other address.
std::string site_of_url(const std::string& url);

// ------------------------------------------------------------------ send states
//
// The send loop's states of one run, in their order:
//   found -> read -> scored -> drafted -> approved -> typed -> verified -> sent
// with approved optional, and three other ends reachable from any state that
// has not ended: skipped (with its reason), unknown (sent or not cannot be
// told: it counts as sent and is never tried again) and failed (nothing was
// sent). A run moves only forwards; an ended run (sent, skipped, unknown,
// failed) never changes again.
inline constexpr const char* FOUND = "found";
inline constexpr const char* READ = "read";
inline constexpr const char* SCORED = "scored";
inline constexpr const char* DRAFTED = "drafted";
inline constexpr const char* APPROVED = "approved";
inline constexpr const char* TYPED = "typed";
inline constexpr const char* VERIFIED = "verified";
inline constexpr const char* SENT = "sent";
inline constexpr const char* SKIPPED = "skipped";
inline constexpr const char* UNKNOWN = "unknown";
inline constexpr const char* FAILED = "failed";

bool is_send_state(std::string_view state);
bool is_final_send_state(std::string_view state);

// Decisions of a run: "" (none), PASSED, SKIPPED (with a reason) or FAILED
// (an error or a check that did not pass, with the message as reason).
inline constexpr const char* PASSED = "passed";

// What ran: the seven step names, and these.
inline constexpr const char* KIND_PROCESS_JOB = "process_job";
inline constexpr const char* KIND_READ_JOB = "read_job";
inline constexpr const char* KIND_SEND = "send";
// Another opener for a job that went through ("换一个"), with its check.
inline constexpr const char* KIND_REGENERATE = "regenerate_opener";

// ------------------------------------------------------------------ records

struct SendEvent {
  std::string state;
  double at = 0;
  std::string reason;
};

struct Run {
  std::int64_t id = 0;
  std::string job_key;
  double at = 0;
  std::string kind;
  std::string input_digest;  // SHA-256 hex of the inputs' compact JSON
  json result;               // as recorded (any JSON value)
  std::string opener;
  std::string decision;
  std::string reason;
  std::optional<double> score;
  std::string send_state;  // "" for runs outside the send loop
  double send_state_at = 0;
  std::vector<SendEvent> events;  // the send states in order (job_with_runs only)
};

struct Job {
  std::string key;  // its primary key, fixed when it was first recorded
  std::string site, title, company, salary, city, url, description;
  double first_seen = 0;
  double last_seen = 0;
  JobKeys keys;  // every identity known so far
  // The latest verdict (passed or skipped) over its runs, else the latest
  // failure, with its reason and time: a failed run of the AI steps never
  // takes the place of a verdict, a send run's decision always does. The
  // latest score and opener.
  std::string decision;
  std::string reason;
  double decided_at = 0;
  std::optional<double> score;
  std::string opener;
  // Its send state: "sent" once any run was sent, else "unknown" once any
  // run ended so, else the latest run's.
  std::string send_state;
  double send_state_at = 0;
  std::int64_t runs = 0;
};

// A run to record.
struct NewRun {
  std::string kind;
  json inputs = json::object();  // only its digest is kept
  json result = json::object();
  std::string opener;
  std::string decision;
  std::string reason;
  std::optional<double> score;
  std::string send_state;  // "" outside the send loop
};

// What a send run learnt at a new state.
struct SendUpdate {
  std::string reason;                 // why (skipped, unknown, failed)
  std::optional<std::string> opener;  // drafted, or edited at approval
  std::optional<double> score;
  std::optional<json> result;         // process_job's answer
  std::optional<std::string> decision;
  std::optional<JobInfo> job;  // more of the job became known (its address, its description)
};

// A search of the list (core/history_search.h says how words are found).
struct Query {
  std::string text;   // words (split at white space), each found in a title, company, salary, city, address, description, an opener of any run, or the reason
  std::string state;  // "" or a decision or send state
  std::optional<double> since;  // last seen at or after (epoch seconds)
  std::int64_t limit = 50;      // < 0: no limit
  std::int64_t offset = 0;
  // A search of words stops (SearchStopped) after this many seconds (0: the
  // default bound); any listing stops once `stop` answers true: its asker is
  // gone.
  double seconds = 0;
  std::function<bool()> stop;
};

struct Page {
  std::int64_t total = 0;  // matching jobs, all pages together
  std::vector<Job> jobs;   // newest first
};

struct Counts {
  std::int64_t jobs = 0;       // in the whole history
  std::int64_t processed = 0;  // jobs decided since the moment
  std::int64_t passed = 0;
  std::int64_t skipped = 0;
  std::int64_t failed = 0;
  std::vector<std::pair<std::string, std::int64_t>> skipped_by_reason;  // most frequent first
  std::int64_t sent = 0;     // runs sent since the moment
  std::int64_t unknown = 0;  // runs that ended unknown since the moment
};

struct Removed {
  std::int64_t jobs = 0;
  std::int64_t runs = 0;
};

struct Recorded {
  std::string job_key;
  std::int64_t run_id = 0;
};

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// The database could not be opened, not even afresh.
class Unavailable : public Error {
 public:
  using Error::Error;
};

class Store {
 public:
  // Opens (or creates) the database at `file`; never raises. A damaged file
  // is set aside and a fresh one made; see available().
  explicit Store(std::filesystem::path file);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::filesystem::path& file() const;
  // Whether the database is open (trying to open it when it is not).
  bool available();
  // Why it is not, or "".
  std::string problem() const;

  // ---- recording

  // Records a run over the job that `job` names, creating the job or adding
  // what is new to it. The job is the one that shares an identity with
  // `job` at the strongest identity both know (see JobKeys); several:
  // the most recently seen. Raises Error when `job` has no identity.
  Recorded record_run(const JobInfo& job, const NewRun& run, std::optional<double> at = std::nullopt);

  // ---- the send loop

  // A send run over the job, in state `state` (normally FOUND).
  Recorded begin_send(const JobInfo& job, const std::string& state = FOUND);
  // Moves a send run to `state`, durably, before returning. Raises Error for
  // an unknown state, a run that is not a send run, a move backwards or a
  // run that has already ended.
  void advance(std::int64_t run_id, const std::string& state, const SendUpdate& update = {});
  // The job that any of its identities (or its primary key) names.
  std::optional<Job> find_job(const std::string& key);
  // The job that `job` would be recorded on, if there is one.
  std::optional<Job> find_job(const JobInfo& job);
  // Whether any run over that job reached one of `states`.
  bool has_send_state(const JobInfo& job, const std::vector<std::string>& states);
  // Every identity (and primary key) of the jobs with a run in one of
  // `states`, sorted, each once: what the loop must not greet again.
  std::vector<std::string> keys_in_states(const std::vector<std::string>& states);
  // Runs that reached one of `states` at or after `since`.
  std::int64_t count_in_states_since(const std::vector<std::string>& states, double since);
  // Send runs that have not ended (oldest first): what a crash or a stop
  // left in the middle.
  std::vector<Run> unfinished_sends();

  // ---- the page

  // Raises BadSearch for a search text it cannot use, SearchStopped.
  Page list(const Query& q);
  // The job with every run, newest run first.
  std::optional<std::pair<Job, std::vector<Run>>> job_with_runs(const std::string& key);
  Counts counts_since(double since);
  // What remove_job / remove_all would remove.
  Removed removal_size(const std::optional<std::string>& key);
  Removed remove_job(const std::string& key);
  // Removes everything and compacts the file, so that nothing of it stays
  // on the disk.
  Removed remove_all();

  // ---- the store's other units (history_replies.cpp, history_answers.cpp)

  // Runs `fn` on a connection; SQLite's failures come out as Error.
  void read_sql(const std::function<void(sql::Conn&)>& fn);
  // Runs `fn` in a write transaction, committed with a full sync before it
  // returns (rolled back when `fn` raises).
  void write_sql(const std::function<void(sql::Conn&)>& fn);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The JSON forms of the records, as the bridge answers them.
json to_json(const Job& job, bool with_description = true);
json to_json(const Run& run);
json to_json(const Counts& counts);

}  // namespace tarvelo::history
