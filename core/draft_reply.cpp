#include "core/draft_reply.h"

#include <optional>
#include <vector>

#include "core/failure_text.h"
#include "core/pipeline.h"
#include "core/send_loop.h"
#include "lib/clock.h"
#include "lib/utf8.h"

namespace tarvelo::pipeline {

namespace {

// What the page and the log call this step.
constexpr const char* STEP_NAME = "起草回复";

// A payload the step cannot use: said in the user's words.
struct BadPayload {
  std::string message;
};

json error_object(const std::string& message) {
  json e = json::object();
  e["error"] = message;
  return e;
}

std::size_t length(const std::string& s) { return utf8::code_points(s).size(); }

std::string first_code_points(const std::string& s, std::size_t n) {
  std::string out;
  std::size_t taken = 0;
  for (std::size_t i = 0; i < s.size() && taken < n; ++taken) {
    const utf8::Decoded d = utf8::decode(s, i);
    out.append(s, i, d.length);
    i += d.length;
  }
  return out;
}

// A text member of `obj` (absent and null count as ""), as valid UTF-8.
std::string text_member(const json& obj, const char* key, const std::string& label) {
  if (!obj.contains(key) || obj[key].is_null()) return "";
  if (!obj[key].is_string()) throw BadPayload{label + "应当是文字"};
  return utf8::replace_invalid(obj[key].get<std::string>());
}

std::string limited(const json& obj, const char* key, const std::string& label, std::size_t max) {
  std::string t = text_member(obj, key, label);
  if (length(t) > max)
    throw BadPayload{label + "太长（" + std::to_string(length(t)) + " 个字，最多 " + std::to_string(max) + " 个）"};
  return t;
}

bool has_words(const std::string& s) { return !send_loop::one_line(s).empty(); }

// The payload the step sends: its own keys only, checked, in this order.
json checked_payload(const json& payload) {
  if (!payload.is_object()) throw BadPayload{"起草回复的请求应当是一个 JSON 对象"};

  const std::string kind = text_member(payload, "kind", "回复的类型（kind）");
  if (kind != DRAFT_KIND_REPLY && kind != DRAFT_KIND_FOLLOW_UP)
    throw BadPayload{"请说明要起草的是回复招聘方（reply）还是跟进（follow_up）"};

  const std::string resume = limited(payload, "resume_text", "简历", MAX_DRAFT_RESUME_CHARS);
  if (!has_words(resume))
    throw BadPayload{"还没有简历：请先在“我的简历”里保存简历，起草回复要用它，才不会写出简历里没有的内容。"};

  json job = json::object();
  if (payload.contains("job") && !payload["job"].is_null()) {
    const json& j = payload["job"];
    if (!j.is_object()) throw BadPayload{"职位信息（job）应当是一个 JSON 对象"};
    job["title"] = limited(j, "title", "职位名称", MAX_DRAFT_FIELD_CHARS);
    job["company"] = limited(j, "company", "公司名称", MAX_DRAFT_FIELD_CHARS);
    job["salary"] = limited(j, "salary", "薪资", MAX_DRAFT_FIELD_CHARS);
    // A long description is only context: its beginning is enough.
    job["description"] = first_code_points(text_member(j, "description", "职位描述"), MAX_DRAFT_DESCRIPTION_CHARS);
  } else {
    job = json::object({{"title", ""}, {"company", ""}, {"salary", ""}, {"description", ""}});
  }

  json conversation = json::array();
  if (payload.contains("conversation") && !payload["conversation"].is_null()) {
    const json& c = payload["conversation"];
    if (!c.is_array()) throw BadPayload{"对话记录（conversation）应当是一个列表"};
    // The newest messages are what an answer is about.
    const std::size_t first = c.size() > MAX_DRAFT_MESSAGES ? c.size() - MAX_DRAFT_MESSAGES : 0;
    for (std::size_t i = first; i < c.size(); ++i) {
      const std::string label = "对话中的第 " + std::to_string(i + 1) + " 条消息";
      const json& m = c[i];
      if (!m.is_object()) throw BadPayload{label + "应当是一个 JSON 对象"};
      const std::string from = text_member(m, "from", label + "的发送方（from）");
      if (from != "recruiter" && from != "me")
        throw BadPayload{label + "的发送方（from）应当是 recruiter（招聘方）或 me（我）"};
      const std::string text = limited(m, "text", label, MAX_DRAFT_MESSAGE_CHARS);
      if (!has_words(text)) continue;  // an empty bubble says nothing
      conversation.push_back(json::object({{"from", from}, {"text", text}}));
    }
  }
  if (kind == DRAFT_KIND_REPLY) {
    bool recruiter_spoke = false;
    for (const json& m : conversation) recruiter_spoke = recruiter_spoke || m["from"] == "recruiter";
    if (!recruiter_spoke) throw BadPayload{"对话里没有招聘方的消息，没有可以回复的内容"};
  }

  const std::string intent = limited(payload, "intent", "意图（intent）", MAX_DRAFT_FIELD_CHARS);

  json p = json::object();
  p["kind"] = kind;
  p["job"] = job;
  p["conversation"] = conversation;
  if (has_words(intent)) p["intent"] = intent;
  p["resume"] = resume;
  return p;
}

// The numbers of seven digits or more in a text (a phone, a WeChat or QQ
// number), each as its digits alone: a space or a hyphen between two digits
// does not end one ("138 0000 0000", "010-1234-5678"). Full-width digits
// count as digits.
std::vector<std::string> long_numbers(const std::string& text) {
  std::vector<std::string> out;
  std::string digits;
  bool joiner = false;  // a separator was seen after the last digit
  auto flush = [&] {
    if (digits.size() >= 7) out.push_back(digits);
    digits.clear();
    joiner = false;
  };
  for (char32_t c : utf8::code_points(text)) {
    if (c >= U'０' && c <= U'９') c = U'0' + (c - U'０');
    if (c >= U'0' && c <= U'9') {
      digits += static_cast<char>(c);
      joiner = false;
    } else if ((c == U' ' || c == U'-' || c == U'－') && !digits.empty() && !joiner) {
      joiner = true;
    } else {
      flush();
    }
  }
  flush();
  return out;
}

// The e-mail addresses of a text, in lower case: the run of address
// characters on both sides of each "@".
std::vector<std::string> addresses(const std::string& text) {
  auto part = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-' || c == '+';
  };
  std::vector<std::string> out;
  for (std::size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + 1)) {
    std::size_t b = at, e = at + 1;
    while (b > 0 && part(text[b - 1])) --b;
    while (e < text.size() && part(text[e])) ++e;
    if (b == at || e == at + 1) continue;
    std::string a = text.substr(b, e - b);
    for (char& c : a)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    out.push_back(a);
  }
  return out;
}

