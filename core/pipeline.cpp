#include "core/pipeline.h"

#include <cstdio>
#include <stdexcept>
#include <vector>

#include "core/config_store.h"
#include "core/draft_reply.h"
#include "core/failure_text.h"
#include "core/prompts_v2.h"
#include "lib/clock.h"
#include "lib/http_client.h"
#include "lib/text.h"
#include "lib/truthy.h"
#include "platform/platform.h"

namespace tarvelo::pipeline {

// ================================================================ backend base

namespace {

std::mutex g_base_mu;
// Empty until the first look at the environment; afterwards the address found there, or
// DEFAULT_API_BASE when there was none. Read and written under g_base_mu.
std::optional<std::string> g_base;

std::string read_base_from_env() {
  const auto v = platform::env("TARVELO_API");
  // An empty setting counts as none.
  if (!v || v->empty()) return DEFAULT_API_BASE;
  return *v;
}

// TARVELO_API as read once; nothing when it is not set.
std::optional<std::string> env_base_once() {
  std::lock_guard<std::mutex> g(g_base_mu);
  // A later change of the variable goes unnoticed until reload_api_base() runs.
  if (!g_base) g_base = read_base_from_env();
  // A variable set to exactly the default address cannot be told from an unset one here, so a
  // saved address still takes precedence over it.
  if (*g_base == DEFAULT_API_BASE) return std::nullopt;
  return *g_base;
}

// Changes the ASCII letters only, whatever the locale; the bytes of other UTF-8 characters stay as
// they are.
std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

bool is_safe_base(const std::string& url) {
  const std::string u = lower_ascii(url);
  if (u.rfind("https://", 0) == 0) return u.size() > 8;
  if (u.rfind("http://", 0) != 0) return false;
  std::string host = lower_ascii(failure_text::host_of(url));
  // Comes before the port is cut off, because the last colon of a bare "[::1]" belongs to the
  // address: cutting there would leave "[:".
  if (host.rfind("[::1]", 0) == 0) return true;
  if (auto colon = host.rfind(':'); colon != std::string::npos) host = host.substr(0, colon);
  if (host == "localhost") return true;
  // 127.0.0.0/8 written as four decimal numbers.
  int parts = 0, value = -1;
  bool first_is_127 = false;
  for (std::size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      if (value < 0 || value > 255) return false;
      if (parts == 0) first_is_127 = value == 127;
      ++parts;
      value = -1;
    } else if (host[i] >= '0' && host[i] <= '9') {
      value = (value < 0 ? 0 : value * 10) + (host[i] - '0');
      // Checking after each digit keeps a long run of digits from overflowing: the value is at
      // most 255 before the next multiplication.
      if (value > 255) return false;
    } else {
      return false;
    }
  }
  return parts == 4 && first_is_127;
}

// Takes the first address there is: the environment's, then the saved api_url, then the default.
// The second field of the result tells which of them it was.
BackendBase backend_base_with(const std::optional<std::string>& tarvelo_api) {
  if (tarvelo_api && !tarvelo_api->empty()) return {*tarvelo_api, "env", ""};
  std::string saved;
  try {
    if (auto stored = config_store::read_config_file())
      if (stored->contains("api_url") && (*stored)["api_url"].is_string())
        saved = (*stored)["api_url"].get<std::string>();
  } catch (const std::exception&) {
    // Settings that cannot be read count as settings without an address.
    saved.clear();
  }
  while (!saved.empty() && (saved.back() == ' ' || saved.back() == '/')) saved.pop_back();
  while (!saved.empty() && saved.front() == ' ') saved.erase(saved.begin());
  if (saved.empty()) return {DEFAULT_API_BASE, "default", ""};
  // The address is returned even when it is refused, so that it can still be shown; _call_api
  // sends nothing while `problem` has text.
  BackendBase b{saved, "setting", ""};
  if (!is_safe_base(saved))
    b.problem = "“后端地址”必须以 https:// 开头（只有本机上的后端可以用 http://）：请在“设置”里改正后端地址（" +
                saved + "）。";
  return b;
}

// Only the environment's part is remembered. The settings are read again at each call, so a newly
// saved address applies from the next request on.
BackendBase backend_base() { return backend_base_with(env_base_once()); }

std::string API_BASE() { return backend_base().url; }

void reload_api_base() {
  std::lock_guard<std::mutex> g(g_base_mu);
  g_base = read_base_from_env();
}

// ================================================================ breaker

Breaker _breaker;

// Both values are copied under one lock, so they belong to the same moment.
BreakerState breaker_state() {
  std::lock_guard<std::mutex> g(_breaker.mu);
  return {_breaker.failures, _breaker.paused_until};
}

// A pause that ends at the epoch is long over, so this closes the breaker as well as clearing the
// count.
void breaker_reset() { breaker_set(0, 0); }

void breaker_set(long long failures, double paused_until) {
  std::lock_guard<std::mutex> g(_breaker.mu);
  _breaker.failures = failures;
  _breaker.paused_until = paused_until;
}

namespace {

// The end of the current pause, or nothing while the breaker is closed.
std::optional<double> breaker_open_until() {
  std::lock_guard<std::mutex> g(_breaker.mu);
  // Nothing has to close the breaker: a pause simply ends when the clock reaches paused_until.
  if (clock::now_epoch() < _breaker.paused_until) return _breaker.paused_until;
  return std::nullopt;
}

void breaker_success() {
  std::lock_guard<std::mutex> g(_breaker.mu);
  // Only the count is cleared. A pause that another request has started in the meantime still runs
  // to its end.
  _breaker.failures = 0;
}

// The count is not cleared when a pause begins or ends. After a pause it is therefore still at the
// threshold, and one more counted failure starts the next pause at once, unless a success came
// first.
void breaker_count_failure() {
  std::lock_guard<std::mutex> g(_breaker.mu);
  _breaker.failures += 1;
  if (_breaker.failures >= BREAKER_THRESHOLD)
    _breaker.paused_until = clock::now_epoch() + BREAKER_PAUSE_SECONDS;
}

json error_object(const std::string& message) {
  json e = json::object();
  e["error"] = message;
  return e;
}

// Whom a request goes to, for the words of its failures.
struct PeerInfo {
  failure_text::Peer peer;
  std::string who;
  // The timeout given to the request, in seconds, for the failure texts that mention the wait.
  double wait;
};

// One request whose answer must be JSON. A JSON answer resets the failure
// count and comes back as the value; every other outcome comes back as an
// error object in the user's words (with the technical detail beside them),
// and the failures to deliver (and HTTP error statuses) are counted. An
// address that cannot become a request is raised, in the user's words too.
struct Exchange {
  bool ok = false;
  json value;
};

Exchange exchange(const http::Request& req, const PeerInfo& to) {
  http::Response resp;
  try {
    resp = http::send(req);
  } catch (const http::BadRequest& e) {
    // Raised and not counted: the configured address is at fault here, which says nothing about
    // the state of the service.
    throw http::BadRequest(failure_text::of_http(e, to.peer, to.who, req.url, to.wait).text + "（" + e.what() + "）");
  } catch (const http::Error& e) {
    // Failures that is_counted_failure() leaves out are still returned as error objects, but do
    // not bring a pause nearer.
    if (http::is_counted_failure(e)) breaker_count_failure();
    return {false, failure_text::error_object(failure_text::of_http(e, to.peer, to.who, req.url, to.wait))};
  } catch (const std::exception& e) {
    return {false, error_object(e.what())};
  }
  // Any final status outside 2xx is an error status (the client raises from
  // 400 on; a 3xx that was not followed ends here).
  if (resp.status < 200 || resp.status >= 300) {
    breaker_count_failure();
    // Wrapped as the client's own status error, so that a 3xx gets its wording from of_http() like
    // the other failures.
    const http::HttpStatus st(resp.status, "HTTP " + std::to_string(resp.status) + " for url: " + req.url);
    return {false, failure_text::error_object(failure_text::of_http(st, to.peer, to.who, req.url, to.wait))};
  }
  try {
    json v = json_text::parse_strict(resp.body);
    // Reached only when the body parsed. A 2xx answer that is not JSON therefore neither clears
    // the count nor adds to it. The shape of the JSON plays no part: an answer that reply_text()
    // later refuses has already counted as a success.
    breaker_success();
    return {true, std::move(v)};
  } catch (const std::exception& e) {
    return {false, failure_text::error_object(failure_text::not_json(to.peer, to.who, e.what()))};
  }
}

const char* type_name(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "空值（null）";
    case json::value_t::boolean: return "真假值";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return "数字";
    case json::value_t::object: return "对象";
    case json::value_t::array: return "列表";
    case json::value_t::string: return "文字";
    default: return "无法识别的值";
  }
}

}  // namespace

