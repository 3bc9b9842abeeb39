// The JSON forms of the history's records, as the bridge answers them.
#include "core/history.h"

namespace tarvelo::history {

// The description key is left out altogether when with_description is false, so a reader has to
// test for the key and not for an empty text.
json to_json(const Job& j, bool with_description) {
  json o = json::object();
  o["key"] = j.key;
  o["site"] = j.site;
  o["title"] = j.title;
  o["company"] = j.company;
  o["salary"] = j.salary;
  o["city"] = j.city;
  o["url"] = j.url;
  if (with_description) o["description"] = j.description;
  o["first_seen"] = j.first_seen;
  o["last_seen"] = j.last_seen;
  o["decision"] = j.decision;
  o["reason"] = j.reason;
  o["decided_at"] = j.decided_at;
  // A job without a score answers null, which keeps it apart from one scored 0.
  o["score"] = j.score ? json(*j.score) : json(nullptr);
  o["opener"] = j.opener;
  o["send_state"] = j.send_state;
  o["send_state_at"] = j.send_state_at;
  o["runs"] = j.runs;
  return o;
}

json to_json(const Run& r) {
  json o = json::object();
  o["id"] = r.id;
  o["at"] = r.at;
  o["kind"] = r.kind;
  o["input_digest"] = r.input_digest;
  o["result"] = r.result;
  o["opener"] = r.opener;
  o["decision"] = r.decision;
  o["reason"] = r.reason;
  o["score"] = r.score ? json(*r.score) : json(nullptr);
  o["send_state"] = r.send_state;
  o["send_state_at"] = r.send_state_at;
  // Made an array before the loop, so that a run without events answers [] and not null.
  json events = json::array();
  for (const auto& e : r.events) events.push_back({{"state", e.state}, {"at", e.at}, {"reason", e.reason}});
  o["events"] = events;
  return o;
}

json to_json(const Counts& n) {
  json reasons = json::array();
  // Each pair becomes an object in an array, not a key of one object, so the order of
  // skipped_by_reason is kept and a reason may be any text.
  for (const auto& [reason, count] : n.skipped_by_reason) reasons.push_back({{"reason", reason}, {"count", count}});
  return json::object({{"jobs", n.jobs},
                       {"processed", n.processed},
                       {"passed", n.passed},
                       {"skipped", n.skipped},
                       {"failed", n.failed},
                       {"skipped_by_reason", reasons},
                       {"sent", n.sent},
                       {"unknown", n.unknown}});
}

}  // namespace tarvelo::history
