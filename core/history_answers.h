// What the user did with recruiters' replies, in the job history: a reply's
// status (new, answered, ignored), the answer typed into its conversation,
// the acceptance of a resume request card, and the one follow-up a greeted
// job may get when its recruiter never answered.
//
// An answer, an acceptance and a follow-up each move through the states of
// a send, recorded durably before each step that cannot be taken back, with
// a timeline of every move:
//   "" -> approved -> typed -> verified -> sent | unknown
//                 \-> failed (nothing was sent; a new attempt starts at approved)
// An acceptance clicks a card and types nothing: approved -> verified. One
// that reached verified may have been sent: it never moves again except to
// sent or unknown, and sent or unknown never move at all. The database
// itself refuses any other change of those states, and a job has at most one
// follow-up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/history.h"
#include "core/history_replies.h"
#include "lib/json_text.h"

namespace tarvelo::history {

// What moved in a timeline entry.
inline constexpr const char* ACTION_ANSWER = "answer";
inline constexpr const char* ACTION_RESUME = "resume";
inline constexpr const char* ACTION_FOLLOW_UP = "follow_up";

// The states an answer, an acceptance or a follow-up goes through: the send
// states APPROVED, TYPED, VERIFIED, SENT, UNKNOWN and FAILED of history.h.
bool is_action_state(const std::string& state);
// Reached verified, sent or unknown: it may have reached the recruiter, so
// it is never done again.
bool may_have_been_sent(const std::string& state);
// Whether the rules above allow the move.
bool action_move_allowed(const std::string& from, const std::string& to);

struct ActionEvent {
  std::string what;  // ACTION_ANSWER, ACTION_RESUME or ACTION_FOLLOW_UP
  std::string state;
  double at = 0;
  std::string reason;
};

// ------------------------------------------------------------------ replies

struct ReplyQuery {
  std::string status;  // "" for every status, else REPLY_NEW, REPLY_ANSWERED or REPLY_IGNORED
  std::int64_t offset = 0, limit = 20;
};
struct ReplyPage {
  std::vector<ReplyEvent> items;  // newest first
  std::int64_t total = 0;         // every reply of that status
};
// Raises Error for a status that is none of the three.
ReplyPage list_replies(Store& store, const ReplyQuery& q);
std::optional<ReplyEvent> find_reply(Store& store, std::int64_t id);
// Sets the reply's status; false when there is no such reply. Raises Error
// for a status that is none of the three.
bool set_reply_status(Store& store, std::int64_t id, const std::string& status);

// Moves the reply's answer to `state`, durably, with `reason` in its
// timeline; `text` (at approved) is the answer as it will be typed. An
// answer that ends sent or unknown makes the reply answered. Raises Error
// when there is no such reply or the rules refuse the move.
void advance_answer(Store& store, std::int64_t reply_id, const std::string& state, const std::string& reason = "",
                    const std::optional<std::string>& text = std::nullopt);
// The same for accepting the reply's resume request card.
void advance_resume(Store& store, std::int64_t reply_id, const std::string& state, const std::string& reason = "");
// The reply's timeline (answer and acceptance), oldest first.
std::vector<ActionEvent> reply_events(Store& store, std::int64_t reply_id);

// ------------------------------------------------------------------ follow-ups

struct FollowUp {
  std::string job_key, site, title, company, opener;
  std::int64_t run_id = 0;  // the send run that greeted it
  double greeted_at = 0;
  // The follow-up itself: state "" while none was approved.
  std::string state, text, reason;
};

// Jobs greeted (their send run sent) at least `days` days before `now`, with
// no reply matched to them and no follow-up that may have been sent, the
// latest greeted first. One that failed or was left half-way is among them,
// with its state.
std::vector<FollowUp> follow_up_candidates(Store& store, double now, double days, std::int64_t limit = 50);
// The job's follow-up as a candidate would show it, whatever its state;
// nothing when the job was never greeted.
std::optional<FollowUp> find_follow_up(Store& store, const std::string& job_key);
// Moves the job's follow-up to `state` (made at the first approved, with
// `text`); the same rules and errors as an answer's. Raises Error when the
// job was never greeted.
void advance_follow_up(Store& store, const std::string& job_key, const std::string& state,
                       const std::string& reason = "", const std::optional<std::string>& text = std::nullopt);
std::vector<ActionEvent> follow_up_events(Store& store, const std::string& job_key);

// The JSON forms the bridge answers.
json to_json(const ReplyEvent& reply);
json to_json(const FollowUp& follow_up);
json to_json(const ActionEvent& event);

}  // namespace tarvelo::history
