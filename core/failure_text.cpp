/*
 * Turns failed HTTP exchanges, screen readings and job steps into a Chinese sentence for the user
 * with a technical detail beside it. An exchange is classified by its HTTP status or, when it has
 * none, by the cause of the transport error, and what the service itself said is dug out of the
 * body, shortened and appended. A step's answer is classified by shape, from no object at all down
 * to an object that lacks what was asked for. Nothing here keeps changing state or needs an order
 * of calls: the current time comes in as an argument, and the lookup tables are constants built on
 * first use.
 */
#include "core/failure_text.h"

#include <cstdio>
#include <map>

#include "core/jd_reader.h"
#include "lib/clock.h"
#include "lib/utf8.h"
#include "platform/platform.h"

namespace tarvelo::failure_text {

namespace {

// In code points, not bytes; the "…" that marks a cut comes on top.
constexpr std::size_t MAX_SERVICE_MESSAGE = 300;

struct Words {
  const char* address;  // the setting that holds the address
  const char* where;    // where it is
};

// The pointers lead to string literals, which live as long as the program, so the struct can be
// returned and copied freely.
Words words_for(Peer peer) {
  if (peer == Peer::backend) return {"后端地址", "“设置”"};
  return {"API 地址", "“设置”"};
}

// Strips ASCII blanks only; a full-width space stays. Text of nothing but blanks gives "", which
// is how callers recognise a message that says nothing.
std::string trimmed(const std::string& s) {
  const char* ws = " \t\r\n";
  auto a = s.find_first_not_of(ws);
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(ws) - a + 1);
}

// The cut is a prefix of the trimmed text, so comparing byte sizes is enough to tell whether
// anything was dropped.
std::string shortened(const std::string& s) {
  std::string t = trimmed(s);
  std::string cut = jd_reader::first_code_points(t, MAX_SERVICE_MESSAGE);
  return cut.size() < t.size() ? cut + "…" : cut;
}

// Looks before it reads, because the const operator[] must not be used with an absent key. A value
// that is not a string counts as missing, which lets service_message go on to its next candidate.
std::string text_at(const json& v, const char* key) {
  if (!v.is_object() || !v.contains(key)) return "";
  const json& x = v[key];
  if (x.is_string()) return x.get<std::string>();
  return "";
}

// Our sentences with a space between Chinese characters and Latin letters
// or digits ("连不上 DeepSeek", "检查 API 密钥"), as Chinese typesetting has it.
std::string spaced(const std::string& s) {
  // Punctuation, full-width brackets included, is `other` and never draws a space: "连接DeepSeek（"
  // becomes "连接 DeepSeek（". An existing space is `other` too, so spacing a text twice adds
  // nothing.
  enum Kind { other, latin, han };
  auto kind = [](char32_t c) {
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return latin;
    if ((c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF)) return han;
    return other;
  };
  std::string out;
  Kind prev = other;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t start = i;
    const utf8::Decoded d = utf8::decode(s, i);
    i += d.length;
    const Kind k = kind(d.code_point);
    if ((prev == latin && k == han) || (prev == han && k == latin)) out += ' ';
    // Copies the original bytes instead of encoding the code point again, so the pass inserts
    // spaces but changes no character.
    out.append(s, start, i - start);
    prev = k;
  }
  return out;
}

// "。服务商的说明：…" when the service said something.
std::string their_words(const std::string& body, Peer peer) {
  const std::string m = service_message(body);
  if (m.empty()) return "";
  return std::string(peer == Peer::backend ? "后端的说明：" : "服务商的说明：") + m;
}

// Only our own sentence is spaced; the service's words are quoted without added spaces.
std::string joined(const std::string& sentence, const std::string& extra) {
  return extra.empty() ? spaced(sentence) : spaced(sentence) + extra;
}

}  // namespace