// ================================================================ providers

const std::map<std::string, ProviderEntry> PROVIDER_CONFIGS = {
    {"deepseek", {"https://api.deepseek.com/v1", "deepseek-chat"}},
    {"zhipu", {"https://open.bigmodel.cn/api/paas/v4", "glm-4-plus"}},
    {"qwen", {"https://dashscope.aliyuncs.com/compatible-mode/v1", "qwen-plus"}},
    {"doubao", {"https://ark.cn-beijing.volces.com/api/v3", "doubao-pro-32k"}},
    {"local", {"http://127.0.0.1:11434/v1", ""}},
    {"custom", {"", ""}},
};

bool is_chosen(const ProviderConfig& cfg) { return cfg.provider != config_store::NO_PROVIDER; }

bool is_direct(const ProviderConfig& cfg) {
  return is_chosen(cfg) && cfg.provider != "custom" && !cfg.provider.empty();
}

bool is_no_service_answer(const json& answer) {
  return answer.is_object() && answer.contains("error") && answer["error"] == NO_SERVICE_ERROR;
}

namespace {

// A stored setting as text: null (and a list or an object) counts as not set;
// other plain values are taken by their JSON text.
std::string setting_text(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null() || v.is_object() || v.is_array()) return "";
  // A model stored as the number 7 becomes the text "7".
  return json_text::dumps(v);
}

}  // namespace

