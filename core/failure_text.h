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

}  // namespace tarvelo::failure_text