std::string provider_label(const std::string& provider) {
  static const std::map<std::string, std::string> names = {
      {"deepseek", "DeepSeek"}, {"zhipu", "智谱 AI"},   {"qwen", "阿里云百炼"},
      {"doubao", "火山方舟"},   {"local", "本地模型"}, {"custom", "Tarvelo 后端"},
      {"none", "未选择的 AI 服务"},
  };
  // Needs its own test: "" is not in the table and would otherwise come back as an empty name in
  // the middle of a sentence.
  if (provider.empty()) return "AI 服务";
  auto it = names.find(provider);
  return it == names.end() ? provider : it->second;
}

std::string host_of(const std::string& url) {
  std::size_t start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  std::size_t end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  return authority.empty() ? url : authority;
}

std::string service_message(const std::string& body) {
  std::string found;
  try {
    const json v = json_text::parse(body);
    if (v.is_object()) {
      // The nested error.message goes first as the most specific; after it the first non-empty
      // text in the order of the list wins. With {"error": "bad key"} the nested look is skipped
      // and the loop finds the text under "error".
      if (v.contains("error") && v["error"].is_object()) found = text_at(v["error"], "message");
      for (const char* k : {"message", "error", "msg", "error_msg", "detail"})
        if (found.empty()) found = text_at(v, k);
    } else if (v.is_string()) {
      found = v.get<std::string>();
    }
  } catch (const std::exception&) {
    // Plain text: taken when it is short and not a web page.
    const std::string t = trimmed(body);
    // The limit is 400 bytes, about 133 Chinese characters. A "<" is taken as the sign of a web
    // page, and invalid UTF-8 is refused because the text ends up in a message for the user.
    if (!t.empty() && t.size() <= 400 && t.find('<') == std::string::npos && utf8::is_valid(t)) found = t;
  }
  return shortened(found);
}

Message of_http(const http::Error& e, Peer peer, const std::string& who, const std::string& url,
                double wait_seconds) {
  const Words w = words_for(peer);
  const std::string host = host_of(url);
  Message m;
  m.detail = e.what();
  // Tells a request that went out but got no answer from one that failed earlier; the timeout and
  // default cases word the two differently.
  const bool lost = dynamic_cast<const http::LostAnswer*>(&e) != nullptr;
  if (const auto* st = dynamic_cast<const http::HttpStatus*>(&e)) {
    const int s = st->status();
    const std::string code = "（HTTP " + std::to_string(s) + "）";
    const std::string said = their_words(st->body(), peer);
    // Only a provider has a key to check in the settings, so for the backend the same two statuses
    // point to its address or its administrator.
    if ((s == 401 || s == 403) && peer == Peer::provider) {
      m.text = joined(who + "拒绝了 API 密钥" + code + "：请到“设置”检查密钥是否填对、是否属于" + who +
                          "、是否已过期。",
                      said);
    } else if (s == 401 || s == 403) {
      m.text = joined(who + "拒绝了这次请求" + code + "：请检查“后端地址”是否正确，或联系后端的管理员。", said);
    } else if (s == 402) {
      m.text = joined(who + "提示账户余额不足" + code + "：请到" + who + "的控制台充值或查看额度。", said);
    } else if (s == 404) {
      m.text = joined(who + (peer == Peer::provider ? "找不到这个地址或模型" : "找不到这个地址") + code + "：请检查" + w.where + "里的“" + w.address +
                          "”" + (peer == Peer::provider ? "和“模型名称”" : "") + "。",
                      said);
    } else if (s == 429) {
      m.text = joined(who + "提示请求太频繁或额度已用完" + code + "：请稍等一会儿再试，或到控制台查看余额和限额。",
                      said);
    } else if (s >= 500) {
      m.text = joined(who + "自身出了问题" + code + "：请稍后再试；一直这样的话，请查看服务方的服务状态。", said);
    } else {
      // What remains, such as 400 or 422: the service was reached but did not accept the request,
      // and for a provider a wrong model name is the first thing to look at.
      m.text = joined(who + "不接受这次请求" + code + "：请检查" + w.where + "里的设置" +
                          (peer == Peer::provider ? "（特别是“模型名称”）" : "") + "。",
                      said);
    }
    // Must return before the common spacing at the end, which would also insert spaces into the
    // service's quoted words.
    return m;
  }
  switch (e.cause()) {
    case http::Cause::resolve:
      m.text = "找不到服务器“" + host + "”：请检查“" + w.address + "”是否拼写正确，以及电脑是否联网。";
      break;
    case http::Cause::connect:
      m.text = "连不上" + who + "（" + host + "）：请检查网络和代理设置，以及“" + w.address + "”是否正确" +
               (peer == Peer::provider ? "；用本地模型时请先确认它已经启动。" : "。");
      break;
    case http::Cause::tls:
      m.text = "无法和" + who + "（" + host + "）建立安全连接（证书校验失败）：请检查“" + w.address +
               "”，以及电脑的日期和时间是否正确。";
      break;
    case http::Cause::timeout:
      if (lost) {
        char secs[32];
        std::snprintf(secs, sizeof secs, "%.0f", wait_seconds);
        m.text = who + "在" + secs + "秒内没有回答：服务可能正忙，请稍后再试。";
      } else {
        m.text = "连接" + who + "（" + host + "）超时：请检查网络或代理设置，稍后再试。";
      }
      break;
    case http::Cause::bad_request:
      // The std::string is needed: a literal plus the `address` pointer would not compile.
      m.text = std::string("“") + w.address + "”不是可用的网址（" + url + "）：请填写以 https:// 开头的完整地址。";
      break;
    default:
      m.text = lost ? "等待" + who + "回答时连接断开了：请稍后再试。"
                    : "请求没能发到" + who + "（" + host + "），连接中断了：请检查网络后再试。";
      break;
  }
  m.text = spaced(m.text);
  return m;
}