// Does not fail on unreadable settings: the defaults of ProviderConfig are returned instead. A key
// that is absent keeps its default too, while one stored as null becomes empty text.
ProviderConfig _load_provider_config() {
  ProviderConfig cfg;
  std::optional<json> stored;
  try {
    stored = config_store::read_config_file();
  } catch (const std::exception&) {
    return cfg;
  }
  if (!stored || !stored->is_object()) return cfg;
  const json& o = *stored;
  if (o.contains("provider")) cfg.provider = setting_text(o["provider"]);
  if (o.contains("api_key")) cfg.api_key = setting_text(o["api_key"]);
  if (o.contains("model")) cfg.model = setting_text(o["model"]);
  if (o.contains("api_base")) cfg.api_base = setting_text(o["api_base"]);
  // The text "false" is ruled out by name, since as a text it is not empty; other values that are
  // not empty turn the mode on.
  if (o.contains("json_mode")) cfg.json_mode = !is_empty_value(o["json_mode"]) && o["json_mode"] != "false";
  return cfg;
}

namespace {

// A provider without a default model (a local model, another compatible
// service) needs the name of one: the message says where it goes.
constexpr const char* MODEL_MISSING = "模型名称未设置：请在“设置”的“模型名称”一栏填写要用的模型（例如本地的 qwen2.5:7b）";

// The settings with the provider table's defaults filled in.
struct ResolvedProvider {
  std::string model;
  std::string api_base;
  std::string error;  // the first setting that is missing, or ""
};

ResolvedProvider resolve(const ProviderConfig& cfg) {
  ResolvedProvider r;
  auto entry = PROVIDER_CONFIGS.find(cfg.provider);
  r.model = cfg.model;
  if (r.model.empty() && entry != PROVIDER_CONFIGS.end()) r.model = entry->second.default_model;
  r.api_base = cfg.api_base;
  if (r.api_base.empty() && entry != PROVIDER_CONFIGS.end()) r.api_base = entry->second.base_url;
  // A server on this computer needs no key.
  if (cfg.api_key.empty() && cfg.provider != LOCAL_PROVIDER) r.error = "API Key 未设置，请在设置页填写";
  else if (r.model.empty()) r.error = MODEL_MISSING;
  else if (r.api_base.empty()) r.error = "API 地址未设置";
  // The key goes with every request: never over a network in clear. (An
  // address that names no usable scheme is refused by the client itself.)
  else if (text::lower(r.api_base.substr(0, 7)) == "http://" && !http::secure_or_loopback(r.api_base))
    r.error = "API 地址必须以 https:// 开头（本机地址除外），否则 API Key 会以明文经过网络";
  while (!r.api_base.empty() && r.api_base.back() == '/') r.api_base.pop_back();
  return r;
}

}  // namespace

Road road_of(const ProviderConfig& cfg) {
  if (!is_chosen(cfg)) return {"none", "", NO_SERVICE_ERROR};
  if (is_direct(cfg)) {
    const ResolvedProvider r = resolve(cfg);
    return {"direct", r.api_base.empty() ? "" : r.api_base + "/chat/completions", r.error};
  }
  const BackendBase base = backend_base();
  return {"backend", base.url, base.problem};
}

