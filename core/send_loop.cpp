#include "core/send_loop.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <tuple>

#include "core/click_reliability.h"
#include "core/humanize.h"
#include "core/jd_reader.h"
#include "core/pipeline.h"
#include "core/scheduler.h"
#include "core/screenshot.h"
#include "lib/clock.h"
#include "lib/files.h"
#include "lib/log.h"
#include "lib/rng.h"
#include "lib/truthy.h"
#include "lib/utf8.h"

namespace tarvelo::send_loop {
namespace {

constexpr const char* TAG = "[SendLoop] ";
constexpr double SLICE = 0.5;             // s, the longest sleep between two looks at the flags
constexpr int SETTLE_LOOKS = 8;           // looks at most for a region to stop changing
constexpr double SETTLE_POLL = 0.3;       // s between two of them
constexpr int TOP_SCROLL_NOTCHES = 5;     // notches up per round when scrolling the detail back
constexpr int TOP_SCROLL_ROUNDS = 12;     // rounds at most (the reading scrolls 30 times at most)
constexpr double NO_WAIT_RETRY = 60;      // s to wait when a window's drawn start has already passed
constexpr int AI_ERRORS_TO_PAUSE = 3;     // AI failures in a row that pause the run

void log_line(const std::string& msg) { write_log_line(TAG + msg); }

std::string hhmm(int h, int m) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d:%02d", h, m);
  return buf;
}

// The address bar's text as a job's key: an http(s) address of one line.
std::string usable_address(const std::string& text) {
  std::string t = jd_reader::strip(text);
  if (t.size() > 2000) return "";
  if (t.rfind("http://", 0) != 0 && t.rfind("https://", 0) != 0) return "";
  for (unsigned char c : t)
    if (c <= 0x20 || c == 0x7F) return "";
  return t;
}

}  // namespace

// ------------------------------------------------------------ helpers

bool is_settled(const std::string& state) { return state == SENT || state == UNKNOWN || state == SKIPPED; }

std::string one_line(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const utf8::Decoded d = utf8::decode(text, i);
    const std::string cp = text.substr(i, d.length);
    i += d.length;
    const char32_t c = d.code_point;
    if (c == '\n' || c == '\r' || c == '\t' || c == 0x2028 || c == 0x2029 || c == 0x85) {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) {
      // dropped: no key types it
    } else {
      out += cp;
    }
  }
  return jd_reader::strip(out);
}

// ------------------------------------------------------------ job records

json JobEntry::to_json() const {
  json j = json::object();
  j["site"] = site;
  j["card_key"] = card_key;
  j["title"] = title;
  j["company"] = company;
  j["salary"] = salary;
  j["url"] = url;
  j["state"] = state;
  j["reason"] = reason;
  j["score"] = score ? json(*score) : json(nullptr);
  j["opener"] = opener;
  return j;
}

bool MemoryJobStore::settled(const JobEntry& job) {
  std::lock_guard lk(mu_);
  for (const auto& e : entries_)
    if (((!job.card_key.empty() && e.card_key == job.card_key) || (!job.url.empty() && e.url == job.url)) &&
        is_settled(e.state))
      return true;
  return false;
}

void MemoryJobStore::record(JobEntry& entry) {
  std::lock_guard lk(mu_);
  if (entry.state == FOUND) entry.run_id = next_run_++;
  entries_.push_back(entry);
}

void MemoryJobStore::recover() {
  std::lock_guard lk(mu_);
  std::map<std::int64_t, JobEntry> last;
  for (const auto& e : entries_) last[e.run_id] = e;
  for (auto& [run, e] : last)
    if (e.state == VERIFIED) {
      e.state = UNKNOWN;
      e.reason = "上次运行在发送与确认之间中断，按已发送计";
      entries_.push_back(e);
    }
}

std::vector<JobEntry> MemoryJobStore::entries() const {
  std::lock_guard lk(mu_);
  return entries_;
}

namespace {
history::JobInfo job_info(const JobEntry& e) {
  history::JobInfo info;
  info.site = e.site;
  info.title = e.title;
  info.company = e.company;
  info.salary = e.salary;
  info.url = e.url;
  info.description = e.description;
  return info;
}
}  // namespace

HistoryJobStore::HistoryJobStore(std::shared_ptr<history::Store> store) : store_(std::move(store)) {}

bool HistoryJobStore::settled(const JobEntry& job) {
  return store_->has_send_state(job_info(job), {history::SENT, history::UNKNOWN, history::SKIPPED});
}

void HistoryJobStore::record(JobEntry& e) {
  if (e.state == FOUND) {
    e.run_id = store_->begin_send(job_info(e), history::FOUND).run_id;
    return;
  }
  history::SendUpdate u;
  u.reason = e.reason;
  if (e.state == READ) u.job = job_info(e);
  if (e.state == SCORED && e.score) u.score = *e.score;
  if (e.state == DRAFTED || e.state == APPROVED) u.opener = e.opener;
  // The AI's go is the run's decision; a failure replaces it, with its reason.
  if (e.state == DRAFTED) u.decision = history::PASSED;
  if (e.state == FAILED) u.decision = history::FAILED;
  store_->advance(e.run_id, e.state, u);
}

