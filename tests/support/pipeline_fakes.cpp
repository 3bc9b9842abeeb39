/*
 * Builds the JSON that fake AI services answer with, and the config that points the program at
 * them. draft_reply_answer recognises a drafting request in either of two shapes, pulls the kind,
 * the recruiter's newest message and the job title out of it, and hands them to fake_draft.
 * Because both shapes end in the same fake_draft, a test can work out the expected text with the
 * same call. The chat shape then wraps the draft once more through chat_reply.
 */
#include "tests/support/pipeline_fakes.h"

#include "lib/files.h"
#include "lib/utf8.h"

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

// Any kind other than "follow_up" is drafted as a reply. A follow-up without a title says "这个" in
// its place.
std::string fake_draft(const std::string& kind, const std::string& newest_recruiter_text, const std::string& title) {
  if (kind == "follow_up")
    return "您好，想跟进一下" + (title.empty() ? std::string("这个") : title) + "这个职位：我的经历和岗位要求比较契合，不知道是否有机会进一步沟通？";
  // The message as one line (the backend gets it as read, the provider one
  // line of the transcript).
  std::string head;
  std::size_t taken = 0;
  // Counts code points, not bytes, so a Chinese character is never cut in half. Whitespace at the
  // start and repeated whitespace is dropped without being counted: " a\n\nb" becomes "a b", which
  // takes 3 of the 12. Comparing the last byte with ' ' is enough, since no byte of a multi-byte
  // UTF-8 character equals it.
  for (char32_t cp : utf8::code_points(newest_recruiter_text)) {
    if (taken == 12) break;
    const bool space = cp == ' ' || cp == '\n' || cp == '\r' || cp == '\t';
    if (space && (head.empty() || head.back() == ' ')) continue;
    utf8::append(head, space ? U' ' : cp);
    ++taken;
  }
  return "您好，关于“" + head + "”：我简历里的项目经历正好相关，方便的话我们约个时间详细聊聊。";
}

namespace {

// Words of the drafting prompt's role line (the tests of the step check that
// the fake still knows it).
const char* const DRAFT_PROMPT_MARK = "替求职者回复HR消息";

// The text after the last line that begins with `prefix` in `text`, up to
// the line's end.
std::string last_line_after(const std::string& text, const std::string& prefix) {
  // Each match overwrites the one before, so the last line wins; the result is empty when no line
  // has the prefix. The loop runs while start <= size so that a last line without a newline is
  // looked at too, after which start is size + 1.
  std::string found;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    if (line.rfind(prefix, 0) == 0) found = line.substr(prefix.size());
    start = end + 1;
  }
  return found;
}

}  // namespace

std::optional<Reply> draft_reply_answer(const RecordedRequest& request) {
  if (request.method != "POST") return std::nullopt;
  // With exceptions off, a body that is not JSON gives a discarded value, which is no object and
  // so ends in nullopt below.
  const json body = json::parse(request.body, nullptr, false);
  if (!body.is_object()) return std::nullopt;
  if (request.path == "/v1/draft_reply") {
    std::string newest, title;
    // The loop does not stop at the first hit: the conversation is taken as oldest first, so the
    // last recruiter entry is the newest.
    if (body.contains("conversation") && body["conversation"].is_array())
      for (const json& m : body["conversation"])
        if (m.is_object() && m.value("from", "") == "recruiter") newest = m.value("text", "");
    if (body.contains("job") && body["job"].is_object()) title = body["job"].value("title", "");
    return Reply::json(json_text::dumps(json::object({{"text", fake_draft(body.value("kind", ""), newest, title)}})));
  }
  // The direct road: the drafting prompt as the system message.
  if (!body.contains("messages") || !body["messages"].is_array() || body["messages"].size() < 2) return std::nullopt;
  const json& system = body["messages"][0];
  const json& user = body["messages"][1];
  if (!system.is_object() || system.value("content", "").find(DRAFT_PROMPT_MARK) == std::string::npos) return std::nullopt;
  const std::string message = user.is_object() && user.contains("content") && user["content"].is_string()
                                  ? user["content"].get<std::string>()
                                  : "";
  // The kind counts only at the very start of the user message; the same words further down, say
  // in a quoted chat, leave it a "reply".
  const std::string kind = message.rfind("消息类型:\nfollow_up", 0) == 0 ? "follow_up" : "reply";
  std::string title;
  const std::size_t at = message.find("职位:\n");
  if (at != std::string::npos) {
    const std::size_t from = at + std::string("职位:\n").size();
    // The job is one line of JSON after its heading. If that line does not parse to an object, the
    // title stays empty and the draft is still made.
    const json j = json::parse(message.substr(from, message.find('\n', from) - from), nullptr, false);
    if (j.is_object()) title = j.value("title", "");
  }
  const std::string draft = fake_draft(kind, last_line_after(message, "HR："), title);
  // The content is itself JSON text, so the draft is serialised twice: first as {"text": ...},
  // then as a string inside the chat reply.
  return Reply::json(chat_reply(json_text::dumps(json::object({{"text", draft}}))));
}

}  // namespace tarvelo::test
