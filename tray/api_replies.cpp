// The recruiters' replies behind the bridge: the list the page shows, the
// drafted answers and follow-ups, the user's approved sends (done on the reply
// desk's thread), and the desk's state and switch.
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/experiment.h"
#include "core/experiment_outcome.h"
#include "core/history_replies.h"
#include "core/reply_desk.h"
#include "core/reply_kind.h"
#include "lib/log.h"
#include "lib/text.h"
#include "platform/platform.h"
#include "tray/api.h"
#include "tray/reply_service.h"
#include "tray/tray_app.h"

namespace tarvelo::api {
namespace {

using tray_app::RequestError;

constexpr std::int64_t DEFAULT_PAGE = 20;
constexpr std::int64_t MAX_PAGE = 100;
// The longest answer the desk types (code points), as for an opener.
constexpr std::size_t MAX_ANSWER_CHARS = 500;

std::mutex g_listener_mu;
std::function<void(const json&)> g_listener;

json failure(const std::string& message) { return json{{"ok", false}, {"error", message}}; }

std::optional<std::string> param(const QueryParams& params, const char* name) {
  auto it = params.find(name);
  if (it == params.end()) return std::nullopt;
  return it->second;
}

std::int64_t whole_param(const QueryParams& params, const char* name, const char* label, std::int64_t fallback,
                         std::int64_t lo, std::int64_t hi) {
  auto v = param(params, name);
  if (!v || v->empty()) return fallback;
  const std::string bad = std::string(label) + "应为 " + std::to_string(lo) + " 到 " + std::to_string(hi) + " 之间的整数";
  std::int64_t n = 0;
  for (char c : *v) {
    if (c < '0' || c > '9' || n > hi) throw RequestError(400, bad);
    n = n * 10 + (c - '0');
  }
  if (n < lo || n > hi) throw RequestError(400, bad);
  return n;
}

void need_object(const json& body) {
  if (!body.is_object()) throw RequestError(400, std::string("请求内容必须是 JSON 对象，而不是 ") + body.type_name());
}

std::shared_ptr<history::Store> need_store(const std::shared_ptr<history::Store>& store) {
  if (!store || !store->available()) throw RequestError(503, "投递记录不可用" + (store ? "：" + store->problem() : ""));
  return store;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty()) out.push_back(line);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// A reply as the page shows it: its kind in plain words, the job, the opener
// that earned it and the conversation's last messages.
json reply_json(const history::ReplyEvent& r) {
  const std::string kind = reply_kind::of(r);
  json conversation = json::array();
  if (!r.opener.empty()) conversation.push_back({{"from", "me"}, {"text", r.opener}});
  for (const auto& line : lines_of(r.text)) conversation.push_back({{"from", "recruiter"}, {"text", line}});
  return json{{"id", r.id},
              {"at", r.at},
              {"site", r.site},
              {"recruiter", r.recruiter},
              {"company", r.company},
              {"title", r.title},
              {"text", r.text},
              {"newest", r.newest},
              {"card", r.card},
              {"intent", r.intent},
              {"confidence", r.confidence ? json(*r.confidence) : json(nullptr)},
              {"summary", r.summary},
              {"failure", r.failure},
              {"job_key", r.job_key},
              {"run_id", r.run_id},
              {"opener", r.opener},
              {"kind", kind},
              {"kind_text", reply_kind::label(kind)},
              {"conversation", conversation}};
}

void notify(const std::string& title, const std::string& text) {
  try {
    platform::tray_notify(title, text);
  } catch (const std::exception& e) {
    write_log_line(std::string("[ReplyDesk] 无法显示桌面通知：") + e.what());
  }
}

}  // namespace

void set_reply_desk_listener(std::function<void(const json& state)> listener) {
  std::lock_guard lk(g_listener_mu);
  g_listener = std::move(listener);
}

reply_service::ReplyService& BridgeAPI::reply_desk() {
  std::lock_guard lk(desk_mu_);
  if (!desk_) {
    reply_service::Deps d;
    auto store = history;
    d.round = [store](const site_profile::Profile& profile, const platform::FocusedWindow& window) {
      reply_desk::Deps rd;
      rd.store = store;
      rd.bring_to_front = [window](const site_profile::Profile&) { return reply_service::bring_to_front(window); };
      return reply_desk::ReplyDesk(std::move(rd)).run_round(profile);
    };
    d.act = [](const site_profile::Profile&, const platform::FocusedWindow&, const reply_service::Request&) {
      return json{{"outcome", "refused"}, {"reason", "这个版本还不能在网站上发送回复"}};
    };
    d.count_new = [store]() -> std::int64_t {
      if (!store || !store->available()) return 0;
      return static_cast<std::int64_t>(history::replies(*store, 1000).size());
    };
    d.after_round = [store](const reply_desk::Round& r) {
      // Each reply told to the experiments as the outcome of the opener that earned it.
      if (store && !r.recorded.empty()) {
        experiment::ExperimentManager experiments;
        for (const auto& e : r.recorded) experiment::reply_outcome(experiments, *store, e);
      }
      const std::string balloon = reply_service::round_balloon(r);
      if (!balloon.empty()) notify("Tarvelo：招聘者回复了", balloon + " 打开 Tarvelo 的“回复”查看。");
    };
    d.notify = notify;
    d.on_change = [](const json& state) {
      std::function<void(const json&)> l;
      {
        std::lock_guard lk(g_listener_mu);
        l = g_listener;
      }
      if (l) l(state);
    };
    desk_ = std::make_shared<reply_service::ReplyService>(std::move(d));
    desk_->start();
  }
  return *desk_;
}

json BridgeAPI::replies_list(const QueryParams& params) {
  const std::string status = param(params, "status").value_or("new");
  if (status != "new" && status != "answered" && status != "ignored")
    throw RequestError(400, "status 应为 new（新回复）、answered（已回复）或 ignored（已忽略）");
  const std::int64_t offset = whole_param(params, "offset", "offset", 0, 0, 1000000);
  const std::int64_t limit = whole_param(params, "limit", "limit", DEFAULT_PAGE, 1, MAX_PAGE);
  auto store = need_store(history);
  json items = json::array();
  std::int64_t total = 0;
  if (status == "new") {
    const auto all = history::replies(*store, offset + limit + 1000000);
    total = static_cast<std::int64_t>(all.size());
    for (std::int64_t i = offset; i < total && i < offset + limit; ++i) items.push_back(reply_json(all[i]));
  }
  return json{{"ok", true}, {"status", status}, {"offset", offset}, {"limit", limit}, {"total", total}, {"items", items}};
}

json BridgeAPI::reply_desk_state() {
  json s = reply_desk().state();
  try {
    const site_profile::Profile p = site_profile::load(reply_service::site_of(get_config()));
    s["profile"] = json{{"ok", true}, {"site", p.site}, {"name", p.name}, {"messages", p.messages != nullptr}};
  } catch (const std::exception& e) {
    s["profile"] = json{{"ok", false}, {"error", e.what()}};
  }
  return s;
}

json BridgeAPI::reply_desk_control(const json& body) {
  need_object(body);
  auto& desk = reply_desk();
  auto whole = [&](const char* key, const char* label) -> std::optional<int> {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) return std::nullopt;
    if (it->is_number()) {
      const double d = it->get<double>();
      if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e6) return static_cast<int>(d);
    }
    throw RequestError(400, std::string(label) + "应为整数");
  };
  const auto interval = whole("interval_minutes", "检查间隔");
  const auto days = whole("follow_up_days", "跟进天数");
  std::string action;
  if (auto it = body.find("action"); it != body.end() && !it->is_null()) {
    if (!it->is_string()) throw RequestError(400, "action 应为 on（开启）、off（关闭）或 run（立即检查）");
    action = it->get<std::string>();
    if (action != "on" && action != "off" && action != "run")
      throw RequestError(400, "action 应为 on（开启）、off（关闭）或 run（立即检查）");
  }
  if (!interval && !days && action.empty())
    throw RequestError(400, "请求里没有要做的事：action、interval_minutes 或 follow_up_days");
  // Both bounds checked before either is stored.
  using namespace reply_service;
  if (interval && (*interval < MIN_INTERVAL_MINUTES || *interval > MAX_INTERVAL_MINUTES))
    throw RequestError(400, "检查间隔应在 " + std::to_string(MIN_INTERVAL_MINUTES) + " 到 " +
                                std::to_string(MAX_INTERVAL_MINUTES) + " 分钟之间");
  if (days && (*days < MIN_FOLLOW_UP_DAYS || *days > MAX_FOLLOW_UP_DAYS))
    throw RequestError(400, "跟进天数应在 " + std::to_string(MIN_FOLLOW_UP_DAYS) + " 到 " +
                                std::to_string(MAX_FOLLOW_UP_DAYS) + " 天之间");
  if (interval)
    if (auto why = desk.set_interval(*interval)) throw RequestError(400, *why);
  if (days)
    if (auto why = desk.set_follow_up_days(*days)) throw RequestError(400, *why);
  if (action == "on" || action == "run") {
    // A site without a message part cannot be read: said before anything runs.
    try {
      const site_profile::Profile p = site_profile::load(reply_service::site_of(get_config()));
      if (!p.messages) return failure(p.name + "的站点配置里还没有消息页的设置，无法查看回复");
    } catch (const std::exception& e) {
      return failure(e.what());
    }
  }
  if (action == "on")
    if (auto why = desk.switch_on()) return failure(*why);
  if (action == "off") desk.switch_off();
  if (action == "run")
    if (auto why = desk.run_now()) return failure(*why);
  json s = reply_desk_state();
  s["ok"] = true;
  return s;
}

}  // namespace tarvelo::api