namespace {

http::Request chat_request(const ProviderConfig& cfg, const ResolvedProvider& r, const json& body, double timeout) {
  http::Request req;
  req.method = "POST";
  req.url = r.api_base + "/chat/completions";
  req.headers = {{"Content-Type", "application/json"}};
  if (!cfg.api_key.empty()) req.headers.push_back({"Authorization", "Bearer " + cfg.api_key});
  req.body = json_text::dumps(body);
  // The limit is set for connecting and for reading separately, so a whole request may take longer
  // than `timeout`.
  req.connect_timeout = timeout;
  req.read_timeout = timeout;
  return req;
}

// The reply text of a chat-completions answer: choices[0].message.content;
// nothing (and `why`) when the answer does not have that shape.
std::optional<std::string> reply_text(const json& data, std::string& why) {
  // The comma operator stores the reason first and then returns the empty optional; the lines
  // below do the same.
  if (!data.is_object()) return why = "回答不是 JSON 对象", std::nullopt;
  // Missing parts are filled with empty ones, while parts of the wrong type are refused. An answer
  // of {} becomes choices [{}], message {} and content "", giving an empty reply, but an explicit
  // empty choices list or a null content gives nothing and a reason.
  json choices = data.contains("choices") ? data["choices"] : json::array({json::object()});
  if (!choices.is_array()) return why = "choices 不是列表", std::nullopt;
  if (choices.empty()) return why = "choices 是空列表", std::nullopt;
  const json& first = choices[0];
  if (!first.is_object()) return why = "choices 的第一项不是对象", std::nullopt;
  json message = first.contains("message") ? first["message"] : json::object();
  if (!message.is_object()) return why = "message 不是对象", std::nullopt;
  json content = message.contains("content") ? message["content"] : json("");
  if (!content.is_string()) return why = std::string("content 是") + type_name(content) + "，不是文字", std::nullopt;
  return content.get<std::string>();
}

}  // namespace

json test_connection(const ProviderConfig& cfg) {
  const std::string who = failure_text::provider_label(cfg.provider);
  auto fail = [](const failure_text::Message& m) {
    json out = failure_text::error_object(m);
    out["ok"] = false;
    return out;
  };
  if (!is_chosen(cfg)) return fail({"还没有选择 AI 服务：请先在上面选择一个服务商，再测试连接。", ""});
  if (!is_direct(cfg))
    return fail({"“Tarvelo 后端”不直连 AI 服务，这里没有可测试的连接：请选择一个服务商再测试连接。", ""});
  const ResolvedProvider r = resolve(cfg);
  if (!r.error.empty()) return fail({r.error, ""});
  json body = json::object();
  body["model"] = r.model;
  body["messages"] = json::array({json::object({{"role", "user"}, {"content", "请只回复两个字：你好"}})});
  body["max_tokens"] = 16;
  body["temperature"] = 0;
  const http::Request req = chat_request(cfg, r, body, TEST_TIMEOUT);
  http::Response resp;
  try {
    resp = http::send(req);
  } catch (const http::Error& e) {
    return fail(failure_text::of_http(e, failure_text::Peer::provider, who, req.url, TEST_TIMEOUT));
  }
  json data;
  try {
    data = json_text::parse_strict(resp.body);
  } catch (const std::exception& e) {
    return fail(failure_text::not_json(failure_text::Peer::provider, who, e.what()));
  }
  std::string why;
  std::optional<std::string> text = reply_text(data, why);
  if (!text) return fail(failure_text::bad_shape(who, why));
  json out = json::object();
  out["ok"] = true;
  out["reply"] = *text;
  out["model"] = r.model;
  out["url"] = req.url;
  return out;
}

json _call_llm(const std::string& system_prompt, const json& user_message,
               const ProviderConfig& provider_cfg, double temperature) {
  // Looked at here too, because this function can be called directly and another thread may open
  // the breaker after _call_api looked. This answer has no retry_after; pause_reason() then takes
  // the time from breaker_state().
  if (breaker_open_until()) return error_object("breaker_open");

  const ResolvedProvider r = resolve(provider_cfg);
  if (!r.error.empty()) return error_object(r.error);

  json body = json::object();
  body["model"] = r.model;
  json system = json::object();
  system["role"] = "system";
  system["content"] = system_prompt;
  json user = json::object();
  user["role"] = "user";
  // Goes in with its own JSON type: a text stays a text, and a structured value is not turned into
  // one.
  user["content"] = user_message;
  body["messages"] = json::array({system, user});
  body["temperature"] = temperature;
  // Off by default: the request then stays as the services have always had it.
  if (provider_cfg.json_mode) body["response_format"] = json::object({{"type", "json_object"}});

  const std::string who = failure_text::provider_label(provider_cfg.provider);
  const http::Request req = chat_request(provider_cfg, r, body, PROVIDER_TIMEOUT);
  Exchange ex = exchange(req, {failure_text::Peer::provider, who, PROVIDER_TIMEOUT});
  if (!ex.ok) return ex.value;

  std::string why;
  std::optional<std::string> text = reply_text(ex.value, why);
  if (!text) return failure_text::error_object(failure_text::bad_shape(who, why));
  try {
    // A reply that is JSON is returned as the value itself, which need not be an object: a reply
    // of 42 gives the number 42. Anything else, such as plain prose or JSON inside a code fence,
    // comes back as {"content": reply}.
    return json_text::parse_strict(*text);
  } catch (const std::exception&) {
    json c = json::object();
    c["content"] = *text;
    return c;
  }
}

