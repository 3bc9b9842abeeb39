// Small helpers for tests of the AI pipeline: provider replies in the
// chat-completions shape, config.json for a temporary APP_DIR (and, through
// scoped_env.h, scoped environment variables).
#pragma once

#include <optional>
#include <string>

#include "lib/json_text.h"
#include "tests/support/fake_server.h"
#include "tests/support/scoped_env.h"

namespace tarvelo::test {

// {"id": ..., "object": "chat.completion", "choices": [{"index": 0,
// "message": {"role": "assistant", "content": <content>}, ...}]} as JSON text.
std::string chat_reply(const std::string& content);

// Writes `cfg` as the config.json of `app_dir` (indented, like the store).
void write_config(const std::string& app_dir, const json& cfg);

// The provider settings {"provider", "api_key", "model", "api_base"}.
json provider_config(const std::string& provider, const std::string& api_key,
                     const std::string& model = "", const std::string& api_base = "");

// The tests' AI services drafting an answer to a recruiter. The draft names
// what it answers, so that a test can tell which conversation it was written
// for: a reply quotes the first 12 characters of the recruiter's newest
// message ("您好，关于“<those>”：…"), a follow-up names the job's title
// ("您好，想跟进一下<title>这个职位：…"). Both are one line, without "！".
std::string fake_draft(const std::string& kind, const std::string& newest_recruiter_text, const std::string& title);

// The answer of a fake backend or provider to a drafting request, on either
// road: for POST /v1/draft_reply, {"text": fake_draft(...)} from the
// payload; for a chat request whose system message is the drafting prompt,
// the chat-completions reply whose content is that object. Nothing for any
// other request, so a handler can fall through to its other answers.
std::optional<Reply> draft_reply_answer(const RecordedRequest& request);

}  // namespace tarvelo::test
