// Status, logs and the backend relay, behind the bridge's routes.
#include "tray/api.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/config_store.h"
#include "core/failure_text.h"
#include "core/pipeline.h"
#include "core/scheduler.h"
#include "lib/clock.h"
#include "lib/files.h"
#include "lib/http_client.h"
#include "lib/lines.h"
#include "lib/log.h"
#include "lib/text.h"
#include "lib/truthy.h"
#include "lib/utf8.h"
#include "platform/platform.h"
#include "tray/tray_app.h"

namespace tarvelo::api {

namespace status_relay {

// The status record's own fixed text; it does not follow the program's
// version, which the tray and the start-up line show.
inline constexpr const char* STATUS_VERSION = "2.2.0";
inline constexpr const char* NO_WINDOW_TODAY = "明天";
inline constexpr const char* LOG_FILE = "tarvelo.log";
// Each step of a relayed exchange (connect, send, each wait for data).
inline constexpr double RELAY_TIMEOUT = 15;

json error_object(const std::string& msg) { return json{{"error", msg}}; }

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
  for (char ch : m)
    if (!((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z'))) return std::nullopt;
  return text::upper(m);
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
  if (!utf8::is_valid(e)) return "the endpoint is not valid UTF-8";
  for (char32_t cp : utf8::code_points(e)) {
    if (cp == '\\') return "the endpoint must not hold a backslash";
    if (is_space_or_control(cp)) return "the endpoint must not hold white space or control characters";
  }
  return std::nullopt;
}

}  // namespace status_relay

namespace {

std::string clock_text(int minute_of_day) {
  const int m = ((minute_of_day % 1440) + 1440) % 1440;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d", m / 60, m % 60);
  return buf;
}

// The scheduler's own sending windows, as the page shows them: each nominal
// start with the span its drawn start and its end can fall in, and which one
// is next.
json send_windows(const std::optional<scheduler::HourMinute>& next) {
  const int offset = scheduler::START_OFFSET_MINUTES;
  const int length = static_cast<int>(scheduler::WINDOW_LENGTH_SECONDS / 60);
  json windows = json::array();
  for (const auto& w : scheduler::WINDOWS) {
    const int start = w.hour * 60 + w.minute;
    windows.push_back(json::object({{"start", clock_text(start)},
                                    {"earliest", clock_text(start - offset)},
                                    {"latest", clock_text(start + offset)},
                                    {"latest_end", clock_text(start + offset + length)},
                                    {"next", next.has_value() && *next == w}}));
  }
  return json::object({{"windows", windows}, {"offset_minutes", offset}, {"length_minutes", length}});
}

}  // namespace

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
  json provider = config_store::NO_PROVIDER;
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
  // Beyond the record: what the page shows besides.
  status["app_version"] = tray_app::VERSION;
  status["breaker_paused_until"] = breaker.paused_until;
  // The send loop's quota: the lower of the user's limit and the program's.
  const json setting = cfg.is_object() && cfg.contains("daily_limit") ? cfg["daily_limit"] : json();
  const std::int64_t quota = scheduler::quota_for(setting);
  status["daily_quota"] = quota;
  status["quota_remaining"] = quota - count;
  status["daily_limit_setting"] = setting.is_number() ? setting : json();
  // Where the AI steps go: "none" (no service chosen), "direct" or
  // "backend", the address a step is posted to, and what would stop it.
  const pipeline::Road road = pipeline::road_of(pipeline::_load_provider_config());
  status["road"] = road.road;
  status["road_url"] = road.url;
  if (!road.problem.empty()) status["road_problem"] = road.problem;
  const pipeline::BackendBase base = pipeline::backend_base();
  json backend = json::object({{"url", base.url}, {"source", base.source}});
  if (!base.problem.empty()) backend["problem"] = base.problem;
  status["backend"] = backend;
  // Which run of the program answers: a page left open across a restart
  // sees it change, and reads the settings (and any damaged file) afresh.
  static const std::string instance = [] {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6f", clock::now_epoch());
    return std::string(buf);
  }();
  status["instance"] = instance;
  // The sending windows themselves, which the settings do not change.
  status["send_windows"] = send_windows(window);
  return status;
}

json BridgeAPI::get_logs(std::int64_t count) {
  namespace sr = status_relay;
  namespace fs = std::filesystem;
  // The log is the previous, full file followed by the current one.
  const fs::path current = state_dir() / sr::LOG_FILE;
  const fs::path previous = files::path_from_utf8(rotated_log_path(files::path_to_utf8(current)));
  try {
    auto present = [](const fs::path& p) {
      std::error_code ec;
      const bool there = fs::exists(p, ec);
      if (ec) throw fs::filesystem_error("cannot look up the log file", p, ec);
      return there;
    };
    const bool has_current = present(current), has_previous = present(previous);
    if (!has_current && !has_previous) return json::array();
    auto size_of = [](const fs::path& p) {
      std::error_code ec;
      const auto n = fs::file_size(p, ec);
      if (ec) throw fs::filesystem_error("cannot read the log file", p, ec);
      return n;
    };
    if (count > 0) {
      // From the end backwards, only as far as the lines asked for.
      auto tail = [&](const fs::path& p, std::uint64_t n) {
        return lines::last(size_of(p), n, [&p](std::uint64_t offset, std::size_t size) {
          return platform::read_file_range(p, offset, size);
        });
      };
      const auto want = static_cast<std::uint64_t>(count);
      std::vector<std::string> got;
      if (has_current) got = tail(current, want);
      if (got.size() < want && has_previous) {
        std::vector<std::string> earlier = tail(previous, want - got.size());
        got.insert(got.begin(), earlier.begin(), earlier.end());
      }
      json out = json::array();
      for (auto& l : got) out.push_back(std::move(l));
      return out;
    }
    // All lines, or all after the first k: the whole log is the answer.
    std::vector<std::string> all;
    if (has_previous) all = lines::split(files::read_file(previous));
    if (has_current) {
      std::vector<std::string> now = lines::split(files::read_file(current));
      all.insert(all.end(), std::make_move_iterator(now.begin()), std::make_move_iterator(now.end()));
    }
    return sr::tail_lines(all, count);
  } catch (const std::exception& e) {
    return json::array({sr::error_object(e.what())});
  }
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
  // TARVELO_API read now, at every call (an empty one counts as none, as for
  // the pipeline), else the saved backend address, else the built-in one.
  const pipeline::BackendBase base = pipeline::backend_base_with(platform::env("TARVELO_API"));
  if (!base.problem.empty()) return sr::error_object(base.problem);
  req.url = base.url + ep;
  req.headers = {{"Content-Type", "application/json"}};
  if (!no_body) req.body = body.get<std::string>();
  req.connect_timeout = sr::RELAY_TIMEOUT;
  req.read_timeout = sr::RELAY_TIMEOUT;

  http::Response resp;
  try {
    resp = http::send(req);
  } catch (const http::NotDelivered& e) {
    return failure_text::error_object(
        failure_text::of_http(e, failure_text::Peer::backend, "Tarvelo 后端", req.url, sr::RELAY_TIMEOUT));
  } catch (const http::HttpStatus& e) {
    return failure_text::error_object(
        failure_text::of_http(e, failure_text::Peer::backend, "Tarvelo 后端", req.url, sr::RELAY_TIMEOUT));
  }
  // An answer that is not JSON (or not UTF-8) fails the route.
  try {
    return json_text::parse_strict(resp.body);
  } catch (const std::exception& e) {
    throw std::runtime_error("Tarvelo 后端的回答不是 JSON（" + std::string(e.what()) + "）");
  }
}

}  // namespace tarvelo::api