// ================================================================ dispatcher

namespace {

// A payload value that a message joins as text.
std::string text_of(const json& payload, const char* key) {
  if (!payload.is_object() || !payload.contains(key)) return "";
  const json& v = payload[key];
  // An absent key gives an empty part of the message, but a value of another type is raised. The
  // exception passes through _call_api to the caller, before anything is sent.
  if (!v.is_string())
    throw std::invalid_argument(std::string("无法组成发给模型的消息：“") + key + "”是" + type_name(v) +
                                "，应当是文字");
  return v.get<std::string>();
}

// A payload value written as compact JSON text.
std::string json_of(const json& payload, const char* key) {
  if (!payload.is_object() || !payload.contains(key)) return "{}";
  return json_text::dumps(payload[key]);
}

// Keeps the value's own type, unlike text_of() and json_of(), since it forms the whole message and
// is not joined to other text.
json value_of(const json& payload, const char* key) {
  if (!payload.is_object() || !payload.contains(key)) return "";
  return payload[key];
}

}  // namespace

const std::map<std::string, std::function<json(const json&)>> _STEP_MSG = {
    {"flash_screen", [](const json& p) -> json { return json_of(p, "fields"); }},
    {"jd_parse", [](const json& p) -> json { return value_of(p, "jd"); }},
    {"semantic_bridge",
     [](const json& p) -> json {
       return "JD解析结果:\n" + json_of(p, "jd") + "\n\n用户简历:\n" + text_of(p, "resume");
     }},
    {"generate_opener",
     [](const json& p) -> json {
       std::string msg = "匹配素材:\n" + json_of(p, "material") + "\n\n用户简历:\n" + text_of(p, "resume");
       // A rewrite (process_job) also carries the check's suggestion.
       if (p.is_object() && p.contains("feedback") && !is_empty_value(p["feedback"])) {
         const json& f = p["feedback"];
         msg += "\n\n修改建议:\n" + (f.is_string() ? f.get<std::string>() : json_text::dumps(f));
       }
       return msg;
     }},
    {"harness_check", [](const json& p) -> json { return value_of(p, "opener"); }},
    {"check_reply",
     [](const json& p) -> json {
       return "HR回复:\n" + text_of(p, "reply") + "\n\n上下文:\n" + json_of(p, "context");
     }},
    {"generate_resume",
     [](const json& p) -> json {
       return "目标JD:\n" + text_of(p, "jd") + "\n\n用户原始简历:\n" + text_of(p, "resume");
     }},
    {"draft_reply", [](const json& p) -> json { return draft_reply_message(p); }},
};

json _call_api(const std::string& endpoint, json payload, double timeout, int prompt_version) {
  ProviderConfig cfg = _load_provider_config();
  // Nothing is sent anywhere until the user has chosen where steps go; a
  // pause of an earlier service does not matter then.
  if (!is_chosen(cfg)) return error_object(NO_SERVICE_ERROR);
  if (auto until = breaker_open_until()) {
    json b = json::object();
    b["error"] = "breaker_open";
    b["retry_after"] = *until;
    return b;
  }

  const std::string prefix = "/v1/";
  std::string step = endpoint.rfind(prefix, 0) == 0 ? endpoint.substr(prefix.size()) : endpoint;

  if (is_direct(cfg)) {
    std::string system = prompts_v2::prompt_for(step).value_or("");
    auto builder = _STEP_MSG.find(step);
    json user = builder != _STEP_MSG.end() ? builder->second(payload) : json(json_text::dumps(payload));
    return _call_llm(system, user, cfg);
  }

  if (prompt_version >= 2 && payload.is_object()) {
    if (auto prompt = prompts_v2::prompt_for(step)) {
      payload.erase("system_prompt");
      payload["system_prompt"] = *prompt;
    }
  }
  const BackendBase base = backend_base();
  // A saved address that would carry the resume in the clear is not used.
  if (!base.problem.empty()) return error_object(base.problem);
  http::Request req;
  req.method = "POST";
  req.url = base.url + endpoint;
  req.headers = {{"Content-Type", "application/json"}};
  req.body = json_text::dumps(payload);
  req.connect_timeout = timeout;
  req.read_timeout = timeout;
  return exchange(req, {failure_text::Peer::backend, "Tarvelo 后端", timeout}).value;
}

// Like the step functions below, it names the payload keys that _STEP_MSG reads. Renaming a key in
// one place only would not fail: the message would just lack that part.
json flash_screen(const json& card_fields) {
  json p = json::object();
  p["fields"] = card_fields;
  return _call_api("/v1/flash_screen", std::move(p));
}

json jd_parse(const json& jd_text) {
  json p = json::object();
  p["jd"] = jd_text;
  return _call_api("/v1/jd_parse", std::move(p));
}

