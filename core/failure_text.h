// What the user reads when something fails: one Chinese sentence of what
// happened and what to do, with the technical detail kept beside it. The
// failures are put into words here, where they are classified, so that every
// error the page shows is already in the user's language.
#pragma once

#include <exception>
#include <string>

#include "lib/http_client.h"
#include "lib/json_text.h"

namespace tarvelo::failure_text {

// Whom a request went to: the words for its settings differ.
enum class Peer {
  provider,  // an AI provider chosen in the settings (its address and key)
  backend,   // the Tarvelo backend (its address and the account's token)
};

struct Message {
  std::string text;    // for the user, Chinese
  std::string detail;  // technical: the status, the address, the library's words
};

// The name the page shows for a provider key ("deepseek" → "DeepSeek"); an
// unknown name as it stands, "" as "AI 服务".
std::string provider_label(const std::string& provider);

// The message that a service put into an error answer: error.message,
// message, error (a text), msg, error_msg or detail of a JSON body, else the
// body's start when it is short plain text; "" when there is none. At most
// 300 characters.
std::string service_message(const std::string& body);

// A failed exchange with `who` (a provider's label, or "Tarvelo 后端") at
// `url`. `wait_seconds` is how long an answer was waited for.
Message of_http(const http::Error& e, Peer peer, const std::string& who, const std::string& url,
                double wait_seconds);
// The host of a URL ("api.deepseek.com" of "https://api.deepseek.com/v1"), or
// the URL itself when it has none.
std::string host_of(const std::string& url);
// An answer whose body is not JSON (`why`: the parser's words).
Message not_json(Peer peer, const std::string& who, const std::string& why);
// An answer that is JSON but not the chat-completions shape (`why`: which part).
Message bad_shape(const std::string& who, const std::string& why);

// A reading of the screen that failed: the fail-safe, a reading that stopped
// on purpose (its own words), a desktop failure, an OCR failure.
Message of_reading(const std::exception& e);

// {"error": text, "detail": detail}; without "detail" when it is empty.
json error_object(const Message& m);

// ------------------------------------------------------------ the whole job

// The name of a step of the whole job, as the page calls it: "P1" 快速筛选,
// "P2" 解析职位描述, "P3" 匹配简历, "P4" 写开场白, "P5" 检查开场白,
// "P5-rewrite" 改写开场白; any other name as it stands.
std::string job_step_name(const std::string& step);

// The pause of the AI steps: "AI 服务暂停中（连续 3 次调用失败）：将于 14:29:00
// 恢复（local time, with the date when it is not the day of `now`）…". `until`
// at or before `now` gives the sentence without the moment.
std::string pause_text(double until, double now);

// A step's answer that ends the whole job, in words: "解析职位描述失败：" and
// the answer's own error (or the pause, or what was wrong with the answer),
// with its technical detail. Only for answers that are failures: error
// objects, the breaker's answer, an answer that is not a JSON object, the
// reply of a model that did not answer in JSON ({"content": text}).
Message step_failed(const std::string& step, const json& answer, double now);
// A step that answered without the opener it was asked for.
Message no_opener(const std::string& step);
// Three checks of the opener in a row that did not pass.
inline constexpr const char* CHECKS_FAILED = "开场白连续三次没有通过检查";
// The skips whose step gave no reason of its own.
inline constexpr const char* P1_SKIPPED = "快速筛选认为这个职位不合适";
inline constexpr const char* P3_SKIPPED = "简历匹配建议跳过这个职位";

// A recorded reason in words. Earlier versions stored codes ("P2失败",
// "P5连续3次不过", "breaker_open", ...): each becomes its sentence; every
// other text stands as it is.
std::string reason_text(const std::string& reason);

}  // namespace tarvelo::failure_text