void HistoryJobStore::recover() {
  for (const auto& r : store_->unfinished_sends())
    if (r.send_state == history::VERIFIED) {
      history::SendUpdate u;
      u.reason = "上次运行在发送与确认之间中断，按已发送计";
      store_->advance(r.id, history::UNKNOWN, u);
      log_line("上次运行在发送与确认之间中断的职位按已发送计：" + r.job_key);
    }
}

// ------------------------------------------------------------ modes and status

const char* mode_name(Mode m) {
  switch (m) {
    case Mode::dry: return "dry";
    case Mode::confirm: return "confirm";
    case Mode::auto_send: return "auto";
  }
  return "confirm";
}

std::optional<Mode> parse_mode(const std::string& text) {
  if (text == "dry") return Mode::dry;
  if (text == "confirm") return Mode::confirm;
  if (text == "auto") return Mode::auto_send;
  return std::nullopt;
}

json Status::to_json() const {
  json j = json::object();
  j["state"] = state;
  j["step"] = step;
  j["reason"] = reason;
  j["mode"] = mode_name(options.mode);
  j["max_jobs"] = options.max_jobs;
  j["min_score"] = options.min_score;
  j["site"] = site;
  j["current"] = current ? current->to_json() : json(nullptr);
  if (pending) {
    json p = json::object();
    p["title"] = pending->title;
    p["company"] = pending->company;
    p["salary"] = pending->salary;
    p["url"] = pending->url;
    p["score"] = pending->score ? json(*pending->score) : json(nullptr);
    p["opener"] = pending->opener;
    j["pending"] = p;
  } else {
    j["pending"] = nullptr;
  }
  j["waiting_until"] = waiting_until;
  j["counts"] = json::object({{"opened", opened},
                              {"sent", sent},
                              {"skipped", skipped},
                              {"failed", failed},
                              {"unknown", unknown},
                              {"drafted", drafted}});
  json ev = json::array();
  for (const auto& e : events) ev.push_back(json::object({{"at", e.at}, {"kind", e.kind}, {"text", e.text}}));
  j["events"] = ev;
  j["started"] = started;
  j["ended"] = ended;
  if (check) {
    json c = check->to_json();
    c.erase("picture");
    j["check"] = c;
  } else {
    j["check"] = nullptr;
  }
  return j;
}

// ------------------------------------------------------------ the loop: control

SendLoop::SendLoop(Deps deps) : deps_(std::move(deps)) {
  if (!deps_.ocr) deps_.ocr = [](const platform::Image& img) { return jd_reader::_ocr(img); };
  if (!deps_.read_jd)
    // At the user's own page zoom: the reading leaves it as it is.
    deps_.read_jd = [this](const std::string& site) {
      return jd_reader::read_jd(jd_reader::DEFAULT_MAX_SCROLLS, site, nullptr, nullptr, false, profile_.expand);
    };
  if (!deps_.process_job)
    deps_.process_job = [](const std::string& jd, const std::string& resume, const json& card) {
      return pipeline::process_job(jd, resume, card);
    };
  if (!deps_.resume) deps_.resume = [] { return std::string(); };
  if (!deps_.ai_available)
    deps_.ai_available = [] { return !(pipeline::breaker_state().paused_until > clock::now_epoch()); };
  if (!deps_.store) throw std::invalid_argument("the send loop needs a job store");
}

SendLoop::~SendLoop() {
  stop();
  join();
}

void SendLoop::start(const site_profile::Profile& profile, const Options& options) {
  if (options.max_jobs < 1 || options.max_jobs > MAX_JOBS_LIMIT)
    throw StartError("本次最多处理的职位数应在 1 到 " + std::to_string(MAX_JOBS_LIMIT) + " 之间");
  if (options.min_score < 0 || options.min_score > 100) throw StartError("最低匹配分应在 0 到 100 之间");
  // The site's window: given, or the one with the focus now; when no window
  // has it yet, the one with the focus at the run's first look.
  std::optional<platform::FocusedWindow> window = options.window;
  if (!window) {
    try {
      window = platform::focused_window();
    } catch (const platform::Error&) {
    }
  }
  {
    std::lock_guard lk(mu_);
    if (thread_alive_) throw StartError("自动投递已在运行");
    if (checking_) throw StartError("正在检查网站，请等它完成");
    if (thread_.joinable()) thread_.join();
    profile_ = profile;
    status_ = Status{};
    status_.state = "running";
    status_.options = options;
    status_.site = profile.site;
    status_.started = clock::now_epoch();
    stop_requested_ = pause_requested_ = false;
    decision_.reset();
    edited_.reset();
    tried_.clear();
    reported_alike_.clear();
    checked_ = false;
    pre_opened_.reset();
    ai_errors_ = 0;
    thread_alive_ = true;
    screen_ = site_screen::Screen(profile, deps_.ocr, deps_.ocr_changes_only);
    site_window_ = window;
    status_.options.window = window;
  }
  add_event("info", std::string("开始自动投递（") +
                        (options.mode == Mode::dry ? "仅生成" : options.mode == Mode::confirm ? "逐条确认" : "自动发送") +
                        "，" + profile.name + "）");
  log_line(std::string("开始，模式 ") + mode_name(options.mode) + "，网站 " + profile.site);
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    std::lock_guard lk(mu_);
    thread_alive_ = false;
    status_.state = "stopped";
    throw StartError(std::string("无法启动自动投递线程：") + e.what());
  }
  changed();
}