bool contains(const std::vector<std::string>& all, const std::string& one) {
  for (const auto& a : all)
    if (a == one) return true;
  return false;
}

// A number of the draft that one of the known numbers holds, or that holds
// one (a year written just before a phone number joins the two).
bool known_number(const std::vector<std::string>& known, const std::string& n) {
  for (const auto& k : known)
    if (k.find(n) != std::string::npos || n.find(k) != std::string::npos) return true;
  return false;
}

// A number or an address in the draft that neither the resume nor the
// conversation holds: the model made it up, and a made-up phone number sent
// to a recruiter is worse than no draft.
std::string invented_contact(const std::string& draft, const json& payload) {
  std::string known = payload["resume"].get<std::string>();
  for (const json& m : payload["conversation"]) known += "\n" + m["text"].get<std::string>();
  const auto numbers = long_numbers(known);
  for (const auto& n : long_numbers(draft))
    if (!known_number(numbers, n)) return n;
  const auto mails = addresses(known);
  for (const auto& a : addresses(draft))
    if (!contains(mails, a)) return a;
  return "";
}

// The draft of an answer that came back, or why there is none.
json checked_answer(const json& answer, const json& payload) {
  if (is_no_service_answer(answer)) return answer;
  const bool failed = !answer.is_object() || answer.contains("error") ||
                      (answer.size() == 1 && answer.contains("content") && answer["content"].is_string());
  if (failed) {
    json e = failure_text::error_object(failure_text::step_failed(STEP_NAME, answer, clock::now_epoch()));
    if (answer.is_object() && answer.contains("retry_after")) e["retry_after"] = answer["retry_after"];
    return e;
  }
  if (!answer.contains("text") || !answer["text"].is_string())
    return failure_text::error_object(
        {std::string(STEP_NAME) + "失败：模型的回答里没有回复的内容：请再试一次，一直这样的话请检查 AI 服务的设置。",
         json_text::dumps(answer, true).substr(0, 300)});
  const std::string text = send_loop::one_line(utf8::replace_invalid(answer["text"].get<std::string>()));
  if (text.empty())
    return error_object(std::string(STEP_NAME) + "失败：模型写出的回复是空的：请再试一次。");
  if (length(text) > MAX_DRAFT_CHARS)
    return error_object(std::string(STEP_NAME) + "失败：模型写出的回复太长（" + std::to_string(length(text)) +
                        " 个字，最多 " + std::to_string(MAX_DRAFT_CHARS) + " 个）：请再试一次。");
  if (const std::string made_up = invented_contact(text, payload); !made_up.empty())
    return error_object(std::string(STEP_NAME) + "失败：模型写出的回复里有简历和对话中都没有的号码或邮箱（" + made_up +
                        "）：请再试一次。");
  return json::object({{"text", text}});
}

std::string text_or_empty(const json& obj, const char* key) {
  return obj.is_object() && obj.contains(key) && obj[key].is_string() ? obj[key].get<std::string>() : "";
}

}  // namespace

std::string draft_reply_message(const json& p) {
  const std::string kind = text_or_empty(p, "kind");
  std::string msg = "消息类型:\n";
  msg += kind == DRAFT_KIND_FOLLOW_UP ? "follow_up（打过招呼后没有收到回复，写一条跟进消息）"
                                      : "reply（回复HR最新的一条消息）";
  msg += "\n\n职位:\n";
  msg += json_text::dumps(p.is_object() && p.contains("job") ? p["job"] : json::object());
  msg += "\n\n对话记录:\n";
  bool any = false;
  if (p.is_object() && p.contains("conversation") && p["conversation"].is_array())
    for (const json& m : p["conversation"]) {
      // One message a line, so that the speakers stay apart.
      msg += (text_or_empty(m, "from") == "me" ? "我：" : "HR：") + send_loop::one_line(text_or_empty(m, "text")) + "\n";
      any = true;
    }
  if (!any) msg += "（还没有对话）\n";
  if (!text_or_empty(p, "intent").empty()) msg += "\n意图:\n" + text_or_empty(p, "intent") + "\n";
  msg += "\n用户简历:\n" + text_or_empty(p, "resume");
  return msg;
}

json draft_reply(const json& payload) {
  json p;
  try {
    p = checked_payload(payload);
  } catch (const BadPayload& bad) {
    return error_object(bad.message);
  }
  return checked_answer(_call_api(DRAFT_REPLY_ENDPOINT, p), p);
}

}  // namespace tarvelo::pipeline
