// The send loop behind the bridge: start, stop, pause, resume, the approval
// of a drafted opener, and the state the page shows.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <stdexcept>

#include "core/desktop_owner.h"
#include "core/jd_reader.h"
#include "core/pipeline.h"
#include "core/scheduler.h"
#include "core/send_loop.h"
#include "core/site_profile.h"
#include "lib/app_dir.h"
#include "lib/files.h"
#include "lib/log.h"
#include "lib/truthy.h"
#include "platform/platform.h"
#include "tray/api.h"

namespace tarvelo::api {
namespace {

// The name under which this code holds the desktop. Acquire, release and the holder comparison
// must all use the same text, or a running loop would be reported as some other task.
constexpr const char* DESKTOP_USER = "send_loop";
constexpr const char* AUTO_ACK_KEY = "auto_send_acknowledged";

// Guards g_listener, which one thread may replace while a loop event on another is reading it.
std::mutex g_listener_mu;
std::function<void(const json&)> g_listener;

json failure(const std::string& message) { return json{{"ok", false}, {"error", message}}; }

// Gives the empty text for a missing or non-text setting instead of throwing, so a damaged
// configuration surfaces as whatever site_profile::load makes of that text.
std::string platform_setting(const json& cfg) {
  if (cfg.is_object() && cfg.contains("platform") && cfg["platform"].is_string()) return cfg["platform"].get<std::string>();
  return "";
}

// A whole number of the body, its default when absent.
int whole_number(const json& body, const char* key, int def, const char* label) {
  if (!body.contains(key) || body[key].is_null()) return def;
  const json& v = body[key];
  // Every range is checked before a conversion: a number beyond what the
  // target type holds is never converted (it would wrap, or be undefined).
  if (v.is_number_unsigned()) {
    // Unsigned values are tested first because is_number_integer is also true for them, and
    // reading one above INT64_MAX as a signed number would wrap past the range check.
    if (v.get<std::uint64_t>() > 1000000) throw std::invalid_argument(std::string(label) + "超出范围");
    return static_cast<int>(v.get<std::uint64_t>());
  }
  if (v.is_number_integer()) {
    const std::int64_t n = v.get<std::int64_t>();
    if (n < -1000000 || n > 1000000) throw std::invalid_argument(std::string(label) + "超出范围");
    return static_cast<int>(n);
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d) || d <= -1e6 || d >= 1e6) throw std::invalid_argument(std::string(label) + "超出范围");
    // A float passes only when it has no fraction: 12.0 gives 12, while 12.5 matches no later
    // branch and ends at the throw below.
    if (d == std::trunc(d)) return static_cast<int>(d);
  }
  if (v.is_string()) {
    const std::string& t = v.get_ref<const std::string&>();
    // Digits only, so a sign, a space or a decimal point is refused. With at most seven digits the
    // largest value is 9999999, which std::stoi can convert without overflowing an int.
    if (!t.empty() && t.size() <= 7 && t.find_first_not_of("0123456789") == std::string::npos) return std::stoi(t);
  }
  throw std::invalid_argument(std::string(label) + "应为整数");
}

// The counter is read once, so count and remaining agree with each other. When a read throws, the
// fields set before it stay and error is added: a failure in daily_quota leaves count without
// limit or remaining. The next window is filled in either way.
json today() {
  json t = json::object();
  try {
    std::int64_t count = scheduler::count_today();
    t["count"] = count;
    const std::int64_t quota = scheduler::daily_quota();
    t["limit"] = quota;
    t["remaining"] = quota - count;
  } catch (const std::exception& e) {
    t["error"] = e.what();
  }
  auto w = scheduler::next_window();
  if (w) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02d:%02d", w->hour, w->minute);
    t["next_window"] = buf;
  } else {
    t["next_window"] = "明天";
  }
  return t;
}

}  // namespace

void set_send_loop_listener(std::function<void(const json& status)> listener) {
  std::lock_guard lk(g_listener_mu);
  g_listener = std::move(listener);
}

