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
#include "core/draft_reply.h"
#include "core/history_answers.h"
#include "core/history_replies.h"
#include "core/reply_desk.h"
#include "core/reply_kind.h"
#include "lib/clock.h"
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

// A reply's id of the body: a positive whole number.
std::int64_t reply_id(const json& body) {
  need_object(body);
  auto it = body.find("id");
  if (it == body.end()) throw RequestError(400, "请求缺少字段“id”（哪一条回复）");
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > 0 && it->get<std::uint64_t>() < (1ull << 53))
    return static_cast<std::int64_t>(it->get<std::uint64_t>());
  if (it->is_number_integer() && it->get<std::int64_t>() > 0) return it->get<std::int64_t>();
  if (it->is_number_float()) {
    const double d = it->get<double>();
    if (std::isfinite(d) && d == std::trunc(d) && d > 0 && d < 9e15) return static_cast<std::int64_t>(d);
  }
  throw RequestError(400, "id 应为一条回复的编号（正整数）");
}

// The text of an answer or a follow-up, checked as an opener is: one line,
// not empty, at most MAX_ANSWER_CHARS.
std::string answer_text(const json& body) {
  auto it = body.find("text");
  if (it == body.end()) throw RequestError(400, "请求缺少字段“text”（要发送的文字）");
  if (!it->is_string()) throw RequestError(400, std::string("text 应为文字，而不是 ") + it->type_name());
  const std::string t = text::trim(it->get<std::string>(), " \t");
  if (t.empty()) throw RequestError(400, "要发送的文字不能为空");
  if (t.find_first_of("\r\n\t") != std::string::npos || t.find("\u2028") != std::string::npos ||
      t.find("\u2029") != std::string::npos || t.find("\u0085") != std::string::npos)
    throw RequestError(400, "回复只能有一行：聊天框里的换行会把它分成几条发出去，请删掉换行");
  std::size_t chars = 0;
  for (unsigned char c : t)
    if ((c & 0xC0) != 0x80) ++chars;
  if (chars > MAX_ANSWER_CHARS)
    throw RequestError(400, "回复太长（最多 " + std::to_string(MAX_ANSWER_CHARS) + " 个字，现在 " + std::to_string(chars) + " 个）");
  return t;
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


// The job of a reply or a follow-up as the draft takes it.
json job_of(history::Store& store, const std::string& job_key, const std::string& title, const std::string& company) {
  json job = json{{"title", title}, {"company", company}};
  if (job_key.empty()) return job;
  if (auto j = store.find_job(job_key)) {
    if (!j->title.empty()) job["title"] = j->title;
    if (!j->company.empty()) job["company"] = j->company;
    if (!j->salary.empty()) job["salary"] = j->salary;
    if (!j->description.empty()) job["description"] = j->description;
  }
  return job;
}

json conversation_of(const history::ReplyEvent& r) {
  json c = json::array();
  if (!r.opener.empty()) c.push_back({{"from", "me"}, {"text", r.opener}});
  for (const auto& line : lines_of(r.text)) c.push_back({{"from", "recruiter"}, {"text", line}});
  return c;
}

// {id} or {job_key}, one of the two.
struct Target {
  std::int64_t id = 0;
  std::string job_key;
};
Target target_of(const json& body) {
  need_object(body);
  const bool by_id = body.contains("id"), by_job = body.contains("job_key");
  if (by_id == by_job) throw RequestError(400, "请给出一条回复（id）或一个要跟进的职位（job_key），二者选一");
  Target t;
  if (by_id) {
    t.id = reply_id(body);
    return t;
  }
  if (!body["job_key"].is_string() || body["job_key"].get<std::string>().empty())
    throw RequestError(400, "job_key 应为投递记录里一个职位的 key（文本）");
  t.job_key = body["job_key"].get<std::string>();
  return t;
}

history::ReplyEvent reply_or_404(history::Store& store, std::int64_t id) {
  auto r = history::find_reply(store, id);
  if (!r) throw RequestError(404, "没有这条回复（可能已被删除）");
  return *r;
}

history::FollowUp follow_up_or_404(history::Store& store, const std::string& key) {
  auto f = history::find_follow_up(store, key);
  if (!f) throw RequestError(404, "投递记录里没有给这个职位打过招呼，无法跟进");
  return *f;
}

// A reply as the page shows it: its kind in plain words, the job, the opener
// that earned it and the conversation's last messages.
json reply_json(const history::ReplyEvent& r) {
  const std::string kind = reply_kind::of(r);
  json j = history::to_json(r);
  j["kind"] = kind;
  j["kind_text"] = reply_kind::label(kind);
  j["conversation"] = conversation_of(r);
  return j;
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
    // The site's window is the one the user pointed at; every key and click
    // of a round or an action goes to it.
    // What the list's unread zones showed, kept from one round to the next.
    auto zone_reads = std::make_shared<reply_desk::ZoneReads>();
    auto desk_over = [store, zone_reads](const platform::FocusedWindow& window) {
      reply_desk::Deps rd;
      rd.store = store;
      rd.window = window;
      rd.zone_reads = zone_reads;
      return reply_desk::ReplyDesk(std::move(rd));
    };
    d.round = [desk_over](const site_profile::Profile& profile, const platform::FocusedWindow& window) {
      return desk_over(window).run_round(profile);
    };
    d.act = [desk_over](const site_profile::Profile& profile, const platform::FocusedWindow& window,
                        const reply_service::Request& q) {
      auto desk = desk_over(window);
      if (q.kind == reply_service::ANSWER) return desk.send_answer(profile, q.reply_id, q.text).to_json();
      if (q.kind == reply_service::ACCEPT_RESUME) return desk.accept_resume(profile, q.reply_id).to_json();
      return desk.send_follow_up(profile, q.job_key, q.text).to_json();
    };
    d.count_new = [store]() -> std::int64_t {
      if (!store || !store->available()) return 0;
      return history::list_replies(*store, {history::REPLY_NEW, 0, 1}).total;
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
  const std::string status = param(params, "status").value_or(history::REPLY_NEW);
  if (status != history::REPLY_NEW && status != history::REPLY_ANSWERED && status != history::REPLY_IGNORED)
    throw RequestError(400, "status 应为 new（新回复）、answered（已回复）或 ignored（已忽略）");
  const std::int64_t offset = whole_param(params, "offset", "offset", 0, 0, 1000000);
  const std::int64_t limit = whole_param(params, "limit", "limit", DEFAULT_PAGE, 1, MAX_PAGE);
  auto store = need_store(history);
  const history::ReplyPage page = history::list_replies(*store, {status, offset, limit});
  json items = json::array();
  for (const auto& r : page.items) items.push_back(reply_json(r));
  return json{{"ok", true}, {"status", status}, {"offset", offset}, {"limit", limit}, {"total", page.total}, {"items", items}};
}

json BridgeAPI::replies_draft(const json& body) {
  const Target t = target_of(body);
  auto store = need_store(history);
  json payload = json::object({{"resume_text", resume_mgr.load()}});
  if (t.id) {
    const history::ReplyEvent r = reply_or_404(*store, t.id);
    payload["kind"] = pipeline::DRAFT_KIND_REPLY;
    payload["job"] = job_of(*store, r.job_key, r.title, r.company);
    payload["conversation"] = conversation_of(r);
    if (!r.intent.empty()) payload["intent"] = r.intent;
  } else {
    const history::FollowUp f = follow_up_or_404(*store, t.job_key);
    payload["kind"] = pipeline::DRAFT_KIND_FOLLOW_UP;
    payload["job"] = job_of(*store, f.job_key, f.title, f.company);
    json c = json::array();
    if (!f.opener.empty()) c.push_back({{"from", "me"}, {"text", f.opener}});
    payload["conversation"] = c;
  }
  return pipeline::draft_reply(payload);
}

json BridgeAPI::replies_send(const json& body) {
  const Target t = target_of(body);
  const std::string text = answer_text(body);
  auto store = need_store(history);
  reply_service::Request q;
  q.text = text;
  if (t.id) {
    const history::ReplyEvent r = reply_or_404(*store, t.id);
    if (r.status == history::REPLY_ANSWERED || history::may_have_been_sent(r.answer_state))
      return failure("这条回复已经回过了，不会再发一次");
    q.kind = reply_service::ANSWER;
    q.reply_id = t.id;
  } else {
    const history::FollowUp f = follow_up_or_404(*store, t.job_key);
    if (history::may_have_been_sent(f.state)) return failure("这个职位已经跟进过一次，不会再发");
    q.kind = reply_service::FOLLOW_UP;
    q.job_key = t.job_key;
  }
  if (auto why = reply_desk().ask(q)) return failure(*why);
  json s = reply_desk_state();
  s["ok"] = true;
  return s;
}

json BridgeAPI::replies_ignore(const json& body) {
  const std::int64_t id = reply_id(body);
  auto store = need_store(history);
  if (!history::set_reply_status(*store, id, history::REPLY_IGNORED)) throw RequestError(404, "没有这条回复（可能已被删除）");
  reply_desk().refresh();
  return json{{"ok", true}};
}

json BridgeAPI::replies_accept_resume(const json& body) {
  const std::int64_t id = reply_id(body);
  auto store = need_store(history);
  const history::ReplyEvent r = reply_or_404(*store, id);
  if (r.card != history::CARD_RESUME_REQUEST) throw RequestError(400, "这条回复里没有要附件简历的请求");
  if (history::may_have_been_sent(r.resume_state)) return failure("这份简历请求已经同意过了");
  if (auto why = reply_desk().ask({reply_service::ACCEPT_RESUME, id, "", ""})) return failure(*why);
  json s = reply_desk_state();
  s["ok"] = true;
  return s;
}

json BridgeAPI::follow_ups() {
  auto store = need_store(history);
  const int days = reply_desk().settings().follow_up_days;
  json items = json::array();
  for (const auto& f : history::follow_up_candidates(*store, clock::now_epoch(), days)) items.push_back(history::to_json(f));
  return json{{"ok", true}, {"days", days}, {"items", items}};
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
