#include "core/send_loop.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <tuple>

#include "core/click_reliability.h"
#include "core/experiment_outcome.h"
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

constexpr double SLICE = 0.5;             // s, the longest sleep between two looks at the flags
constexpr int SETTLE_LOOKS = 8;           // looks at most for a region to stop changing
constexpr double SETTLE_POLL = 0.3;       // s between two of them
constexpr double NO_WAIT_RETRY = 60;      // s to wait when a window's drawn start has already passed
constexpr int FRONT_POLLS = 30;           // looks at the focus after asking for the site's window (3 s)
constexpr double FRONT_POLL = 0.1;        // s between two of them
constexpr double FRONT_SETTLE = 0.3;      // s for the window to paint once in front

void log_line(const std::string& msg) { write_log_line(LOG_TAG + msg); }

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
  auto pending_json = [](const Pending& p) {
    json o = json::object();
    o["title"] = p.title;
    o["company"] = p.company;
    o["salary"] = p.salary;
    o["url"] = p.url;
    o["score"] = p.score ? json(*p.score) : json(nullptr);
    o["opener"] = p.opener;
    return o;
  };
  j["pending"] = pending ? pending_json(*pending) : json(nullptr);
  json d = json::array();
  for (const auto& p : drafts) d.push_back(pending_json(p));
  j["drafts"] = d;
  j["window"] = options.window ? options.window->title : std::string();
  j["stopped_by_user"] = stopped_by_user;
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
      return experiment::process_job_with_experiment(jd, resume, card);
    };
  if (!deps_.experiment_sent)
    deps_.experiment_sent = [](const json& e) {
      experiment::ExperimentManager experiments;
      experiment::sent_outcome(experiments, e);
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

platform::FocusedWindow focused_site_window() {
  try {
    return jd_reader::target_window(SITE_WINDOW_WORDS);
  } catch (const jd_reader::ReadStopped& e) {
    throw StartError(e.what());
  } catch (const platform::Error& e) {
    throw StartError(std::string("没有找到招聘网站的窗口：读不到桌面上的窗口（") + e.what() +
                     "）。请在有桌面的电脑上运行 Tarvelo 和浏览器。");
  }
}

void SendLoop::start(const site_profile::Profile& profile, const Options& options) {
  if (options.max_jobs < 1 || options.max_jobs > MAX_JOBS_LIMIT)
    throw StartError("本次最多处理的职位数应在 1 到 " + std::to_string(MAX_JOBS_LIMIT) + " 之间");
  if (options.min_score < 0 || options.min_score > 100) throw StartError("最低匹配分应在 0 到 100 之间");
  {
    std::lock_guard lk(mu_);
    if (thread_alive_) throw StartError("自动投递已在运行");
    if (checking_) throw StartError("正在检查网站，请等它完成");
  }
  // The site's window: given, or the one with the focus now.
  std::optional<platform::FocusedWindow> window = options.window;
  if (!window) window = focused_site_window();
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
    owed_wait_ = 0;
    owed_browse_ = false;
    hand_settled_ = false;
  }
  add_event("info", std::string("开始自动投递（") +
                        (options.mode == Mode::dry ? "仅生成" : options.mode == Mode::confirm ? "逐条确认" : "自动发送") +
                        "，" + profile.name + "）");
  log_line(std::string("开始，模式 ") + mode_name(options.mode) + "，网站 " + profile.site + "，窗口“" + window->title + "”");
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
    text = jd_reader::strip(*edited);
    if (text->empty()) return "开场白不能为空";
    // A line break would be an Enter in the chat: the text would go out in pieces.
    if (one_line(*text) != *text) return "开场白只能有一行：聊天框里的换行会把它分成几条发出去，请删掉换行";
    if (utf8::code_points(*text).size() > MAX_OPENER_CHARS)
      return "开场白太长（最多 " + std::to_string(MAX_OPENER_CHARS) + " 个字，现在 " +
             std::to_string(utf8::code_points(*text).size()) + " 个）";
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
  // A stop the user asked for is no alarm.
  add_event(state == "finished" || status().stopped_by_user ? "info" : "stop", reason);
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

void SendLoop::bring_site_to_front() {
  std::optional<platform::FocusedWindow> now;
  try {
    now = platform::focused_window();
  } catch (const platform::Error&) {
  }
  if (!site_window_) {
    if (!now) throw RiskStop{"没有窗口拥有键盘焦点：请先点一下招聘网站所在的浏览器窗口，再继续"};
    site_window_ = now;
  }
  const std::uint64_t id = site_window_->id;
  auto take = [&](const platform::FocusedWindow& w) {
    // The same window may show another tab now: never Tarvelo's own page.
    if (w.title.find(jd_reader::OWN_PAGE_MARK) != std::string::npos)
      throw RiskStop{"招聘网站的窗口现在显示的是 Tarvelo 自己的页面：请把 Tarvelo 的页面放在另一个浏览器窗口里"
                     "（把它的标签页拖出来），在这个窗口里切回招聘网站，再点“继续”"};
    site_window_ = w;  // the same window, where it stands now
  };
  if (now && now->id == id) return take(*now);
  // Only from Tarvelo's own page (where the user approved or looked on) or
  // from no window: another program the user went to is theirs, and the
  // focus guard holds the run before the next key or click.
  if (now && now->title.find(jd_reader::OWN_PAGE_MARK) == std::string::npos) return;
  log_line("把招聘网站的窗口切回前面");
  if (!platform::activate_window(id))
    throw RiskStop{"招聘网站的窗口不见了（可能已关闭）：请重新打开职位列表，点“停止”后再开始"};
  for (int i = 0; i < FRONT_POLLS; ++i) {
    clock::sleep_for(FRONT_POLL);
    std::optional<platform::FocusedWindow> w;
    try {
      w = platform::focused_window();
    } catch (const platform::Error&) {
    }
    if (w && w->id == id) {
      take(*w);
      clock::sleep_for(FRONT_SETTLE);
      return;
    }
  }
  throw RiskStop{"没能把招聘网站的窗口切到前面（它可能被最小化了，或系统不让切换）：请点一下招聘网站的窗口，再点“继续”"};
}

SendLoop::Look SendLoop::look(bool check_risks) {
  bring_site_to_front();
  const site_screen::Area window{site_window_->x, site_window_->y, site_window_->width, site_window_->height};
  Look l = screen_.look(window);
  if (!l.seen)
    throw RiskStop{"招聘网站的窗口不在屏幕上（可能被最小化或移走了），请把它放回屏幕后再继续"};
  if (check_risks)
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
    // One whose send may have been pressed never is.
    auto put_back = [&] {
      if (!in_hand) return;
      if (hand_settled_) {
        in_hand.reset();
        return;
      }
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
          // Not passed: the run holds (and checks again when it goes on).
          if (!rep.ok) {
            if (!rep.anchors.empty() && !rep.anchors.front().found)
              throw RiskStop{"列表区域里没有找到职位卡片，页面可能不是职位列表（检查网站没有通过）"};
            throw RiskStop{"检查网站没有通过：没有找到" + rep.missing() + "。请在“检查网站”里查看，按提示修改站点配置"};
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
        // Another job follows the last send: its pause comes now, and the
        // list is looked at anew after it.
        if (owed_wait_ > 0) {
          const double pause = owed_wait_;
          const bool browse = owed_browse_;
          owed_wait_ = 0;
          owed_browse_ = false;
          set_step("间隔等待");
          wait(pause);
          if (browse) {
            set_step("浏览列表");
            Look b = look();
            auto r = site_screen::pixels(b, profile_.list);
            guard_input();
            humanize::human_scroll(-static_cast<int>(rng::integer(1, 3)), r.x + r.w / 2, r.y + r.h / 2);
            humanize::human_wait(1.0, 3.0);
          }
          continue;
        }
        tried_.push_back(next->key);
        {
          std::lock_guard lk(mu_);
          ++status_.opened;
        }
        in_hand = next->key;
        hand_settled_ = false;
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
    end_reason = "已停止（你停止了）";
    std::lock_guard lk(mu_);
    status_.stopped_by_user = true;
  } catch (const platform::FailSafe& e) {
    end_state = "stopped";
    end_reason = "指针移到了屏幕角落，已紧急停止（" + std::string(e.what()) + "）";
  } catch (const std::exception& e) {
    end_state = "stopped";
    end_reason = std::string("出错停止：") + e.what();
  }
  finish(end_state, end_reason);
  if (end_state == "stopped" && !status().stopped_by_user && deps_.notify) {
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

}  // namespace tarvelo::send_loop