// Builds the loop on first use and returns the same object afterwards. The mutex makes
// simultaneous first calls create just one. The resume callback captures this, so the BridgeAPI
// must still exist whenever the loop calls it.
send_loop::SendLoop& BridgeAPI::loop() {
  std::lock_guard lk(loop_mu_);
  if (!loop_) {
    send_loop::Deps d;
    d.resume = [this] { return resume_mgr.load(); };
    d.store = std::make_shared<send_loop::HistoryJobStore>(history);
    d.notify = [](const std::string& title, const std::string& message) {
      // A notification that cannot be shown is logged and dropped, so it does not throw into the
      // loop that asked for it.
      try {
        platform::tray_notify(title, message);
      } catch (const std::exception& e) {
        write_log_line(std::string("[SendLoop] 无法显示桌面通知：") + e.what());
      }
    };
    d.on_change = [](const send_loop::Status& s) {
      // This is where the desktop taken by send_loop_start is given back after a successful start.
      // Without it a finished run would keep the desktop and the next start would be refused.
      if (s.state == "stopped" || s.state == "finished") desktop_owner::release(DESKTOP_USER);
      // The listener is copied under the lock and called after it is released, so a slow listener
      // does not block set_send_loop_listener, and one that calls it does not deadlock.
      std::function<void(const json&)> l;
      {
        std::lock_guard lk(g_listener_mu);
        l = g_listener;
      }
      if (l) l(s.to_json());
    };
    loop_ = std::make_shared<send_loop::SendLoop>(std::move(d));
  }
  return *loop_;
}

json BridgeAPI::sites() {
  json list = json::array();
  for (const auto& e : site_profile::list_sites())
    list.push_back(json::object({{"site", e.site},
                                 {"name", e.name},
                                 {"user_file", e.user_file},
                                 {"replaces", e.replaces},
                                 {"error", e.error}}));
  return json::object({{"ok", true}, {"sites", list}, {"user_folder", files::path_to_utf8(state_dir() / site_profile::USER_SITES_DIR)}});
}

// Gathers the loop's own state, today's figures, the chosen site's profile and two settings into
// one answer for the page.
json BridgeAPI::send_loop_status() {
  json out = loop().status().to_json();
  out["ok"] = true;
  out["active"] = loop().active();
  out["today"] = today();
  const std::string site = platform_setting(get_config());
  json profile = json::object({{"site", site}});
  // A profile that cannot be loaded is reported inside the profile object, while the outer ok
  // stays true, so the page still gets the loop's state.
  try {
    site_profile::Profile p = site_profile::load(site);
    profile["ok"] = true;
    profile["name"] = p.name;
    profile["user_file"] = p.user_file;
    profile["file"] = p.file;
  } catch (const std::exception& e) {
    profile["ok"] = false;
    profile["error"] = e.what();
  }
  out["profile"] = profile;
  out["dry_run_setting"] = !is_empty_value(get_config().value("dry_run", json(false)));
  out["auto_acknowledged"] = !is_empty_value(get_config().value(AUTO_ACK_KEY, json(false)));
  return out;
}

// Everything that can refuse the start without the desktop is checked first, so those early
// returns have nothing to release. Exceptions from any step become an ok=false answer.
json BridgeAPI::send_loop_start(const json& body) {
  try {
    if (!body.is_object()) throw std::invalid_argument("请求内容应为 JSON 对象");
    json cfg = get_config();

    send_loop::Options o;
    std::string mode_text = "confirm";
    if (body.contains("mode") && !body["mode"].is_null()) {
      if (!body["mode"].is_string()) throw std::invalid_argument("mode 应为 dry、confirm 或 auto");
      mode_text = body["mode"].get<std::string>();
    }
    // An absent or null mode has become "confirm" by now, so leaving it out never selects
    // automatic sending.
    auto mode = send_loop::parse_mode(mode_text);
    if (!mode) throw std::invalid_argument("mode 应为 dry、confirm 或 auto");
    o.mode = *mode;
    o.max_jobs = whole_number(body, "max_jobs", o.max_jobs, "最多处理的职位数");
    o.min_score = whole_number(body, "min_score", o.min_score, "最低匹配分");

    // The dry_run setting forces the dry mode, whatever the page asked.
    const bool forced_dry = !is_empty_value(cfg.value("dry_run", json(false)));
    // Must come before the acknowledgement check: a forced dry run sends nothing, so it neither
    // asks for the acknowledgement nor stores it.
    if (forced_dry) o.mode = send_loop::Mode::dry;
    if (o.mode == send_loop::Mode::auto_send && is_empty_value(cfg.value(AUTO_ACK_KEY, json(false)))) {
      // Only the JSON value true counts; the text "true" or the number 1 does not. need_ack lets
      // the page tell this refusal from an ordinary failure.
      if (body.value("acknowledge_auto", json(false)) != json(true)) {
        json f = failure("自动发送会不经确认直接给招聘方发消息，请先阅读并确认风险提示");
        f["need_ack"] = true;
        return f;
      }
      // Stored as a setting, so later automatic starts skip the question.
      save_setting(AUTO_ACK_KEY, true);
    }

    site_profile::Profile profile = site_profile::load(platform_setting(cfg));
    if (!jd_reader::has_content(resume_mgr.load())) return failure("请先在“我的简历”中保存简历，AI 需要它来判断匹配度");
    // Nothing would be judged: not a single job is opened.
    if (!pipeline::is_chosen(pipeline::_load_provider_config())) return failure(pipeline::NO_SERVICE_ERROR);

    if (!desktop_owner::acquire(DESKTOP_USER)) {
      // A failed acquire has two meanings: this feature already holds the desktop, or another task
      // does, in which case busy_text supplies the start of the message.
      if (desktop_owner::holder() == std::optional<std::string>(DESKTOP_USER))
        return failure("自动投递已在运行");
      return failure(desktop_owner::busy_text() + "，请等它完成后再开始自动投递");
    }
    // Until start returns, this function is responsible for the desktop. If creating or starting
    // the loop throws, it is released here and the outer handler turns the exception into an
    // answer.
    try {
      loop().start(profile, o);
    } catch (...) {
      desktop_owner::release(DESKTOP_USER);
      throw;
    }
    json out = json{{"ok", true}, {"mode", send_loop::mode_name(o.mode)}};
    if (forced_dry) out["note"] = "设置中开启了“仅生成（dry_run）”，本次只生成开场白，不会发送";
    return out;
  } catch (const std::exception& e) {
    return failure(e.what());
  }
}