void SendLoop::stop() {
  {
    std::lock_guard lk(mu_);
    if (!thread_alive_) return;
    stop_requested_ = true;
  }
  cv_.notify_all();
}

void SendLoop::pause() {
  {
    std::lock_guard lk(mu_);
    if (!thread_alive_) return;
    pause_requested_ = true;
  }
  cv_.notify_all();
}

void SendLoop::resume() {
  {
    std::lock_guard lk(mu_);
    if (!thread_alive_) return;
    pause_requested_ = false;
  }
  cv_.notify_all();
}

std::optional<std::string> SendLoop::approve(const std::optional<std::string>& edited) {
  std::optional<std::string> text;
  if (edited) {
    text = one_line(*edited);
    if (text->empty()) return "开场白不能为空";
    if (utf8::code_points(*text).size() > MAX_OPENER_CHARS)
      return "开场白太长（最多 " + std::to_string(MAX_OPENER_CHARS) + " 个字）";
  }
  {
    std::lock_guard lk(mu_);
    if (!status_.pending || decision_) return "没有等待确认的开场白";
    decision_ = "approve";
    edited_ = text;
  }
  cv_.notify_all();
  return std::nullopt;
}

std::optional<std::string> SendLoop::skip_pending() {
  {
    std::lock_guard lk(mu_);
    if (!status_.pending || decision_) return "没有等待确认的开场白";
    decision_ = "skip";
  }
  cv_.notify_all();
  return std::nullopt;
}

Status SendLoop::status() const {
  std::lock_guard lk(mu_);
  return status_;
}

bool SendLoop::active() const {
  std::lock_guard lk(mu_);
  return thread_alive_;
}

bool SendLoop::wait_for(const std::function<bool(const Status&)>& pred, double seconds) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, std::chrono::duration<double>(seconds), [&] { return pred(status_); });
}

void SendLoop::join() {
  std::thread t;
  {
    std::lock_guard lk(mu_);
    if (!thread_.joinable() || thread_.get_id() == std::this_thread::get_id()) return;
    t = std::move(thread_);
  }
  t.join();
}

void SendLoop::changed() {
  cv_.notify_all();
  if (deps_.on_change) {
    try {
      deps_.on_change(status());
    } catch (...) {
    }
  }
}

void SendLoop::set_step(const std::string& step) {
  {
    std::lock_guard lk(mu_);
    status_.step = step;
  }
  changed();
}

void SendLoop::add_event(const std::string& kind, const std::string& text) {
  {
    std::lock_guard lk(mu_);
    status_.events.push_back(Event{clock::now_epoch(), kind, text});
    while (status_.events.size() > MAX_EVENTS) status_.events.pop_front();
  }
  changed();
}

void SendLoop::record(JobEntry& entry, const char* state, const std::string& reason) {
  entry.state = state;
  entry.reason = reason;
  deps_.store->record(entry);
  {
    std::lock_guard lk(mu_);
    status_.current = entry;
  }
  changed();
}

void SendLoop::finish(const std::string& state, const std::string& reason) {
  {
    std::lock_guard lk(mu_);
    status_.state = state;
    status_.reason = reason;
    status_.step.clear();
    status_.pending.reset();
    status_.waiting_until.clear();
    status_.ended = clock::now_epoch();
  }
  add_event(state == "finished" ? "info" : "stop", reason);
  log_line((state == "finished" ? "结束：" : "停止：") + reason);
}

// A risk stop: the run holds where it is, says why and waits for the user.
void SendLoop::pause_for(const std::string& reason) {
  log_line("已暂停：" + reason);
  add_event("stop", "已暂停：" + reason);
  if (deps_.notify) {
    try {
      deps_.notify("Tarvelo 已暂停自动投递", reason);
    } catch (...) {
    }
  }
  {
    std::lock_guard lk(mu_);
    pause_requested_ = true;
    status_.reason = reason;
  }
  checkpoint();
}

void SendLoop::checkpoint() {
  std::unique_lock lk(mu_);
  if (stop_requested_) throw Stopped{};
  if (!pause_requested_) return;
  status_.state = "paused";
  if (status_.reason.empty()) status_.reason = "已手动暂停";
  lk.unlock();
  changed();
  log_line("暂停中：" + status().reason);
  lk.lock();
  cv_.wait(lk, [this] { return stop_requested_ || !pause_requested_; });
  if (stop_requested_) throw Stopped{};
  status_.state = "running";
  status_.reason.clear();
  lk.unlock();
  add_event("info", "继续自动投递");
  // The screen may have changed meanwhile: the job in hand is left as it is
  // recorded and the list is looked at anew.
  throw Abandon{};
}

void SendLoop::guard_corner() {
  if (!platform::fail_safe()) return;
  platform::Point p = platform::pointer_position();
  platform::Point s = platform::screen_size();
  bool corner = (p.x <= 0 || p.x >= s.x - 1) && (p.y <= 0 || p.y >= s.y - 1);
  if (corner) throw platform::FailSafe("指针停在屏幕角落");
}