json semantic_bridge(const json& jd_parsed, const json& resume_text) {
  json p = json::object();
  p["jd"] = jd_parsed;
  p["resume"] = resume_text;
  return _call_api("/v1/semantic_bridge", std::move(p));
}

json generate_opener(const json& material, const json& resume_text,
                     const std::optional<json>& experiment_id,
                     const std::optional<json>& variant_id) {
  json p = json::object();
  p["material"] = material;
  p["resume"] = resume_text;
  // Left out when absent or null, so the backend never receives a null id. The direct route's
  // message does not use these two keys.
  if (experiment_id && !experiment_id->is_null()) p["experiment_id"] = *experiment_id;
  if (variant_id && !variant_id->is_null()) p["variant_id"] = *variant_id;
  return _call_api("/v1/generate_opener", std::move(p));
}

json harness_check(const json& opener) {
  json p = json::object();
  p["opener"] = opener;
  return _call_api("/v1/harness_check", std::move(p));
}

json check_reply(const json& reply_text, const std::optional<json>& context) {
  json p = json::object();
  p["reply"] = reply_text;
  // Without a context the message says {} rather than null.
  p["context"] = (!context || is_empty_value(*context)) ? json::object() : *context;
  return _call_api("/v1/check_reply", std::move(p));
}

json generate_resume(const json& jd_text, const json& resume_text) {
  json p = json::object();
  p["jd"] = jd_text;
  p["resume"] = resume_text;
  return _call_api("/v1/generate_resume", std::move(p));
}

namespace {

// The argument names run_prompt() accepts for a step. They are the parameter names of the step
// functions, not the payload keys: "card_fields" here becomes "fields" in the request.
struct StepSignature {
  std::vector<std::string> required;
  std::vector<std::string> optional;
  // Called only after run_prompt() has found all required names, because reading a missing key
  // from a const json with [] is not allowed.
  std::function<json(const json& args)> call;
};

std::optional<json> opt(const json& args, const char* key) {
  if (!args.contains(key)) return std::nullopt;
  return args[key];
}

const std::map<std::string, StepSignature>& step_table() {
  // Built at the first call; the language makes that initialisation happen once even when several
  // threads arrive together.
  static const std::map<std::string, StepSignature> table = {
      {"flash_screen", {{"card_fields"}, {}, [](const json& a) { return flash_screen(a["card_fields"]); }}},
      {"jd_parse", {{"jd_text"}, {}, [](const json& a) { return jd_parse(a["jd_text"]); }}},
      {"semantic_bridge",
       {{"jd_parsed", "resume_text"}, {},
        [](const json& a) { return semantic_bridge(a["jd_parsed"], a["resume_text"]); }}},
      {"generate_opener",
       {{"material", "resume_text"}, {"experiment_id", "variant_id"},
        [](const json& a) {
          return generate_opener(a["material"], a["resume_text"], opt(a, "experiment_id"),
                                 opt(a, "variant_id"));
        }}},
      {"harness_check", {{"opener"}, {}, [](const json& a) { return harness_check(a["opener"]); }}},
      {"check_reply",
       {{"reply_text"}, {"context"},
        [](const json& a) { return check_reply(a["reply_text"], opt(a, "context")); }}},
      {"generate_resume",
       {{"jd_text", "resume_text"}, {},
        [](const json& a) { return generate_resume(a["jd_text"], a["resume_text"]); }}},
  };
  return table;
}

}  // namespace

// Calls a step by name with named arguments. An unknown step comes back as an error object,
// whereas wrong arguments are raised before any request is made.
json run_prompt(const std::string& prompt_name, const json& kwargs) {
  const auto& table = step_table();
  auto it = table.find(prompt_name);
  if (it == table.end()) return error_object("unknown prompt: " + prompt_name);
  const StepSignature& sig = it->second;
  if (!kwargs.is_object()) throw std::invalid_argument(prompt_name + " 的参数应当是一个 JSON 对象");
  // Unknown names are looked for before missing ones: {"jd": "x"} for jd_parse is reported as an
  // unaccepted "jd", not as a missing "jd_text".
  for (const auto& [key, value] : kwargs.items()) {
    bool known = false;
    for (const auto& n : sig.required) known = known || n == key;
    for (const auto& n : sig.optional) known = known || n == key;
    if (!known)
      throw std::invalid_argument(prompt_name + " 不接受参数“" + key + "”");
  }
  for (const auto& n : sig.required)
    if (!kwargs.contains(n))
      throw std::invalid_argument(prompt_name + " 缺少必填的参数“" + n + "”");
  return sig.call(kwargs);
}

// ================================================================ whole job