// Runs the site check within the request and holds the desktop just for that time, so it cannot
// overlap with a sending run. Unlike a start, it releases the desktop itself on success as well as
// on failure.
json BridgeAPI::send_loop_check(const json& body) {
  try {
    if (!body.is_object()) throw std::invalid_argument("请求内容应为 JSON 对象");
    const json allow = body.value("allow_chat", json(false));
    // Strictly a boolean: a text such as "false" is refused instead of being read as consent to
    // open a chat.
    if (!allow.is_boolean()) throw std::invalid_argument("allow_chat 应为 true 或 false");
    site_profile::Profile profile = site_profile::load(platform_setting(get_config()));
    if (!desktop_owner::acquire(DESKTOP_USER)) {
      if (desktop_owner::holder() == std::optional<std::string>(DESKTOP_USER))
        return failure("自动投递正在运行，请先停止再检查网站");
      return failure(desktop_owner::busy_text() + "，请等它完成后再检查网站");
    }
    site_check::Report rep;
    try {
      rep = loop().check_site(profile, allow.get<bool>());
    } catch (...) {
      desktop_owner::release(DESKTOP_USER);
      throw;
    }
    desktop_owner::release(DESKTOP_USER);
    return json{{"ok", true}, {"report", rep.to_json()}};
  } catch (const std::exception& e) {
    return failure(e.what());
  }
}

json BridgeAPI::send_loop_last_check() {
  // Before there is a report to show, the answer is still ok, with report set to null.
  auto rep = loop().last_check();
  return json{{"ok", true}, {"report", rep ? rep->to_json() : json(nullptr)}};
}

json BridgeAPI::send_loop_stop() {
  loop().stop();
  return json{{"ok", true}};
}

json BridgeAPI::send_loop_pause() {
  // Pausing without an active run is answered as a failure, while send_loop_stop answers ok
  // whether or not a run is active.
  if (!loop().active()) return failure("自动投递没有在运行");
  loop().pause();
  return json{{"ok", true}};
}

json BridgeAPI::send_loop_resume() {
  if (!loop().active()) return failure("自动投递没有在运行");
  loop().resume();
  return json{{"ok", true}};
}

json BridgeAPI::send_loop_approve(const json& body) {
  // Stays unset when opener is absent or null, which approves without an edit. An empty text is
  // still passed on as an edit, leaving the loop to accept or refuse it.
  std::optional<std::string> edited;
  if (body.is_object() && body.contains("opener") && !body["opener"].is_null()) {
    if (!body["opener"].is_string()) return failure("opener 应为文字");
    edited = body["opener"].get<std::string>();
  }
  // approve returns a reason when it refuses and nothing when it succeeds, so a value here means
  // failure; skip_pending follows the same convention.
  if (auto why = loop().approve(edited)) return failure(*why);
  return json{{"ok", true}};
}

json BridgeAPI::send_loop_skip() {
  if (auto why = loop().skip_pending()) return failure(*why);
  return json{{"ok", true}};
}

}  // namespace tarvelo::api