Message not_json(Peer peer, const std::string& who, const std::string& why) {
  Message m;
  m.detail = why;
  if (peer == Peer::provider)
    m.text = who + "的回答不是 JSON：请检查“API 地址”是否指向 OpenAI 兼容接口（通常以 /v1 结尾）。";
  else
    m.text = who + "的回答不是 JSON：请检查“后端地址”是否正确。";
  m.text = spaced(m.text);
  return m;
}

Message bad_shape(const std::string& who, const std::string& why) {
  // Takes no Peer, so the advice names the provider's setting whoever `who` is.
  return {spaced(who + "的回答格式不对（" + why + "）：请检查“API 地址”是否指向 OpenAI 兼容的对话接口。"), why};
}

Message of_reading(const std::exception& e) {
  // Tested before platform::Error, so that the fail-safe keeps its own sentence even where it also
  // counts as such an error.
  if (dynamic_cast<const platform::FailSafe*>(&e)) return {"鼠标移到了屏幕角落，已停止", e.what()};
  if (dynamic_cast<const jd_reader::ReadStopped*>(&e)) return {e.what(), ""};
  if (dynamic_cast<const platform::Error*>(&e))
    return {"操作桌面时出错，已停止：请确认 Tarvelo 运行在你登录的桌面上，然后再试。", e.what()};
  // The OCR engines' own messages are Chinese already.
  return {e.what(), ""};
}

json error_object(const Message& m) {
  json e = json::object();
  e["error"] = m.text;
  if (!m.detail.empty()) e["detail"] = m.detail;
  return e;
}

// ------------------------------------------------------------ the whole job

std::string job_step_name(const std::string& step) {
  static const std::map<std::string, std::string> names = {
      {"P1", "快速筛选"}, {"P2", "解析职位描述"}, {"P3", "匹配简历"},
      {"P4", "写开场白"}, {"P5", "检查开场白"},   {"P5-rewrite", "改写开场白"},
  };
  auto it = names.find(step);
  return it == names.end() ? step : it->second;
}