namespace {

constexpr int MAX_CHECKS = 3;

json skip(const json& reason, const char* step) {
  json s = json::object();
  s["skip"] = true;
  s["reason"] = reason;
  s["step"] = step;
  return s;
}

// Sets the pause apart from the other errors, so that the job can name the time of recovery.
bool is_breaker_answer(const json& r) {
  return r.is_object() && r.contains("error") && r["error"] == "breaker_open";
}

// The reply of a model that did not answer in JSON (see _call_llm).
bool is_content_only(const json& r) {
  return r.is_object() && r.size() == 1 && r.contains("content") && r["content"].is_string();
}

// Whether a step's answer ends the job as failed: an error object, the
// breaker's answer, an answer that is not an object, a reply that is not JSON.
bool is_failure(const json& r) { return !r.is_object() || r.contains("error") || is_content_only(r); }

// A failed job: the step's failure in words, which step, and what kind of
// failure ("pause", "error", "not_json", "no_opener", "checks").
json failed(const std::string& step, const failure_text::Message& m, const char* kind) {
  json f = failure_text::error_object(m);
  f["failure"] = kind;
  f["step"] = step;
  return f;
}

json step_failure(const std::string& step, const json& answer) {
  const char* kind = is_breaker_answer(answer) ? "pause"
                     : (!answer.is_object() || is_content_only(answer)) ? "not_json"
                                                                        : "error";
  json f = failed(step, failure_text::step_failed(step, answer, clock::now_epoch()), kind);
  if (is_breaker_answer(answer) && answer.contains("retry_after")) f["retry_after"] = answer["retry_after"];
  return f;
}

// How a step's answer ends the whole job, when it does: no chosen service
// with that answer itself (the job did not run), any other failure as failed.
std::optional<json> job_end(const std::string& step, const json& answer) {
  if (is_no_service_answer(answer)) return answer;
  if (is_failure(answer)) return step_failure(step, answer);
  return std::nullopt;
}

// An error object, or plain prose wrapped as {"content": ...}, has no "opener" and gives the empty
// text, which has_text() then refuses.
json opener_of(const json& result) {
  return (result.is_object() && result.contains("opener")) ? result["opener"] : json("");
}

// An opener worth checking and sending: text with more than white space in it.
bool has_text(const json& opener) {
  // A number, a list or null counts as no opener.
  if (!opener.is_string()) return false;
  const std::string& s = opener.get_ref<const std::string&>();
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r' || s[i] == '\f' || s[i] == '\v') {
      ++i;
    } else if (s.compare(i, 3, "\xe3\x80\x80") == 0) {  // the ideographic space
      // The character is three bytes long in UTF-8, and stopping inside it would make its
      // remaining bytes look like text.
      i += 3;
    } else {
      return true;
    }
  }
  return false;
}

// The rewrite request: the check's feedback, the resume and the job's
// material, so that the model rewrites for this job and not from the resume
// alone.
json regenerate(const json& feedback, const json& resume_text, const json& material,
                const json& variant_ids = json::object()) {
  json p = json::object();
  p["feedback"] = feedback;
  p["resume"] = resume_text;
  p["material"] = material;
  for (const char* key : {"experiment_id", "variant_id"})
    if (variant_ids.contains(key) && !variant_ids[key].is_null()) p[key] = variant_ids[key];
  return _call_api("/v1/generate_opener", std::move(p));
}

// P4's arguments under an experiment's variant, as the page's step gets
// them: the variant's identifiers, then its config's keys, of which only
// those P4 takes are kept.
json opener_arguments(const json& material, const json& resume_text, const std::optional<json>& variant) {
  json args = json::object({{"material", material}, {"resume_text", resume_text}});
  if (!variant || !variant->is_object()) return args;
  args["experiment_id"] = variant->value("experiment_id", json());
  args["variant_id"] = variant->value("variant_id", json());
  if (variant->contains("config") && (*variant)["config"].is_object())
    for (const char* key : {"material", "resume_text", "experiment_id", "variant_id"})
      if ((*variant)["config"].contains(key)) args[key] = (*variant)["config"][key];
  return args;
}

}  // namespace

// Gives only the opener, so a failed rewrite looks like an empty one. The whole-job run calls
// regenerate() itself to be able to see a pause.
json _regenerate_with_feedback(const json& feedback, const json& resume_text, const json& material) {
  return opener_of(regenerate(feedback, resume_text, material));
}

json process_job(const json& jd_text, const json& resume_text, const std::optional<json>& card_fields,
                 const std::optional<json>& opener_variant) {
  json r = process_job_detailed(jd_text, resume_text, card_fields, {}, opener_variant);
  r.erase("steps");
  return r;
}

