/*
 * Keeps the send loop's job records behind one interface, in memory or in the job history.
 * Recording FOUND opens a run and writes its id into the caller's entry, and later records use
 * that id, so FOUND has to come first. Both stores treat the same four states as settled, and
 * recover closes runs left at VERIFIED as UNKNOWN.
 */
#include "core/job_store.h"

#include <map>

#include "lib/log.h"

namespace tarvelo::send_loop {

// FAILED and the states before VERIFIED are left out, so a job that stopped there can be taken up
// again.
bool is_settled(const std::string& state) {
  return state == VERIFIED || state == SENT || state == UNKNOWN || state == SKIPPED;
}

// ------------------------------------------------------------ job records

json JobEntry::to_json() const {
  json j = json::object();
  j["site"] = site;
  j["card_key"] = card_key;
  j["title"] = title;
  j["company"] = company;
  j["salary"] = salary;
  j["url"] = url;
  j["state"] = state;
  j["reason"] = reason;
  j["score"] = score ? json(*score) : json(nullptr);
  j["opener"] = opener;
  j["edited"] = edited;
  return j;
}

// Looks at every record, not just a run's last. Empty keys and addresses are skipped, or two jobs
// without an address would match each other.
bool MemoryJobStore::settled(const JobEntry& job) {
  std::lock_guard lk(mu_);
  for (const auto& e : entries_)
    if (((!job.card_key.empty() && e.card_key == job.card_key) || (!job.url.empty() && e.url == job.url)) &&
        is_settled(e.state))
      return true;
  return false;
}

void MemoryJobStore::record(JobEntry& entry) {
  std::lock_guard lk(mu_);
  // Set before the copy below, so the stored record carries the id too.
  if (entry.state == FOUND) entry.run_id = next_run_++;
  entries_.push_back(entry);
}

void MemoryJobStore::recover() {
  std::lock_guard lk(mu_);
  std::map<std::int64_t, JobEntry> last;
  // Records are in order, so a later one overwrites an earlier one and the map ends with each
  // run's last state.
  for (const auto& e : entries_) last[e.run_id] = e;
  for (auto& [run, e] : last)
    if (e.state == VERIFIED) {
      // Changes the map's copy and appends it, keeping the earlier records. A second call finds
      // UNKNOWN last and adds nothing.
      e.state = UNKNOWN;
      e.reason = "上次运行在发送与确认之间中断，按已发送计";
      entries_.push_back(e);
    }
}

std::vector<JobEntry> MemoryJobStore::entries() const {
  std::lock_guard lk(mu_);
  return entries_;
}

namespace {
history::JobInfo job_info(const JobEntry& e) {
  history::JobInfo info;
  info.site = e.site;
  info.title = e.title;
  info.company = e.company;
  info.salary = e.salary;
  info.url = e.url;
  info.description = e.description;
  return info;
}
}  // namespace

HistoryJobStore::HistoryJobStore(std::shared_ptr<history::Store> store) : store_(std::move(store)) {}

bool HistoryJobStore::settled(const JobEntry& job) {
  return store_->has_send_state(job_info(job), {history::VERIFIED, history::SENT, history::UNKNOWN, history::SKIPPED});
}

void HistoryJobStore::record(JobEntry& e) {
  if (e.state == FOUND) {
    e.run_id = store_->begin_send(job_info(e), history::FOUND).run_id;
    return;
  }
  history::SendUpdate u;
  u.reason = e.reason;
  // Sends the job's details again, now that the entry can hold what was read after FOUND.
  if (e.state == READ) u.job = job_info(e);
  if (e.state == SCORED && e.score) u.score = *e.score;
  if (e.state == DRAFTED || e.state == APPROVED) u.opener = e.opener;
  // The AI's answer once it is known, and again at the approval (which
  // marks a variant's opener the user edited).
  if ((e.state == SCORED || e.state == APPROVED) && !e.result.is_null()) u.result = e.result;
  // The AI's go is the run's decision; a failure replaces it, with its reason.
  if (e.state == DRAFTED) u.decision = history::PASSED;
  if (e.state == FAILED) u.decision = history::FAILED;
  // Only the fields set above for this state travel with the update; `reason` goes along each
  // time, even when empty.
  store_->advance(e.run_id, e.state, u);
}

void HistoryJobStore::recover() {
  for (const auto& r : store_->unfinished_sends())
    if (r.send_state == history::VERIFIED) {
      history::SendUpdate u;
      u.reason = "上次运行在发送与确认之间中断，按已发送计";
      store_->advance(r.id, history::UNKNOWN, u);
      // Written after advance returns, so a run whose update threw is not logged as closed.
      write_log_line(std::string(LOG_TAG) + "上次运行在发送与确认之间中断的职位按已发送计：" + r.job_key);
    }
}

}  // namespace tarvelo::send_loop