namespace {
std::string window_name(const platform::FocusedWindow& w) {
  if (!w.title.empty()) return "“" + w.title + "”";
  if (!w.app.empty()) return w.app + " 的窗口";
  return "另一个窗口";
}
}  // namespace

void SendLoop::guard_input() {
  guard_corner();
  std::optional<platform::FocusedWindow> now;
  try {
    now = platform::focused_window();
  } catch (const platform::Error& e) {
    throw RiskStop{std::string("无法确认键盘焦点在招聘网站的窗口里（") + e.what() + "），已停止操作"};
  }
  if (!now) throw RiskStop{"键盘焦点离开了招聘网站的窗口（现在没有窗口拥有焦点），已停止操作，没有再按任何键"};
  if (!site_window_) site_window_ = now;
  if (now->id != site_window_->id)
    throw RiskStop{"键盘焦点离开了招聘网站的窗口（现在在" + window_name(*now) + "），已停止操作，没有再按任何键"};
  site_window_ = now;  // the same window, perhaps moved or resized
}

void SendLoop::wait(double seconds) {
  double left = seconds;
  while (left > 0) {
    checkpoint();
    double s = std::min(left, SLICE);
    clock::sleep_for(s);
    left -= s;
  }
  checkpoint();
}

void SendLoop::wait_for_window() {
  double target = scheduler::next_window_start();
  double delay = std::max(target - clock::now_epoch(), NO_WAIT_RETRY);
  std::string until;
  {
    auto t = clock::local_time(clock::now_epoch() + delay);
    until = hhmm(t.hour, t.minute);
  }
  {
    std::lock_guard lk(mu_);
    status_.state = "waiting_window";
    status_.waiting_until = until;
  }
  set_step("等待发送时段");
  add_event("info", "不在发送时段内，等到 " + until);
  log_line("等待发送时段，约 " + until);
  struct Back {
    SendLoop* self;
    ~Back() {
      std::lock_guard lk(self->mu_);
      if (self->status_.state == "waiting_window") self->status_.state = "running";
      self->status_.waiting_until.clear();
    }
  } back{this};
  wait(delay);
}

// ------------------------------------------------------------ the loop: seeing

// ------------------------------------------------------------ the loop: seeing and acting

SendLoop::Look SendLoop::look() {
  // The site's window where it stands now, when it has the focus.
  try {
    if (auto now = platform::focused_window(); now && (!site_window_ || now->id == site_window_->id)) site_window_ = now;
  } catch (const platform::Error&) {
  }
  if (!site_window_)
    throw RiskStop{"没有窗口拥有键盘焦点：请先点一下招聘网站所在的浏览器窗口，再继续"};
  const site_screen::Area window{site_window_->x, site_window_->y, site_window_->width, site_window_->height};
  Look l = screen_.look(window);
  if (!l.seen)
    throw RiskStop{"招聘网站的窗口不在屏幕上（可能被最小化或移走了），请把它放回屏幕后再继续"};
  if (auto r = screen_.risk(l)) throw RiskStop{*r};
  return l;
}


void SendLoop::click_at(int x, int y, const char* what) {
  guard_input();
  if (!click_reliability::safe_click(x, y, std::string("send_loop_") + what)) {
    guard_corner();
    throw RiskStop{std::string("点击“") + what + "”没有成功"};
  }
}

void SendLoop::click(const ocr::OcrItem& box, const char* what) { click_at(site_screen::centre_x(box), site_screen::centre_y(box), what); }

void SendLoop::click_irreversible(const ocr::OcrItem& box, const char* what) {
  guard_input();
  auto r = click_reliability::click_once(site_screen::centre_x(box), site_screen::centre_y(box),
                                         std::string("send_loop_") + what);
  if (r == click_reliability::OnceResult::clicked) return;
  guard_corner();
  throw RiskStop{std::string("点击“") + what + "”" + (r == click_reliability::OnceResult::refused ? "被点击保护拦下" : "时出错，没有再点第二次")};
}

std::string SendLoop::read_address() {
  guard_input();
  platform::clipboard_set("");
  platform::key_combo({"ctrl", "l"});
  clock::sleep_for(0.3);
  guard_input();
  platform::key_combo({"ctrl", "c"});
  clock::sleep_for(0.3);
  std::string text = platform::clipboard_get().value_or("");
  guard_input();
  platform::key_press("esc");
  clock::sleep_for(0.2);
  return usable_address(text);
}

// ------------------------------------------------------------ the loop: the run

