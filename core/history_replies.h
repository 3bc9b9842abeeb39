// Recruiters' replies in the job history: each reply the reply desk read in a
// conversation, with its class, the job it answers and the opener that
// earned it. A reply is known by a digest of its conversation and its text,
// so reading the same conversation again records nothing new.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/history.h"

namespace tarvelo::history {

// The intents of the reply step.
inline constexpr const char* INTENT_INTERESTED = "interested";
inline constexpr const char* INTENT_NEUTRAL = "neutral";
inline constexpr const char* INTENT_REJECTED = "rejected";
inline constexpr const char* INTENT_NEED_INFO = "need_info";
bool is_intent(const std::string& intent);

// The site's own cards in a conversation.
inline constexpr const char* CARD_RESUME_REQUEST = "resume_request";
inline constexpr const char* CARD_PHONE_EXCHANGE = "phone_exchange";
inline constexpr const char* CARD_WECHAT_EXCHANGE = "wechat_exchange";

// What the user made of a reply (core/history_answers.h).
inline constexpr const char* REPLY_NEW = "new";
inline constexpr const char* REPLY_ANSWERED = "answered";
inline constexpr const char* REPLY_IGNORED = "ignored";

struct ReplyEvent {
  std::int64_t id = 0;
  double at = 0;
  std::string site;
  // The conversation's header, as read.
  std::string recruiter, company, title;
  std::string text;    // the recruiter's new messages, oldest first, one a line
  std::string newest;  // the newest of them: what was classified
  std::string card;    // one of the CARD_ kinds among them, or ""
  // The reply step's answer; intent "" when it failed, with the reason.
  std::string intent;
  std::optional<double> confidence;
  std::string summary;
  std::string failure;
  // The job it answers and the send run that greeted it; "" / 0 when the
  // conversation matched no job.
  std::string job_key;
  std::int64_t run_id = 0;
  std::string opener;
  std::string digest;  // see reply_digest
  // What the user did with it (core/history_answers.h): its status, the
  // answer and its state, and the state of accepting its resume request.
  std::string status = REPLY_NEW;
  double status_at = 0;
  std::string answer;
  std::string answer_state, answer_reason;
  double answer_at = 0;
  std::string resume_state, resume_reason;
  double resume_at = 0;
};

// SHA-256 hex over the site, the conversation (recruiter, company, title,
// folded as card fields are) and the text.
std::string reply_digest(const ReplyEvent& reply);

// Whether a reply with this digest is recorded.
bool has_reply(Store& store, const std::string& digest);
// Records the reply (its digest computed when empty) unless one with the
// same digest is there; true when it was recorded, with `id` and `at` set.
bool record_reply(Store& store, ReplyEvent& reply);
// Newest first.
std::vector<ReplyEvent> replies(Store& store, std::int64_t limit = 50);

// The job a conversation answers.
struct JobMatch {
  std::string job_key;
  std::int64_t run_id = 0;  // the latest send run over it that was sent (or may have been)
  std::string opener;
  std::string by;  // "company_title" or "recruiter"
};
// Among the jobs greeted on `site`: the one whose company and title are the
// conversation's (a title may be cut short on either side), the latest
// greeted first; else the job that an earlier reply of the same recruiter of
// the same company was matched to.
std::optional<JobMatch> match_job(Store& store, const std::string& site, const std::string& company,
                                  const std::string& title, const std::string& recruiter);

}  // namespace tarvelo::history
