// Drafting an answer to a recruiter: from the resume, the job and the
// conversation, a reply to the recruiter's newest message or a follow-up of a
// greeting that got no answer, in the user's voice. It goes through the
// pipeline's _call_api like every step (the shared breaker, the backend road
// POST <API_BASE>/v1/draft_reply, the direct road a chat request), and the
// answer is checked before anyone sees it. Nothing here sends anything to the
// recruiter: a draft is for the user to edit and approve.
#pragma once

#include <cstddef>
#include <string>

#include "lib/json_text.h"

namespace tarvelo::pipeline {

inline constexpr const char* DRAFT_REPLY_ENDPOINT = "/v1/draft_reply";
inline constexpr const char* DRAFT_KIND_REPLY = "reply";
inline constexpr const char* DRAFT_KIND_FOLLOW_UP = "follow_up";

// Limits, in code points: a draft is at most MAX_DRAFT_CHARS after it was
// made one line (as the chat input takes it).
inline constexpr std::size_t MAX_DRAFT_CHARS = 500;
inline constexpr std::size_t MAX_DRAFT_RESUME_CHARS = 30000;
inline constexpr std::size_t MAX_DRAFT_FIELD_CHARS = 200;        // job title, company, salary; intent
inline constexpr std::size_t MAX_DRAFT_DESCRIPTION_CHARS = 5000;  // longer ones are cut there
inline constexpr std::size_t MAX_DRAFT_MESSAGE_CHARS = 2000;      // one message of the conversation
inline constexpr std::size_t MAX_DRAFT_MESSAGES = 50;             // the newest are kept

// `payload`: {"kind": "reply" | "follow_up", "resume_text": text,
//  "job": {"title", "company", "salary", "description"} (each optional text),
//  "conversation": [{"from": "recruiter" | "me", "text": text}, ...] oldest
//  first, "intent": optional text (the reply step's class, or what the user
//  wants to say)}.
// A reply needs a message of the recruiter to answer; a follow-up needs none.
// Answers {"text": the draft, one line, 1..MAX_DRAFT_CHARS code points}, or an
// error object {"error": Chinese, ...}: a payload it cannot use (said so, and
// nothing sent), the step's failure in words ("起草回复失败：…", with
// "retry_after" while the breaker is open), an answer without a usable text,
// a draft with a number of seven digits or more (a phone, a WeChat or QQ
// number) or an e-mail address that neither the resume nor the conversation
// holds.
// While no AI service is chosen, that answer itself (nothing sent). Raises
// only what _call_api raises (an address that cannot become a request).
json draft_reply(const json& payload);

// The direct road's user message for a draft_reply payload as _call_api
// sends it (the backend's keys: kind, job, conversation, intent, resume).
std::string draft_reply_message(const json& payload);

}  // namespace tarvelo::pipeline