void SendLoop::run() {
  std::string end_state = "finished", end_reason;
  try {
    deps_.store->recover();
    int idle_scrolls = 0;
    std::optional<std::string> in_hand;  // the card of the job in progress
    // A job left unfinished may be opened again once the run goes on.
    auto put_back = [&] {
      if (!in_hand) return;
      tried_.erase(std::remove(tried_.begin(), tried_.end(), *in_hand), tried_.end());
      in_hand.reset();
      std::lock_guard lk(mu_);
      --status_.opened;
    };
    while (true) {
      try {
        checkpoint();
        const Options o = status().options;
        if (status().opened >= o.max_jobs) {
          end_reason = "已处理 " + std::to_string(o.max_jobs) + " 个职位，达到本次上限";
          break;
        }
        if (o.mode != Mode::dry) {
          if (scheduler::quota_remaining() <= 0) {
            end_reason = "今日配额已用完（" + std::to_string(scheduler::daily_quota()) + " 条）";
            break;
          }
          if (!scheduler::can_send()) {
            wait_for_window();
            continue;
          }
        }
        if (!deps_.ai_available()) {
          pause_for("AI 服务暂停中（连续失败后熔断），请稍后再继续");
          continue;
        }
        set_step("查找职位");
        guard_corner();
        Look l = settled_look(profile_.list);
        // Every run starts by checking the site (once it passed, not again).
        if (!checked_) {
          set_step("检查网站");
          site_check::Report rep = inspect(false, true);
          if (!rep.ok) {
            end_state = "stopped";
            end_reason = "检查网站没有通过：" + (rep.stopped.empty() ? "没有找到" + rep.missing() : rep.stopped) +
                         "。请在“检查网站”里查看，按提示修改站点配置";
            break;
          }
          checked_ = true;
          set_step("查找职位");
          l = look();
        }
        std::optional<Card> next = next_card(screen_.cards(l));
        if (!next) {
          if (screen_.cards(l).empty() && idle_scrolls == 0)
            throw RiskStop{"列表区域里没有找到职位卡片，页面可能不是职位列表"};
          if (idle_scrolls >= profile_.list_scrolls) {
            end_reason = "列表里没有新的职位了";
            break;
          }
          ++idle_scrolls;
          set_step("滚动职位列表");
          auto r = site_screen::pixels(l, profile_.list);
          guard_input();
          humanize::human_scroll(-3, r.x + r.w / 2, r.y + r.h / 2);
          humanize::human_wait(1.0, 2.0);
          continue;
        }
        idle_scrolls = 0;
        tried_.push_back(next->key);
        {
          std::lock_guard lk(mu_);
          ++status_.opened;
        }
        in_hand = next->key;
        run_job(*next);
        in_hand.reset();
      } catch (const Abandon&) {
        put_back();
      } catch (const RiskStop& r) {
        put_back();
        try {
          pause_for(r.reason);
        } catch (const Abandon&) {
        }
      }
    }
  } catch (const Stopped&) {
    end_state = "stopped";
    end_reason = "已停止";
  } catch (const platform::FailSafe& e) {
    end_state = "stopped";
    end_reason = "指针移到了屏幕角落，已紧急停止（" + std::string(e.what()) + "）";
  } catch (const std::exception& e) {
    end_state = "stopped";
    end_reason = std::string("出错停止：") + e.what();
  }
  finish(end_state, end_reason);
  if (end_state == "stopped" && end_reason != "已停止" && deps_.notify) {
    try {
      deps_.notify("Tarvelo 已停止自动投递", end_reason);
    } catch (...) {
    }
  }
  {
    std::lock_guard lk(mu_);
    thread_alive_ = false;
  }
  changed();
}

SendLoop::Look SendLoop::settled_look(const site_profile::Region& r) {
  Look l = look();
  for (int i = 0; i < SETTLE_LOOKS; ++i) {
    wait(SETTLE_POLL);
    Look next = look();
    const bool same = site_screen::same_in(l, next, r);
    l = std::move(next);
    if (same) return l;
  }
  throw RiskStop{"页面一直在变动，等了几秒也没有停下，为免点错先暂停"};
}

SendLoop::Look SendLoop::scroll_detail_to_top() {
  Look l = look();
  for (int i = 0; i < TOP_SCROLL_ROUNDS; ++i) {
    auto r = site_screen::pixels(l, profile_.detail);
    guard_input();
    humanize::human_scroll(TOP_SCROLL_NOTCHES, r.x + r.w / 2, r.y + r.h / 2);
    humanize::human_wait(0.3, 0.6);
    Look next = look();
    const bool same = site_screen::same_in(l, next, profile_.detail);
    l = std::move(next);
    if (same) break;  // at the top: scrolling up moved nothing
  }
  return l;
}

JobEntry SendLoop::entry_for(const Card& card) const {
  JobEntry e;
  e.site = profile_.site;
  e.card_key = profile_.site + "|" + card.key;
  e.title = card.title;
  e.company = card.company;
  e.salary = card.salary;
  return e;
}

std::optional<SendLoop::Card> SendLoop::next_card(const std::vector<Card>& cards) {
  for (const Card& c : cards) {
    if (std::find(tried_.begin(), tried_.end(), c.key) != tried_.end()) continue;
    if (c.ambiguous) {
      // Opened all the same: the job's address tells it apart.
      const std::string alike = c.title + " · " + c.company + " · " + c.salary;
      if (reported_alike_.insert(alike).second) {
        add_event("info", "列表里有几张卡片无法区分（" + alike + "），逐个打开，按职位地址区分");
        log_line("无法区分的卡片：" + alike);
      }
      return c;
    }
    if (deps_.store->settled(entry_for(c))) {
      tried_.push_back(c.key);
      continue;
    }
    return c;
  }
  return std::nullopt;
}