json process_job_detailed(const json& jd_text, const json& resume_text, const std::optional<json>& card_fields,
                          const JobHooks& hooks, const std::optional<json>& opener_variant) {
  json steps = json::object();
  auto done = [&steps](json answer) {
    answer["steps"] = steps;
    return answer;
  };
  // Before each call: tells the caller, and stops when it cancelled.
  auto next = [&hooks](const char* step, int round) {
    if (hooks.cancelled && hooks.cancelled()) return false;
    if (hooks.on_step) hooks.on_step(step, round);
    return true;
  };
  auto cancelled = [&done]() {
    json c = json::object();
    c["error"] = "已取消：整份职位在下一步开始前停下了";
    c["cancelled"] = true;
    return done(c);
  };
  // A step that fails ends the job as failed, never as a skip: the job was
  // not judged. A step that meets the open breaker ends it too, with the end
  // of the pause: every later step would meet it.

  // P1: screening of the card.
  json card = (!card_fields || is_empty_value(*card_fields)) ? json::object() : *card_fields;
  if (!next("P1", 0)) return cancelled();
  const json p1 = flash_screen(card);
  steps["P1"] = p1;
  if (auto end = job_end("P1", p1)) return done(*end);
  if (p1.contains("level") && p1["level"] == "LOW")
    return done(skip(p1.contains("reason") ? p1["reason"] : json(failure_text::P1_SKIPPED), "P1"));

  // P2: the parse.
  if (!next("P2", 0)) return cancelled();
  const json p2 = jd_parse(jd_text);
  steps["P2"] = p2;
  if (auto end = job_end("P2", p2)) return done(*end);

  // P3: the match.
  if (!next("P3", 0)) return cancelled();
  const json p3 = semantic_bridge(p2, resume_text);
  steps["P3"] = p3;
  if (auto end = job_end("P3", p3)) return done(*end);
  if (p3.contains("skip") && !is_empty_value(p3["skip"]))
    return done(skip(p3.contains("skip_reason") ? p3["skip_reason"] : json(failure_text::P3_SKIPPED), "P3"));

  // P4: the opener, from the whole match unless it names its material.
  // Under an experiment's variant, P4 and its rewrites take the variant's
  // arguments.
  const json p4_args = opener_arguments(p3.contains("material") ? p3["material"] : p3, resume_text, opener_variant);
  const json& material = p4_args["material"];
  const json& p4_resume = p4_args["resume_text"];
  if (!next("P4", 0)) return cancelled();
  const json p4 = generate_opener(material, p4_resume, opt(p4_args, "experiment_id"), opt(p4_args, "variant_id"));
  steps["P4"] = p4;
  // The backend's id of the opener that goes out: P4's, then a rewrite's.
  json opening_id = p4.contains("opening_id") ? p4["opening_id"] : json();
  if (auto end = job_end("P4", p4)) return done(*end);
  json opener = opener_of(p4);
  // An empty opener is never sent: it is not even checked.
  if (!has_text(opener)) return done(failed("P4", failure_text::no_opener("P4"), "no_opener"));

  // P5: up to three checks; each failed one but the last is followed by a
  // rewrite from the check's suggestion. After the third, the last draft goes
  // back with the failure, for the user to mend by hand.
  steps["P5"] = json::array();
  for (int round = 1;; ++round) {
    if (!next("P5", round)) return cancelled();
    const json check = harness_check(opener);
    steps["P5"].push_back(json::object({{"check", check}}));
    if (auto end = job_end("P5", check)) return done(*end);
    if (check.contains("passed") && check["passed"] == true) break;
    if (round == MAX_CHECKS) {
      json f = failed("P5", {failure_text::CHECKS_FAILED, ""}, "checks");
      f["draft"] = opener;
      return done(f);
    }
    json suggestion = check.contains("suggestion") ? check["suggestion"] : json("");
    if (!next("P5-rewrite", round)) return cancelled();
    const json rewrite = regenerate(suggestion, p4_resume, material, p4_args);
    steps["P5"].back()["rewrite"] = rewrite;
    if (auto end = job_end("P5-rewrite", rewrite)) return done(*end);
    opener = opener_of(rewrite);
    if (rewrite.contains("opening_id")) opening_id = rewrite["opening_id"];
    if (!has_text(opener)) return done(failed("P5-rewrite", failure_text::no_opener("P5-rewrite"), "no_opener"));
  }

  json go = json::object();
  go["skip"] = false;
  go["opener"] = opener;
  go["jd"] = p2;
  go["bridge"] = p3;
  if (opener_variant && opener_variant->is_object()) {
    json e = json::object();
    e["experiment_id"] = opener_variant->value("experiment_id", json());
    e["variant_id"] = opener_variant->value("variant_id", json());
    if (!opening_id.is_null()) e["opening_id"] = opening_id;
    go["experiment"] = e;
  }
  return done(go);
}

}  // namespace tarvelo::pipeline
