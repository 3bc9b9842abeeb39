/*
 * Builds JSON objects member by member and passes them to the json_text and files helpers, which
 * turn them into a reply body or a settings file; no state is kept between calls.
 */
#include "tests/support/pipeline_fakes.h"

#include "lib/files.h"

namespace tarvelo::test {

std::string chat_reply(const std::string& content) {
  json message = json::object();
  message["role"] = "assistant";
  message["content"] = content;
  json choice = json::object();
  choice["index"] = 0;
  choice["message"] = message;
  choice["finish_reason"] = "stop";
  json reply = json::object();
  reply["id"] = "chatcmpl-test";
  reply["object"] = "chat.completion";
  reply["choices"] = json::array({choice});
  return json_text::dumps(reply);
}

void write_config(const std::string& app_dir, const json& cfg) {
  // app_dir is UTF-8 text, so it is converted to a path before the file name is joined on.
  files::write_file_atomic(files::path_from_utf8(app_dir) / "config.json", json_text::dumps_indent2(cfg));
}

json provider_config(const std::string& provider, const std::string& api_key,
                     const std::string& model, const std::string& api_base) {
  json c = json::object();
  c["provider"] = provider;
  c["api_key"] = api_key;
  c["model"] = model;
  c["api_base"] = api_base;
  return c;
}

}  // namespace tarvelo::test