void SendLoop::run_job(const Card& card) {
  const Options o = status().options;
  JobEntry entry = entry_for(card);
  auto settle = [&](const char* state, const std::string& reason, const char* kind) {
    record(entry, state, reason);
    {
      std::lock_guard lk(mu_);
      if (std::string(state) == SKIPPED) ++status_.skipped;
      if (std::string(state) == FAILED) ++status_.failed;
    }
    add_event(kind, entry.title + "：" + reason);
    log_line(entry.title + " " + state + "：" + reason);
  };

  // A card like another is known only by its address, read once its page is open.
  if (!card.ambiguous) record(entry, FOUND);
  set_step("打开职位");
  checkpoint();
  // The run's check may have opened this job already.
  const bool open_already = pre_opened_ == card.key;
  pre_opened_.reset();
  if (!open_already) {
    click_at(card.x, card.y, "职位卡片");
    humanize::human_wait(1.0, 2.0);
  }

  // The job page: its title (so that it is this job's page, not the one
  // before it still on screen), and its chat button or the words that it was
  // contacted already.
  Look l;
  std::optional<ocr::OcrItem> chat, contacted;
  bool shown = false;
  for (int i = 0; i < OPEN_TRIES; ++i) {
    if (i) wait(POLL);
    l = look();
    shown = screen_.shows_title(l, card.title);
    chat = screen_.find_in(l, profile_.detail, profile_.chat_button);
    contacted = screen_.find_in(l, profile_.detail, profile_.contacted);
    if (shown && (chat || contacted)) break;
  }
  if (!shown) throw RiskStop{"点开“" + card.title + "”后，页面没有显示这个职位"};
  if (card.ambiguous) {
    entry.url = read_address();
    if (entry.url.empty())
      throw RiskStop{"“" + card.title + "”与列表里另一张卡片无法区分，也读不到它的职位地址，请先检查浏览器的地址栏"};
    JobEntry by_address;
    by_address.site = entry.site;
    by_address.url = entry.url;
    if (deps_.store->settled(by_address)) {
      std::lock_guard lk(mu_);
      --status_.opened;
      return;  // handled before, under its address
    }
    record(entry, FOUND);
  }
  if (contacted) {
    settle(SKIPPED, "已沟通过（页面显示“" + contacted->text + "”）", "skipped");
    humanize::human_wait(2.0, 4.0);
    return;
  }
  if (!chat) throw RiskStop{"打开职位后没有找到“" + profile_.chat_button.front() + "”按钮，页面与预期不符"};

  // Read the description, with the pointer over it so that it scrolls there.
  set_step("读取职位描述");
  checkpoint();
  {
    auto r = site_screen::pixels(l, profile_.detail);
    guard_input();
    humanize::human_move(r.x + r.w / 2, r.y + r.h / 2);
  }
  guard_input();
  std::string jd = deps_.read_jd(profile_.site);
  if (!card.ambiguous) entry.url = read_address();
  if (!entry.url.empty() && !card.ambiguous) {
    if (deps_.store->settled(entry)) {
      settle(SKIPPED, "已处理过（同一职位地址）", "skipped");
      return;
    }
  }
  // The reading scrolled the detail down: back to its top, so the chat and
  // its sent messages show where they belong.
  l = scroll_detail_to_top();

  // Only the job's own text: not the list's cards the page copy also holds.
  jd = jd_reader::first_code_points(screen_.detail_text(l, jd), 5000);
  if (!jd_reader::has_content(jd)) {
    settle(FAILED, "未读取到职位描述", "failed");
    return;
  }
  entry.description = jd;
  record(entry, READ);

  // The AI steps. Any failure fails closed: nothing is typed.
  set_step("AI 分析");
  checkpoint();
  json result;
  try {
    json card_fields = json::object({{"title", card.title}, {"company", card.company}, {"salary", card.salary}});
    result = deps_.process_job(jd, deps_.resume(), card_fields);
    if (!result.is_object()) throw std::runtime_error("AI 的结果不是 JSON 对象");
  } catch (const std::exception& e) {
    settle(FAILED, std::string("AI 出错：") + e.what(), "failed");
    if (++ai_errors_ >= AI_ERRORS_TO_PAUSE) {
      ai_errors_ = 0;
      throw RiskStop{"AI 连续 " + std::to_string(AI_ERRORS_TO_PAUSE) + " 次出错，请检查 AI 设置"};
    }
    return;
  }
  // No service chosen: every job would meet it, so the run pauses with it.
  if (pipeline::is_no_service_answer(result)) {
    settle(FAILED, pipeline::NO_SERVICE_ERROR, "failed");
    throw RiskStop{pipeline::NO_SERVICE_ERROR};
  }
  // A failed job was not judged: it fails, in the words of its failure. Only
  // the service's failures count towards the pause, not an opener that did
  // not pass its checks.
  if (result.contains("error")) {
    const std::string why = result["error"].is_string() ? result["error"].get<std::string>() : json_text::dumps(result["error"]);
    settle(FAILED, "AI 出错：" + why, "failed");
    if (!(result.contains("failure") && result["failure"] == "checks") && ++ai_errors_ >= AI_ERRORS_TO_PAUSE) {
      ai_errors_ = 0;
      throw RiskStop{"AI 连续 " + std::to_string(AI_ERRORS_TO_PAUSE) + " 次出错，请检查 AI 设置"};
    }
    return;
  }
  const bool skip = result.contains("skip") && !is_empty_value(result["skip"]);
  if (skip) {
    std::string reason = result.contains("reason") && result["reason"].is_string() ? result["reason"].get<std::string>() : "";
    ai_errors_ = 0;
    settle(SKIPPED, reason.empty() ? "AI 建议跳过" : reason, "skipped");
    return;
  }
  ai_errors_ = 0;
  if (result.contains("bridge") && result["bridge"].is_object() && result["bridge"].contains("match_score") &&
      result["bridge"]["match_score"].is_number()) {
    double s = result["bridge"]["match_score"].get<double>();
    if (std::isfinite(s)) entry.score = static_cast<int>(std::lround(s));
  }
  record(entry, SCORED);
  if (!entry.score && o.min_score > 0) {
    settle(SKIPPED, "AI 没有给出匹配分", "skipped");
    return;
  }
  if (entry.score && *entry.score < o.min_score) {
    settle(SKIPPED, "匹配分 " + std::to_string(*entry.score) + " 低于 " + std::to_string(o.min_score), "skipped");
    return;
  }
  std::string opener = result.contains("opener") && result["opener"].is_string() ? one_line(result["opener"].get<std::string>()) : "";
  if (opener.empty()) {
    settle(SKIPPED, "AI 没有给出可用的开场白", "skipped");
    return;
  }
  if (utf8::code_points(opener).size() > MAX_OPENER_CHARS) {
    settle(SKIPPED, "开场白太长", "skipped");
    return;
  }
  entry.opener = opener;
  record(entry, DRAFTED);

  if (o.mode == Mode::dry) {
    {
      std::lock_guard lk(mu_);
      ++status_.drafted;
    }
    add_event("info", entry.title + "：已生成开场白（仅生成，未发送）");
    humanize::human_wait(2.0, 4.0);
    return;
  }

  if (o.mode == Mode::confirm) {
    set_step("等待确认");
    {
      std::lock_guard lk(mu_);
      status_.pending = Pending{entry.title, entry.company, entry.salary, entry.url, entry.score, opener};
      status_.state = "awaiting_approval";
      decision_.reset();
      edited_.reset();
    }
    changed();
    std::string decision;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [this] { return stop_requested_ || pause_requested_ || decision_.has_value(); });
      status_.pending.reset();
      status_.state = "running";
      if (decision_) {
        decision = *decision_;
        if (edited_) opener = *edited_;
      }
      decision_.reset();
      edited_.reset();
    }
    // Stopped or paused while waiting: the job stays drafted.
    if (decision.empty()) checkpoint();
    changed();
    if (decision == "skip") {
      settle(SKIPPED, "已手动跳过", "skipped");
      return;
    }
    entry.opener = opener;
    record(entry, APPROVED);
  }

  // Only inside a window with quota left.
  if (scheduler::quota_remaining() <= 0) {
    throw RiskStop{"今日配额已用完，本职位未发送"};
  }
  while (!scheduler::can_send()) wait_for_window();

  greet(entry, opener);
  double pause = scheduler::random_interval();
  set_step("间隔等待");
  wait(pause);
  if (scheduler::should_simulate_browse()) {
    set_step("浏览列表");
    Look b = look();
    auto r = site_screen::pixels(b, profile_.list);
    guard_input();
    humanize::human_scroll(-static_cast<int>(rng::integer(1, 3)), r.x + r.w / 2, r.y + r.h / 2);
    humanize::human_wait(1.0, 3.0);
  }
}

