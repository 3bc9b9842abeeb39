#include "tray/api.h"

// Pipeline-step service and the whole job
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/experiment.h"
#include "core/pipeline.h"
#include "lib/truthy.h"

// Configuration store, account, resume
#include <map>
#include <set>

#include "lib/b64.h"
#include "lib/files.h"
#include "lib/truthy.h"
#include "platform/platform.h"

// Status, logs, backend relay
#include <cstdio>
#include <filesystem>
#include <optional>
#include <vector>

#include "core/pipeline.h"
#include "core/scheduler.h"
#include "lib/clock.h"
#include "lib/files.h"
#include "lib/http_client.h"
#include "platform/platform.h"

// Reading the job description off the screen
#include <algorithm>
#include <mutex>

#include "core/jd_reader.h"
#include "lib/clock.h"

#include <stdexcept>

namespace tarvelo::api {

// ====================================================================
// Configuration store, account, resume (config.json)
// ====================================================================
//
// Protected values are stored as PROTECTED_PREFIX + base64 of the platform's
// per-user protection of the value's UTF-8 bytes. A stored protected text
// that cannot be turned back (a file copied from another account) reads as
// "" and is written back as it was, until a new value is stored under its key.

namespace {

constexpr const char* PROTECTED_PREFIX = "protected:v1:";

files::fs::path config_path() { return state_dir() / "config.json"; }

bool is_protected_key(const std::string& key) {
  for (const char* k : PROTECTED_KEYS)
    if (key == k) return true;
  return false;
}

std::string seal(const std::string& clear) {
  const auto sealed = platform::protect(std::vector<std::uint8_t>(clear.begin(), clear.end()));
  return PROTECTED_PREFIX + b64::encode(std::string(sealed.begin(), sealed.end()));
}

// The clear text of a stored value; nothing when it is in protected form but
// cannot be turned back.
std::optional<std::string> unseal(const std::string& stored) {
  const std::string prefix = PROTECTED_PREFIX;
  if (stored.compare(0, prefix.size(), prefix) != 0) return stored;  // plain (older files)
  try {
    const std::string raw = b64::decode(stored.substr(prefix.size()));
    const auto clear = platform::unprotect(std::vector<std::uint8_t>(raw.begin(), raw.end()));
    std::string text(clear.begin(), clear.end());
    if (!files::is_utf8(text)) return std::nullopt;
    return text;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Sealed texts that could not be turned back, by key.
using Unreadable = std::map<std::string, std::string>;

// The stored object with protected values turned clear (unreadable ones as ""
// and recorded in `unreadable`); nothing when the file is missing or is not a
// JSON object.
std::optional<json> read_stored(Unreadable* unreadable) {
  const auto path = config_path();
  json obj;
  try {
    if (!files::exists(path)) return std::nullopt;
    obj = json_text::parse(files::read_file(path));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!obj.is_object()) return std::nullopt;
  for (const char* key : PROTECTED_KEYS) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) continue;
    const std::string stored = it->get<std::string>();
    if (auto clear = unseal(stored)) {
      *it = *clear;
    } else {
      *it = "";
      if (unreadable) (*unreadable)[key] = stored;
    }
  }
  return obj;
}

// The configuration (defaults overlaid with the stored object).
json current_config(Unreadable* unreadable) {
  json cfg = config_defaults();
  if (auto stored = read_stored(unreadable))
    for (auto& [k, v] : stored->items()) cfg[k] = v;
  return cfg;
}

// Writes the whole configuration, protected values sealed. A protected key
// that read as "" because its sealed text could not be turned back keeps
// that text unless `changed` names the key (a new value was stored).
void write_config(const json& cfg, const Unreadable& unreadable, const std::set<std::string>& changed) {
  json out = json::object();
  for (auto& [k, v] : cfg.items()) {
    if (is_protected_key(k) && v.is_string()) {
      const std::string& text = v.get_ref<const std::string&>();
      auto kept = unreadable.find(k);
      if (text.empty() && kept != unreadable.end() && !changed.count(k))
        out[k] = kept->second;
      else if (!text.empty())
        out[k] = seal(text);
      else
        out[k] = v;
    } else {
      out[k] = v;
    }
  }
  files::write_file_atomic(config_path(), json_text::dumps_indent2(out), /*secret=*/true);
}

}  // namespace

json config_defaults() {
  return json::object({
      {"daily_limit", 85},
      {"time_windows", json::array({json::array({"09:10", "10:10"}), json::array({"13:50", "14:50"}),
                                    json::array({"19:40", "20:40"}), json::array({"21:30", "22:30"})})},
      {"dry_run", false},
      {"api_url", ""},
      {"token", ""},
      {"provider", "custom"},
      {"api_key", ""},
      {"model", ""},
      {"api_base", ""},
  });
}

std::optional<json> read_config_file() { return read_stored(nullptr); }

std::recursive_mutex& config_mutex() {
  static std::recursive_mutex mu;
  return mu;
}

BridgeAPI::BridgeAPI()
    : resume_mgr(), history(std::make_shared<history::Store>(history::default_path())) {}

json BridgeAPI::get_config() { return current_config(nullptr); }

void BridgeAPI::save_config(const json& data) {
  if (!data.is_object()) throw std::invalid_argument(std::string("the settings must be an object, not ") + data.type_name());
  std::lock_guard lock(config_mutex());
  Unreadable unreadable;
  json cfg = current_config(&unreadable);
  std::set<std::string> changed;
  for (auto& [k, v] : data.items()) {
    cfg[k] = v;
    changed.insert(k);
  }
  write_config(cfg, unreadable, changed);
}

void BridgeAPI::save_setting(const std::string& key, const json& value) {
  std::lock_guard lock(config_mutex());
  Unreadable unreadable;
  json cfg = current_config(&unreadable);
  if (key == "resume_text") {
    // The vault reports its own failure; the marker is stored either way.
    resume_mgr.save(value);
    cfg["resume_text"] = "encrypted";
  } else {
    cfg[key] = value;
  }
  write_config(cfg, unreadable, {key});
}

void BridgeAPI::save_auth(const json& email, const json& token) {
  std::lock_guard lock(config_mutex());
  Unreadable unreadable;
  json cfg = current_config(&unreadable);
  cfg["auth_email"] = email;
  cfg["auth_token"] = token;
  write_config(cfg, unreadable, {"auth_email", "auth_token"});
}

json BridgeAPI::get_auth() {
  json cfg = current_config(nullptr);
  json email = cfg.contains("auth_email") ? cfg["auth_email"] : json("");
  json token = cfg.contains("auth_token") ? cfg["auth_token"] : json("");
  if (!is_empty_value(email) && !is_empty_value(token)) return json::object({{"email", email}, {"token", token}});
  return json::object();
}

void BridgeAPI::clear_auth() {
  std::lock_guard lock(config_mutex());
  Unreadable unreadable;
  json cfg = current_config(&unreadable);
  cfg.erase("auth_email");
  cfg.erase("auth_token");
  write_config(cfg, unreadable, {});
}

std::string BridgeAPI::get_resume() { return resume_mgr.load(); }

// ====================================================================
// Pipeline-step service and the whole job
// ====================================================================
namespace {

// The arguments that each step takes, in this order; nothing else reaches it.
const std::map<std::string, std::vector<std::string>>& param_map() {
  static const std::map<std::string, std::vector<std::string>> m = {
      {"flash_screen", {"card_fields"}},
      {"jd_parse", {"jd_text"}},
      {"semantic_bridge", {"jd_parsed", "resume_text"}},
      {"generate_opener", {"material", "resume_text", "experiment_id", "variant_id"}},
      {"harness_check", {"opener"}},
      {"check_reply", {"reply_text", "context"}},
      {"generate_resume", {"jd_text", "resume_text"}},
  };
  return m;
}

json step_error(const std::string& message) {
  json e = json::object();
  e["error"] = message;
  return e;
}

}  // namespace

json BridgeAPI::run_pipeline_step(const json& step, const json& data_json) {
  try {
    const std::string step_name = step.is_string() ? step.get<std::string>() : json_text::dumps(step);

    // 1. The arguments the page sent.
    json args;
    if (data_json.is_string()) {
      const std::string& text = data_json.get_ref<const std::string&>();
      args = text.empty() ? json::object() : json_text::parse(text);
    } else if (is_empty_value(data_json)) {
      args = json::object();
    } else {
      throw std::invalid_argument("data must be a JSON text, not a JSON value");
    }
    if (!args.is_object()) throw std::invalid_argument("data must hold a JSON object");

    // 2. The stored resume, unless the page sent one (even an empty one).
    if (!args.contains("resume_text")) args["resume_text"] = resume_mgr.load();

    // 3. and 4. The experiment's variant, which may override any argument.
    experiment::ExperimentManager experiments;
    experiments.load_active();
    std::optional<json> assignment = experiments.assign_variant(step_name);
    if (assignment) {
      args["experiment_id"] = (*assignment)["experiment_id"];
      args["variant_id"] = (*assignment)["variant_id"];
      const json& config = (*assignment)["config"];
      if (config.is_object())
        for (const auto& [key, value] : config.items()) args[key] = value;
    }

    // 5. Only the step's own arguments, in its order.
    json kept = json::object();
    auto params = param_map().find(step_name);
    if (params != param_map().end())
      for (const auto& key : params->second)
        if (args.contains(key)) kept[key] = args[key];

    // 6. The step.
    json result = pipeline::run_prompt(step_name, kept);
    _record_step(step_name, kept, result);

    // 7. A variant that produced an opener is reported as sent.
    if (assignment) {
      if (!result.is_object()) throw std::runtime_error("the step's result is not a JSON object");
      if (result.contains("opener") && !is_empty_value(result["opener"]))
        experiments.record_event((*assignment)["experiment_id"], (*assignment)["variant_id"],
                                 result.contains("opening_id") ? result["opening_id"] : json(""),
                                 "sent");
    }
    return result;
  } catch (const std::exception& e) {
    return step_error(e.what());
  } catch (...) {
    return step_error("unexpected failure in the pipeline step");
  }
}

json BridgeAPI::process_job(const json& body) {
  json resume;
  json result = [&] {
    try {
      if (!body.is_object()) throw std::invalid_argument("the request body must be a JSON object");
      if (!body.contains("jd_text")) throw std::invalid_argument("jd_text is required");
      resume = body.contains("resume_text") && !body["resume_text"].is_null() ? body["resume_text"]
                                                                              : json(resume_mgr.load());
      std::optional<json> card;
      if (body.contains("card_fields")) card = body["card_fields"];
      return pipeline::process_job(body["jd_text"], resume, card);
    } catch (const std::exception& e) {
      return step_error(e.what());
    } catch (...) {
      return step_error("unexpected failure in the job pipeline");
    }
  }();
  _record_job(body, resume, result);
  return result;
}

// ====================================================================
// Status, logs, backend relay
// ====================================================================
namespace status_relay {

inline constexpr const char* STATUS_VERSION = "2.2.0";
inline constexpr const char* NO_WINDOW_TODAY = "明天";
inline constexpr const char* LOG_FILE = "tarvelo.log";
// Each step of a relayed exchange (connect, send, each wait for data).
inline constexpr double RELAY_TIMEOUT = 15;

json error_object(const std::string& msg) { return json{{"error", msg}}; }

// Splits at LF, CR LF, CR, VT, FF, FS, GS, RS, NEL, LS and PS, dropping the
// breaks; a final break adds no empty line. `text` is valid UTF-8.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0, i = 0, n = text.size();
  auto byte = [&](std::size_t k) { return k < n ? static_cast<unsigned char>(text[k]) : 0u; };
  while (i < n) {
    unsigned char c = byte(i);
    std::size_t len = 0;
    if (c == '\n' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D || c == 0x1E)
      len = 1;
    else if (c == '\r')
      len = byte(i + 1) == '\n' ? 2 : 1;
    else if (c == 0xC2 && byte(i + 1) == 0x85)
      len = 2;
    else if (c == 0xE2 && byte(i + 1) == 0x80 && (byte(i + 2) == 0xA8 || byte(i + 2) == 0xA9))
      len = 3;
    if (len == 0) {
      ++i;
      continue;
    }
    lines.push_back(text.substr(start, i - start));
    i += len;
    start = i;
  }
  if (start < n) lines.push_back(text.substr(start));
  return lines;
}

// The last `count` lines; 0 (or more than there are) gives all; -k gives
// every line after the first k.
json tail_lines(const std::vector<std::string>& lines, std::int64_t count) {
  std::size_t n = lines.size(), from = 0;
  if (count > 0) {
    auto c = static_cast<std::uint64_t>(count);
    from = c >= n ? 0 : n - static_cast<std::size_t>(c);
  } else if (count < 0) {
    std::uint64_t k = static_cast<std::uint64_t>(-(count + 1)) + 1;  // no overflow at INT64_MIN
    from = k >= n ? n : static_cast<std::size_t>(k);
  }
  json out = json::array();
  for (std::size_t i = from; i < n; ++i) out.push_back(lines[i]);
  return out;
}

// An HTTP method token of letters only, upper-cased; nothing when `m` is not.
std::optional<std::string> relay_method(const std::string& m) {
  if (m.empty()) return std::nullopt;
  std::string up;
  for (char ch : m) {
    if (!((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z'))) return std::nullopt;
    up.push_back(ch >= 'a' ? static_cast<char>(ch - 'a' + 'A') : ch);
  }
  return up;
}

bool is_space_or_control(char32_t cp) {
  if (cp <= 0x20 || (cp >= 0x7F && cp <= 0xA0)) return true;  // C0, space, DEL, C1, NBSP
  if (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A)) return true;
  return cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000 ||
         cp == 0xFEFF;
}

// Why `endpoint` may not be appended to the API base, or nothing when it may.
// The endpoint comes from the page and is glued to the base as is, so only a
// path on the backend's own host is accepted: it begins with exactly one
// "/" (a scheme, a "//host" or an "@" of a user part cannot then reach the
// authority), holds no backslash (which some parsers read as "/") and no
// white space or control character (which could end or split the request
// line).
std::optional<std::string> endpoint_refusal(const std::string& e) {
  if (e.empty() || e[0] != '/') return "the endpoint must be a path that begins with \"/\"";
  if (e.size() > 1 && (e[1] == '/' || e[1] == '\\'))
    return "the endpoint must not begin with \"//\"";
  if (!files::is_utf8(e)) return "the endpoint is not valid UTF-8";
  std::size_t i = 0;
  while (i < e.size()) {
    auto c = static_cast<unsigned char>(e[i]);
    char32_t cp;
    std::size_t len;
    if (c < 0x80) cp = c, len = 1;
    else if (c < 0xE0) cp = c & 0x1F, len = 2;
    else if (c < 0xF0) cp = c & 0x0F, len = 3;
    else cp = c & 0x07, len = 4;
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(e[i + k]) & 0x3F);
    if (cp == '\\') return "the endpoint must not hold a backslash";
    if (is_space_or_control(cp)) return "the endpoint must not hold white space or control characters";
    i += len;
  }
  return std::nullopt;
}

}  // namespace status_relay

json BridgeAPI::get_status() {
  namespace sr = status_relay;
  auto window = scheduler::next_window();
  pipeline::BreakerState breaker{0, 0};
  try {
    breaker = pipeline::breaker_state();
  } catch (const std::exception&) {
    breaker = {0, 0};
  }
  json cfg = get_config();
  // One reading of the counter gives both figures, so they always agree.
  std::int64_t count = scheduler::count_today();

  std::string next = sr::NO_WINDOW_TODAY;
  if (window) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d:%02d", window->hour, window->minute);
    next = buf;
  }
  json provider = "custom";
  if (cfg.is_object() && cfg.contains("provider")) provider = cfg["provider"];

