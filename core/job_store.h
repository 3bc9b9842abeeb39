// The send loop's job records: the state of each job, recorded before each
// step that cannot be taken back, in the job history (or, for tests, in
// memory).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/history.h"
#include "lib/json_text.h"

namespace tarvelo::send_loop {

// The send loop's lines in the log begin with this.
inline constexpr const char* LOG_TAG = "[SendLoop] ";

// ------------------------------------------------------------ job states

// The states are the job history's send states.
using history::APPROVED;
using history::DRAFTED;
using history::FAILED;
using history::FOUND;
using history::READ;
using history::SCORED;
using history::SENT;
using history::SKIPPED;
using history::TYPED;
using history::UNKNOWN;
using history::VERIFIED;

// A job that reached one of these is never opened again (verified: its send
// may have been pressed).
bool is_settled(const std::string& state);

struct JobEntry {
  std::string site;      // the profile's site
  std::string card_key;  // site, title, company and salary of the card, spaces removed
  std::string title;     // the card's title
  std::string company;   // the card's company ("" when the card shows none)
  std::string salary;    // the card's salary
  std::string url;       // the job page's address, once read
  std::string description;  // the job's text as given to the AI
  std::string state;
  std::string reason;
  std::optional<int> score;
  std::string opener;
  bool edited = false;  // the user changed the opener before approving it
  // The AI's go for the job (process_job's answer), with the opener
  // experiment's variant under "experiment" when it was written under one;
  // null until it came. Kept as the run's recorded result.
  json result;
  std::int64_t run_id = 0;  // the store's run, once FOUND was recorded

  json to_json() const;
};

// What the loop needs of the job history.
class JobStore {
 public:
  virtual ~JobStore() = default;
  // Whether a run over this job (the same card, or the same address) ended
  // sent, unknown or skipped.
  virtual bool settled(const JobEntry& job) = 0;
  // Records `entry.state` for the job: FOUND begins a run (and sets
  // `entry.run_id`), every later state moves that run on. On disk when the
  // call returns.
  virtual void record(JobEntry& entry) = 0;
  // Before a run starts: a run that a crash left at "verified" (the send may
  // have been pressed) ends as unknown, so it counts as sent and is never
  // tried again.
  virtual void recover() = 0;
};

// For tests: every record in memory, in order.
class MemoryJobStore : public JobStore {
 public:
  bool settled(const JobEntry& job) override;
  void record(JobEntry& entry) override;
  void recover() override;
  std::vector<JobEntry> entries() const;

 private:
  mutable std::mutex mu_;
  std::vector<JobEntry> entries_;
  std::int64_t next_run_ = 1;
};

// The job history behind the loop: send runs in the history store.
class HistoryJobStore : public JobStore {
 public:
  explicit HistoryJobStore(std::shared_ptr<history::Store> store);
  bool settled(const JobEntry& job) override;
  void record(JobEntry& entry) override;
  void recover() override;

 private:
  std::shared_ptr<history::Store> store_;
};

}  // namespace tarvelo::send_loop