// Opens the chat, types the opener, checks it and sends it. The only code
// that types into the chat or presses its send; the dry mode never gets here.
void SendLoop::greet(JobEntry& entry, const std::string& opener) {
  if (status().options.mode == Mode::dry) throw std::logic_error("the dry mode never types into the chat");
  auto settle_failed = [&](const std::string& reason) {
    record(entry, FAILED, reason);
    {
      std::lock_guard lk(mu_);
      ++status_.failed;
    }
    add_event("failed", entry.title + "：" + reason);
    log_line(entry.title + " failed：" + reason);
  };
  // What the input holds when the focus left the site's window: said in the
  // record, since nothing more is pressed (not even to clear it).
  std::string in_input;
  auto guard = [&](const char* step) {
    try {
      guard_input();
    } catch (const RiskStop& r) {
      if (in_input.empty()) throw;
      settle_failed(r.reason + "。" + step + "时停止：网站的输入框里已输入“" + in_input +
                    "”，没有清空，也没有发送");
      throw;
    }
  };
  auto clear_input = [&] {
    guard("清空输入框");
    platform::key_combo({"ctrl", "a"});
    clock::sleep_for(0.2);
    guard("清空输入框");
    platform::key_press("backspace");
    clock::sleep_for(0.2);
    in_input.clear();
  };

  set_step("打开聊天");
  checkpoint();
  Look l = settled_look(profile_.detail);
  auto chat = screen_.find_in(l, profile_.detail, profile_.chat_button);
  if (!chat) {
    if (auto contacted = screen_.find_in(l, profile_.detail, profile_.contacted)) {
      record(entry, SKIPPED, "已沟通过（页面显示“" + contacted->text + "”）");
      std::lock_guard lk(mu_);
      ++status_.skipped;
      return;
    }
    throw RiskStop{"没有找到“" + profile_.chat_button.front() + "”按钮，页面与预期不符"};
  }
  // On some sites the chat button greets by itself: one press, never two.
  click_irreversible(*chat, "沟通按钮");

  // The chat input, found by its placeholder.
  std::optional<ocr::OcrItem> input;
  const int polls = std::max(1, static_cast<int>(profile_.chat_input_timeout / POLL));
  for (int i = 0; i < polls && !input; ++i) {
    if (i) wait(POLL);
    l = look();
    input = screen_.find_in(l, profile_.chat, profile_.chat_input);
    if (input) {
      l = settled_look(profile_.chat);
      input = screen_.find_in(l, profile_.chat, profile_.chat_input);
    }
  }
  if (!input) throw RiskStop{"点击沟通后没有出现聊天输入框"};
  set_step("输入开场白");
  checkpoint();
  click(*input, "聊天输入框");
  humanize::human_wait(0.5, 1.0);

  // One character at a time, the focus checked before each.
  for (std::size_t i = 0; i < opener.size();) {
    const std::size_t n = utf8::decode(opener, i).length;
    try {
      guard_input();
    } catch (const RiskStop& r) {
      settle_failed(r.reason + "。输入开场白时停止：网站的输入框里已输入“" + in_input + "”（共 " +
                    std::to_string(utf8::code_points(opener).size()) + " 个字中的 " +
                    std::to_string(utf8::code_points(in_input).size()) + " 个），其余没有输入，没有清空，也没有发送");
      throw;
    }
    humanize::human_type(opener.substr(i, n));
    in_input += opener.substr(i, n);
    i += n;
  }
  record(entry, TYPED);

  // Verify before sending: what the input holds is what was meant.
  set_step("核对输入");
  guard("核对输入");
  platform::clipboard_set("");
  platform::key_combo({"ctrl", "a"});
  clock::sleep_for(0.3);
  guard("核对输入");
  platform::key_combo({"ctrl", "c"});
  clock::sleep_for(0.3);
  std::string typed = platform::clipboard_get().value_or("");
  if (typed != opener) {
    clear_input();
    settle_failed("输入框里的文字与开场白不一致，已清空，未发送");
    return;
  }
  // The select-all is undone by moving to the end, so the send key sends it whole.
  guard("核对输入");
  platform::key_press("end");

  // A last look before the irreversible step.
  set_step("发送");
  l = settled_look(profile_.chat);
  std::optional<ocr::OcrItem> send_button;
  if (profile_.send_by == site_profile::SendBy::button) {
    send_button = screen_.find_in(l, profile_.chat, profile_.send_button);
    if (!send_button) {
      clear_input();
      settle_failed("没有找到“" + profile_.send_button.front() + "”按钮，已清空输入框，未发送");
      return;
    }
  }
  guard("发送");
  if (send_button && click_reliability::_is_paused()) {
    clear_input();
    settle_failed("点击保护暂停中（之前的点击多次失败），已清空输入框，未发送");
    throw RiskStop{"点击保护暂停中，请稍后再继续"};
  }
  // From here on the job counts as sent, whatever happens next: counted
  // first, then recorded as verified, which a crash before the confirmation
  // turns into unknown at the next start. The send is pressed once: an
  // error on the way is an unknown send, never a second press.
  scheduler::increment_count();
  record(entry, VERIFIED);
  std::string press_error;
  if (send_button) {
    auto r = click_reliability::click_once(site_screen::centre_x(*send_button), site_screen::centre_y(*send_button),
                                           "send_loop_发送");
    if (r != click_reliability::OnceResult::clicked) press_error = "点击“发送”时出错";
  } else {
    try {
      platform::key_press("enter");
    } catch (const platform::FailSafe&) {
      throw;
    } catch (const std::exception& e) {
      press_error = std::string("按回车发送时出错（") + e.what() + "）";
    }
  }
  if (!press_error.empty()) {
    record(entry, UNKNOWN, press_error + "，可能已经发出，按已发送计，不再重试");
    {
      std::lock_guard lk(mu_);
      ++status_.unknown;
    }
    add_event("unknown", entry.title + "：" + press_error + "，按已发送计");
    log_line(entry.title + " unknown：" + press_error);
    throw RiskStop{press_error + "，可能已经发出，请在网站上查看"};
  }

  // Confirm: the opener shows in the chat and the input is empty again.
  set_step("确认发送");
  bool confirmed = false;
  const int cpolls = std::max(1, static_cast<int>(profile_.confirm_timeout / POLL));
  for (int i = 0; i < cpolls && !confirmed; ++i) {
    clock::sleep_for(POLL);
    Look c = look();
    confirmed = screen_.find_in(c, profile_.chat, profile_.chat_input).has_value() && screen_.opener_on_screen(c, opener);
  }
  if (confirmed) {
    record(entry, SENT);
    {
      std::lock_guard lk(mu_);
      ++status_.sent;
    }
    add_event("sent", entry.title + "：已发送开场白");
    log_line(entry.title + " sent");
  } else {
    record(entry, UNKNOWN, "发送后没能在屏幕上确认，按已发送计，不再重试");
    {
      std::lock_guard lk(mu_);
      ++status_.unknown;
    }
    add_event("unknown", entry.title + "：发送后没能确认，按已发送计");
    log_line(entry.title + " unknown");
  }
}

}  // namespace tarvelo::send_loop