std::string pause_text(double until, double now) {
  const std::string head = "AI 服务暂停中（连续 3 次调用失败后，所有 AI 步骤暂停 30 分钟）";
  const std::string tail = "：请检查“设置”里的 AI 服务，改好后保存会自动解除，也可以在“概览”里立即解除。";
  // Written as a negation so that a NaN also lands here. step_failed passes 0 when it has no
  // usable retry_after, which gives the sentence without a moment.
  if (!(until > now)) return head + tail;
  const clock::LocalTime end = clock::local_time(until);
  const clock::LocalTime today = clock::local_time(now);
  char moment[48];
  // The whole date is compared, not the distance in time: a pause set at 23:50 that ends half an
  // hour later falls on the next day and is shown with its month and day.
  if (end.year == today.year && end.month == today.month && end.day == today.day)
    std::snprintf(moment, sizeof moment, "%02d:%02d:%02d", end.hour, end.minute, end.second);
  else
    std::snprintf(moment, sizeof moment, "%d月%d日 %02d:%02d:%02d", end.month, end.day, end.hour, end.minute,
                  end.second);
  return head + "，将于 " + moment + " 恢复" + tail;
}

namespace {

// Has no word for an object, since step_failed asks only about answers that are not one.
const char* kind_of(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "空值";
    case json::value_t::boolean: return "真假值";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return "数字";
    case json::value_t::array: return "列表";
    case json::value_t::string: return "一段文字";
    default: return "无法识别的值";
  }
}

std::string excerpt(const std::string& s) {
  const std::string cut = jd_reader::first_code_points(s, 500);
  return cut.size() < s.size() ? cut + "…" : cut;
}

}  // namespace

Message step_failed(const std::string& step, const json& answer, double now) {
  const std::string failed = job_step_name(step) + "失败：";
  if (!answer.is_object())
    return {failed + "模型的回答是" + kind_of(answer) + "，不是约定的 JSON 对象：可以在“设置”里打开“JSON 模式”后再试。",
            excerpt(json_text::dumps(answer))};
  // Comes before the general error case, which would show the user the bare code "breaker_open".
  if (answer.contains("error") && answer["error"] == "breaker_open") {
    const double until = answer.contains("retry_after") && answer["retry_after"].is_number()
                             ? answer["retry_after"].get<double>()
                             : 0;
    return {failed + pause_text(until, now), "breaker_open"};
  }
  if (answer.contains("error")) {
    const json& e = answer["error"];
    // An error that is not a text is shown as its JSON, so {"error": {"code": 5}} still tells
    // something; a blank text gets a stock sentence instead of ending at the colon.
    std::string text = e.is_string() ? e.get<std::string>() : json_text::dumps(e);
    if (trimmed(text).empty()) text = "AI 服务返回了错误，但没有说明原因";
    Message m{failed + text, answer.contains("detail") && answer["detail"].is_string()
                                 ? answer["detail"].get<std::string>()
                                 : std::string()};
    return m;
  }
  // Reached only without an "error" key. The model's raw reply goes into the detail, cut to 500
  // code points, not into the sentence.
  if (answer.contains("content") && answer["content"].is_string())
    return {failed + "模型没有按约定的 JSON 格式回答：可以在“设置”里打开“JSON 模式”后再试。",
            excerpt(answer["content"].get<std::string>())};
  return {failed + "回答里缺少需要的内容", excerpt(json_text::dumps(answer))};
}

Message no_opener(const std::string& step) {
  return {job_step_name(step) + "失败：模型的回答里没有开场白：请再试一次，一直这样的话请检查 AI 服务的设置。", ""};
}

std::string reason_text(const std::string& reason) {
  static const std::map<std::string, std::string> words = {
      {"P1未通过", P1_SKIPPED},
      {"P2失败", "解析职位描述失败"},
      {"P3建议跳过", P3_SKIPPED},
      {"P4失败", "写开场白失败"},
      {"P4未生成开场白", "写开场白失败：模型的回答里没有开场白"},
      {"P5改写未生成开场白", "改写开场白失败：模型的回答里没有开场白"},
      {"P5连续3次不过", CHECKS_FAILED},
      {"breaker_open", "AI 服务暂停中（连续 3 次调用失败后，所有 AI 步骤暂停 30 分钟）"},
  };
  // Matches the whole text, so a reason that merely begins with an old code, such as "P2失败：…",
  // stands as it is.
  auto it = words.find(reason);
  return it == words.end() ? reason : it->second;
}

}  // namespace tarvelo::failure_text
