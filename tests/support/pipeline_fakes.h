// Small helpers for tests of the AI pipeline: provider replies in the
// chat-completions shape, config.json for a temporary APP_DIR (and, through
// scoped_env.h, scoped environment variables).
#pragma once

#include <string>

#include "lib/json_text.h"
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

}  // namespace tarvelo::test