  json status = json::object();
  status["daily_count"] = count;
  status["daily_limit"] = scheduler::MAX_PER_DAY;
  status["remaining"] = static_cast<std::int64_t>(scheduler::MAX_PER_DAY) - count;
  status["next_window"] = next;
  status["breaker_failures"] = breaker.failures;
  status["breaker_paused"] = breaker.paused_until > clock::now_epoch();
  status["provider"] = provider;
  status["version"] = sr::STATUS_VERSION;
  return status;
}

json BridgeAPI::get_logs(std::int64_t count) {
  namespace sr = status_relay;
  auto path = app_dir() / sr::LOG_FILE;
  std::string text;
  try {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
      if (ec) throw std::filesystem::filesystem_error("cannot look up the log file", path, ec);
      return json::array();
    }
    text = files::utf8_replace_invalid(files::read_file(path));
  } catch (const std::exception& e) {
    return json::array({sr::error_object(e.what())});
  }
  return sr::tail_lines(sr::split_lines(text), count);
}

json BridgeAPI::call_api(const json& method, const json& endpoint, const json& body) {
  namespace sr = status_relay;
  if (!method.is_string()) return sr::error_object("method must be a text");
  if (!endpoint.is_string()) return sr::error_object("endpoint must be a text");
  // An empty value (null, an empty list, ...) is no body, like an empty text.
  const bool no_body = is_empty_value(body);
  if (!body.is_string() && !no_body) return sr::error_object("body must be a text (JSON to send, or empty)");
  auto m = sr::relay_method(method.get<std::string>());
  if (!m) return sr::error_object("method must be an HTTP method name of letters only");
  const std::string ep = endpoint.get<std::string>();
  if (auto why = sr::endpoint_refusal(ep)) return sr::error_object(*why);

  http::Request req;
  req.method = *m;
  // Read now, at every call; an empty setting counts as none, as for the pipeline.
  auto base = platform::env("TARVELO_API");
  if (!base || base->empty()) base = pipeline::DEFAULT_API_BASE;
  req.url = *base + ep;
  req.headers = {{"Content-Type", "application/json"}};
  if (!no_body) req.body = body.get<std::string>();
  req.connect_timeout = sr::RELAY_TIMEOUT;
  req.read_timeout = sr::RELAY_TIMEOUT;

  http::Response resp;
  try {
    resp = http::send(req);
  } catch (const http::NotDelivered& e) {
    return sr::error_object(e.what());
  } catch (const http::HttpStatus& e) {
    return sr::error_object(e.what());
  }
  // An answer that is not JSON (or not UTF-8) fails the route.
  return json_text::parse_strict(resp.body);
}

