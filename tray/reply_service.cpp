#include "tray/reply_service.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>

#include "core/config_store.h"
#include "core/desktop_owner.h"
#include "core/jd_reader.h"
#include "core/reply_kind.h"
#include "lib/clock.h"
#include "lib/log.h"

namespace tarvelo::reply_service {
namespace {

void log_line(const std::string& msg) { write_log_line("[ReplyDesk] " + msg); }

// What the window is called when the one with the focus is refused.
const jd_reader::TargetWords WINDOW_WORDS{"招聘网站的窗口", "消息列表"};

std::optional<int> whole_in(const json& v, int lo, int hi) {
  if (!v.is_number()) return std::nullopt;
  const double d = v.get<double>();
  if (!std::isfinite(d) || d != std::trunc(d) || d < lo || d > hi) return std::nullopt;
  return static_cast<int>(d);
}

bool outcome_may_have_sent(const std::string& outcome) { return outcome == "sent" || outcome == "unknown"; }

bool same_target(const Request& a, const Request& b) {
  if (a.kind != b.kind) return false;
  return a.kind == FOLLOW_UP ? a.job_key == b.job_key : a.reply_id == b.reply_id;
}

json round_json(const reply_desk::Round& r, double at) {
  json j = r.to_json();
  j["at"] = at;
  j["recorded_count"] = r.recorded.size();
  return j;
}

}  // namespace

Settings read_settings(const json& cfg) {
  Settings s;
  if (!cfg.is_object()) return s;
  if (auto it = cfg.find(KEY_ON); it != cfg.end() && it->is_boolean()) s.on = it->get<bool>();
  if (auto it = cfg.find(KEY_INTERVAL); it != cfg.end())
    s.interval_minutes = whole_in(*it, MIN_INTERVAL_MINUTES, MAX_INTERVAL_MINUTES).value_or(DEFAULT_INTERVAL_MINUTES);
  if (auto it = cfg.find(KEY_FOLLOW_UP_DAYS); it != cfg.end())
    s.follow_up_days = whole_in(*it, MIN_FOLLOW_UP_DAYS, MAX_FOLLOW_UP_DAYS).value_or(DEFAULT_FOLLOW_UP_DAYS);
  if (auto it = cfg.find(KEY_SITE); it != cfg.end() && it->is_string()) s.site = it->get<std::string>();
  return s;
}

std::string site_of(const json& cfg) {
  const Settings s = read_settings(cfg);
  if (!s.site.empty()) return s.site;
  if (cfg.is_object() && cfg.contains("platform") && cfg["platform"].is_string()) return cfg["platform"].get<std::string>();
  return "";
}

std::string round_balloon(const reply_desk::Round& r) {
  if (r.recorded.empty()) return "";
  const auto& first = r.recorded.front();
  std::string who = first.company.empty() ? first.recruiter : first.company;
  if (who.empty()) who = "一位招聘者";
  std::string text = std::to_string(r.recorded.size()) + " 位招聘者回复了你：" + who + reply_kind::phrase(reply_kind::of(first));
  if (r.recorded.size() > 1) text += "…";
  return text;
}

ReplyService::ReplyService(Deps deps) : deps_(std::move(deps)) {
  if (!deps_.now) deps_.now = [] { return clock::now_epoch(); };
  if (!deps_.config) deps_.config = [] { return config_store::get_config(); };
  if (!deps_.save)
    deps_.save = [](const json& changes) {
      config_store::update([&](json& cfg, std::set<std::string>& changed) {
        for (auto& [k, v] : changes.items()) {
          cfg[k] = v;
          changed.insert(k);
        }
      });
    };
  if (!deps_.load_profile) deps_.load_profile = [](const std::string& site) { return site_profile::load(site); };
  if (!deps_.pick_window) deps_.pick_window = [] { return jd_reader::target_window(WINDOW_WORDS); };
  if (!deps_.count_new) deps_.count_new = [] { return std::int64_t{0}; };
  schedule_ = reply_desk::Schedule(DEFAULT_INTERVAL_MINUTES * 60.0);
}

ReplyService::~ReplyService() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ReplyService::start() {
  std::unique_lock lk(mu_);
  if (started_) return;
  started_ = true;
  try {
    settings_ = read_settings(deps_.config());
  } catch (const std::exception& e) {
    log_line(std::string("读不到回复设置，按默认：") + e.what());
  }
  schedule_ = reply_desk::Schedule(settings_.interval_minutes * 60.0);
  // Switched on before a restart: on again, but the window is not known, so
  // nothing runs until the user points at it.
  if (settings_.on) schedule_.switch_on(deps_.now());
  thread_ = std::thread([this] { loop(); });
}

Settings ReplyService::settings() {
  std::lock_guard lk(mu_);
  return settings_;
}

void ReplyService::persist(const json& changes) {
  try {
    deps_.save(changes);
  } catch (const std::exception& e) {
    log_line(std::string("回复设置没能保存：") + e.what());
  }
}

std::optional<std::string> ReplyService::take_window_locked() {
  try {
    window_ = deps_.pick_window();
    return std::nullopt;
  } catch (const platform::Error& e) {
    return std::string("没有找到招聘网站的窗口：读不到桌面上的窗口（") + e.what() + "）";
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

std::optional<std::string> ReplyService::switch_on() {
  std::unique_lock lk(mu_);
  if (auto why = take_window_locked()) return why;
  settings_.on = true;
  schedule_.switch_on(deps_.now());
  lk.unlock();
  persist(json{{KEY_ON, true}});
  lk.lock();
  log_line("已开启查看回复，窗口：" + window_->title);
  changed(lk);
  return std::nullopt;
}

void ReplyService::switch_off() {
  std::unique_lock lk(mu_);
  settings_.on = false;
  schedule_.switch_off();
  lk.unlock();
  persist(json{{KEY_ON, false}});
  lk.lock();
  changed(lk);
}

std::optional<std::string> ReplyService::set_interval(int minutes) {
  if (minutes < MIN_INTERVAL_MINUTES || minutes > MAX_INTERVAL_MINUTES)
    return "检查间隔应在 " + std::to_string(MIN_INTERVAL_MINUTES) + " 到 " + std::to_string(MAX_INTERVAL_MINUTES) +
           " 分钟之间";
  std::unique_lock lk(mu_);
  settings_.interval_minutes = minutes;
  // The schedule anew with the new interval; a round already due sooner
  // stays due then.
  reply_desk::Schedule fresh(minutes * 60.0);
  if (schedule_.on()) fresh.switch_on(std::min(schedule_.next_due(), deps_.now() + minutes * 60.0));
  else if (!schedule_.off_reason().empty()) fresh.switch_off(schedule_.off_reason());
  schedule_ = fresh;
  lk.unlock();
  persist(json{{KEY_INTERVAL, minutes}});
  lk.lock();
  changed(lk);
  return std::nullopt;
}

std::optional<std::string> ReplyService::set_follow_up_days(int days) {
  if (days < MIN_FOLLOW_UP_DAYS || days > MAX_FOLLOW_UP_DAYS)
    return "跟进天数应在 " + std::to_string(MIN_FOLLOW_UP_DAYS) + " 到 " + std::to_string(MAX_FOLLOW_UP_DAYS) + " 天之间";
  std::unique_lock lk(mu_);
  settings_.follow_up_days = days;
  lk.unlock();
  persist(json{{KEY_FOLLOW_UP_DAYS, days}});
  lk.lock();
  changed(lk);
  return std::nullopt;
}

std::optional<std::string> ReplyService::run_now() {
  std::unique_lock lk(mu_);
  if (running_ || once_) return "正在查看回复，请等这一轮结束";
  if (request_ && (request_->state == "queued" || request_->state == "running")) return "正在发送，请等它完成";
  if (desktop_owner::holder()) return desktop_owner::busy_text() + "，请等它完成后再检查";
  if (!window_)
    if (auto why = take_window_locked()) return why;
  if (schedule_.on())
    schedule_.switch_on(deps_.now());  // due at once
  else
    once_ = true;
  changed(lk);
  cv_.notify_all();
  return std::nullopt;
}

std::optional<std::string> ReplyService::ask(const Request& request) {
  std::unique_lock lk(mu_);
  if (request_ && (request_->state == "queued" || request_->state == "running"))
    return "上一条还在发送，请等它完成";
  for (const auto& d : done_)
    if (same_target(d, request))
      return request.kind == FOLLOW_UP ? "这个职位已经跟进过一次，不会再发" :
             request.kind == ACCEPT_RESUME ? "这份简历请求已经同意过了" : "这条回复已经回过了，不会再发一次";
  if (!window_)
    if (auto why = take_window_locked()) return why;
  RequestState s;
  s.request = request;
  s.at = deps_.now();
  request_ = s;
  changed(lk);
  cv_.notify_all();
  return std::nullopt;
}

void ReplyService::refresh() {
  std::unique_lock lk(mu_);
  changed(lk);
}

void ReplyService::wake() {
  std::lock_guard lk(mu_);
  cv_.notify_all();
}

bool ReplyService::wait_for(const std::function<bool(const json&)>& pred, double seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::unique_lock lk(mu_);
  while (!pred(state_locked())) {
    if (seen_.wait_until(lk, until) == std::cv_status::timeout) return pred(state_locked());
  }
  return true;
}

json ReplyService::state() {
  json s;
  {
    std::lock_guard lk(mu_);
    s = state_locked();
  }
  try {
    s["new_replies"] = deps_.count_new();
  } catch (const std::exception&) {
    s["new_replies"] = 0;
  }
  return s;
}

json ReplyService::state_locked() {
  json s = json::object();
  s["ok"] = true;
  s["on"] = schedule_.on();
  s["interval_minutes"] = settings_.interval_minutes;
  s["follow_up_days"] = settings_.follow_up_days;
  s["interval_bounds"] = json::array({MIN_INTERVAL_MINUTES, MAX_INTERVAL_MINUTES});
  s["follow_up_bounds"] = json::array({MIN_FOLLOW_UP_DAYS, MAX_FOLLOW_UP_DAYS});
  s["site"] = settings_.site;
  s["window"] = window_ ? json{{"title", window_->title}} : json(nullptr);
  s["next_round"] = schedule_.on() && window_ ? json(schedule_.next_due()) : json(nullptr);
  s["running"] = running_ || once_;
  s["off_reason"] = schedule_.off_reason();
  s["last_round"] = last_round_ ? round_json(*last_round_, last_round_at_) : json(nullptr);
  if (request_) {
    const auto& q = *request_;
    s["request"] = json{{"kind", q.request.kind}, {"reply_id", q.request.reply_id}, {"job_key", q.request.job_key},
                        {"state", q.state},       {"reason", q.reason},             {"at", q.at},
                        {"ended", q.ended}};
  } else {
    s["request"] = nullptr;
  }
  s["version"] = version_;
  return s;
}

void ReplyService::changed(std::unique_lock<std::mutex>& lk) {
  ++version_;
  seen_.notify_all();
  cv_.notify_all();  // the thread looks at the schedule again
  if (!deps_.on_change) return;
  json s = state_locked();
  lk.unlock();
  try {
    s["new_replies"] = deps_.count_new();
  } catch (const std::exception&) {
    s["new_replies"] = 0;
  }
  deps_.on_change(s);
  lk.lock();
}

void ReplyService::loop() {
  std::unique_lock lk(mu_);
  while (!stopping_) {
    if (request_ && request_->state == "queued") {
      do_request(lk);
      continue;
    }
    const double now = deps_.now();
    if (once_) {
      do_round(lk, false);
      continue;
    }
    if (schedule_.on() && window_ && now >= schedule_.next_due() && !desktop_owner::holder()) {
      do_round(lk, true);
      continue;
    }
    // Asleep until the next round is due (or the next tick, for a desktop
    // that was busy), or until something is asked of the desk.
    double wait = TICK;
    if (schedule_.on() && window_) wait = std::clamp(schedule_.next_due() - now, 0.0, TICK);
    if (wait <= 0) wait = TICK;  // due, but the desktop is busy
    cv_.wait_for(lk, std::chrono::duration<double>(wait));
  }
}

void ReplyService::do_round(std::unique_lock<std::mutex>& lk, bool scheduled) {
  running_ = true;
  const platform::FocusedWindow window = *window_;
  const std::string site = settings_.site;
  changed(lk);
  auto run = [&]() -> reply_desk::Round {
    lk.unlock();
    reply_desk::Round r;
    try {
      const json cfg = deps_.config();
      r = deps_.round(deps_.load_profile(site.empty() ? site_of(cfg) : site), window);
    } catch (const std::exception& e) {
      r.outcome = "stopped";
      r.reason = e.what();
    }
    // A scheduled round that stopped switches the desk off: saved before the
    // schedule (and so the state) says off, so the page never shows an "off"
    // that the next start would not keep.
    if (scheduled && r.outcome == "stopped") persist(json{{KEY_ON, false}});
    lk.lock();
    return r;
  };
  std::optional<reply_desk::Round> r;
  if (scheduled) {
    r = schedule_.tick(deps_.now(), run);
  } else {
    r = run();
    once_ = false;
  }
  running_ = false;
  if (!r) {
    changed(lk);
    return;
  }
  if (r->outcome == "busy") r->reason = desktop_owner::busy_text() + "，这次没有查看，稍后再看";
  const bool stopped = r->outcome == "stopped";
  last_round_ = *r;
  last_round_at_ = deps_.now();
  if (stopped) {
    // The window may be gone, or not the site's: pointed at anew next time.
    window_.reset();
    if (scheduled) settings_.on = false;
  }
  changed(lk);
  lk.unlock();
  if (stopped && deps_.notify) deps_.notify("Tarvelo 已停止查看回复", r->reason + "。处理好后在 Tarvelo 的“回复”里重新开启。");
  if (deps_.after_round) {
    try {
      deps_.after_round(*r);
    } catch (const std::exception& e) {
      log_line(std::string("一轮之后的处理出错：") + e.what());
    }
  }
  lk.lock();
  changed(lk);
}

void ReplyService::do_request(std::unique_lock<std::mutex>& lk) {
  request_->state = "running";
  const Request q = request_->request;
  const std::optional<platform::FocusedWindow> window = window_;
  const std::string site = settings_.site;
  changed(lk);
  lk.unlock();
  std::string outcome = "failed", reason;
  if (!window) {
    reason = "不知道招聘网站的窗口";
  } else {
    try {
      const json cfg = deps_.config();
      const json a = deps_.act(deps_.load_profile(site.empty() ? site_of(cfg) : site), *window, q);
      outcome = a.value("outcome", std::string("failed"));
      reason = a.value("reason", std::string());
    } catch (const std::exception& e) {
      reason = e.what();
    }
  }
  lk.lock();
  request_->state = outcome;
  request_->reason = reason;
  request_->ended = deps_.now();
  if (outcome_may_have_sent(outcome)) done_.push_back(q);
  if (outcome == "stopped") window_.reset();
  log_line("发送（" + q.kind + "）：" + outcome + (reason.empty() ? "" : "（" + reason + "）"));
  changed(lk);
}

}  // namespace tarvelo::reply_service