// ====================================================================
// Reading the job description off the screen
// ====================================================================
//
// One reading at a time: the desktop (pointer, keyboard focus, clipboard) is
// one resource, and two readings would interleave their keys and copies. A
// reading that starts while another runs is refused at once.

namespace {

inline constexpr std::size_t READ_JOB_MAX_CHARS = 5000;
inline constexpr const char* READ_JOB_EMPTY = "未读取到内容";
inline constexpr const char* READ_JOB_BUSY = "正在读取另一份职位描述，请等它完成后再试";

struct ReadJobState {
  std::mutex mu;
  bool running = false;
  jd_reader::Progress progress;
  double started = 0;
  double finished = 0;
  std::string outcome;  // "", "ok", "empty", "error"
};
ReadJobState& read_job_state() {
  static ReadJobState s;
  return s;
}

}  // namespace

json BridgeAPI::read_job() {
  ReadJobState& st = read_job_state();
  {
    std::lock_guard<std::mutex> lk(st.mu);
    if (st.running) return json{{"ok", false}, {"error", READ_JOB_BUSY}};
    st.running = true;
    st.progress = jd_reader::Progress{};
    st.progress.stage = "starting";
    st.progress.max_scrolls = jd_reader::DEFAULT_MAX_SCROLLS;
    st.started = clock::now_epoch();
    st.finished = 0;
    st.outcome.clear();
  }
  auto finish = [&st](const char* outcome) {
    std::lock_guard<std::mutex> lk(st.mu);
    st.running = false;
    st.finished = clock::now_epoch();
    st.outcome = outcome;
  };
  try {
    json cfg = get_config();
    std::optional<std::string> platform;
    if (cfg.is_object() && cfg.contains("platform") && cfg["platform"].is_string())
      platform = cfg["platform"].get<std::string>();
    else
      platform = std::string();
    std::string text = jd_reader::read_jd(jd_reader::DEFAULT_MAX_SCROLLS, platform,
                                          [&st](const jd_reader::Progress& p) {
                                            std::lock_guard<std::mutex> lk(st.mu);
                                            st.progress = p;
                                          });
    if (!jd_reader::has_content(text)) {
      finish("empty");
      return json{{"ok", false}, {"error", READ_JOB_EMPTY}};
    }
    json details;
    {
      std::lock_guard<std::mutex> lk(st.mu);
      details = {{"scrolls", st.progress.scrolls}, {"copies", st.progress.copies}, {"expanded", st.progress.expanded}};
    }
    finish("ok");
    const std::string cut = jd_reader::first_code_points(text, READ_JOB_MAX_CHARS);
    std::size_t chars = 0;
    for (unsigned char c : cut) chars += (c & 0xC0) != 0x80;
    details["chars"] = chars;
    _record_reading(cut, details);
    return json{{"ok", true}, {"text", cut}};
  } catch (const std::exception& e) {
    finish("error");
    return json{{"ok", false}, {"error", std::string(e.what())}};
  } catch (...) {
    finish("error");
    throw;
  }
}

json BridgeAPI::read_job_progress() {
  ReadJobState& st = read_job_state();
  std::lock_guard<std::mutex> lk(st.mu);
  json out = {{"running", st.running},
              {"stage", st.progress.stage},
              {"scrolls", st.progress.scrolls},
              {"max_scrolls", st.progress.max_scrolls},
              {"copies", st.progress.copies},
              {"expanded", st.progress.expanded}};
  if (st.started > 0) {
    double end = st.running ? clock::now_epoch() : st.finished;
    out["elapsed"] = std::max(0.0, end - st.started);
  }
  if (!st.running && !st.outcome.empty()) out["outcome"] = st.outcome;
  return out;
}

}  // namespace tarvelo::api
