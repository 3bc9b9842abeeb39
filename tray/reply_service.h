// The reply desk as the program runs it: its rounds on a thread of their own,
// on the desk's schedule, while the user has it switched on; the user's
// approved answers, resume acceptances and follow-ups sent on the same thread
// (one at a time, never on a request's thread); the settings kept in
// config.json; what the page and the tray are told.
//
// Between two rounds the thread sleeps on a condition variable until the
// next round is due (at most TICK seconds at a time, so a changed clock or a
// desktop that was busy is looked at again): it uses no CPU meanwhile.
//
// The site's window is the one the user points at: the window with the
// keyboard focus when the desk is switched on (or when something is to be
// done on the site and no window is known), by the reader's rule (a browser
// window that does not show Tarvelo's own page). It is not kept across a
// restart: after one, a desk that was on waits for the user to point at it
// again.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/reply_desk.h"
#include "core/site_profile.h"
#include "lib/json_text.h"
#include "platform/platform.h"

namespace tarvelo::reply_service {

// Minutes between rounds.
inline constexpr int DEFAULT_INTERVAL_MINUTES = 30;
inline constexpr int MIN_INTERVAL_MINUTES = 10;
inline constexpr int MAX_INTERVAL_MINUTES = 240;
// Days after a greeting without a reply before a follow-up is offered.
inline constexpr int DEFAULT_FOLLOW_UP_DAYS = 3;
inline constexpr int MIN_FOLLOW_UP_DAYS = 1;
inline constexpr int MAX_FOLLOW_UP_DAYS = 30;
// The longest sleep of the thread, in seconds: a desktop that was busy when a
// round was due is asked again after this.
inline constexpr double TICK = 60;

// The keys of config.json.
inline constexpr const char* KEY_ON = "reply_desk_on";
inline constexpr const char* KEY_INTERVAL = "reply_desk_interval_minutes";
inline constexpr const char* KEY_FOLLOW_UP_DAYS = "follow_up_days";
// The site whose messages are read; absent or "": the send loop's site
// ("platform").
inline constexpr const char* KEY_SITE = "reply_desk_site";

struct Settings {
  bool on = false;
  int interval_minutes = DEFAULT_INTERVAL_MINUTES;
  int follow_up_days = DEFAULT_FOLLOW_UP_DAYS;
  std::string site;  // "" : the send loop's
};
// The settings of a configuration; a value out of its bounds or of the wrong
// kind reads as its default.
Settings read_settings(const json& cfg);
// The site the desk reads in `cfg`.
std::string site_of(const json& cfg);

// Something the user approved, to be done on the site.
struct Request {
  std::string kind;  // "answer", "accept_resume", "follow_up"
  std::int64_t reply_id = 0;
  std::string job_key;
  std::string text;
};
inline constexpr const char* ANSWER = "answer";
inline constexpr const char* ACCEPT_RESUME = "accept_resume";
inline constexpr const char* FOLLOW_UP = "follow_up";

// What became of a request: its outcome as the desk reports it ("sent",
// "unknown", "failed", "refused", "busy", "stopped"), or "queued" /
// "running" while it waits or goes.
struct RequestState {
  Request request;
  std::string state = "queued";
  std::string reason;
  double at = 0;  // when it was asked for
  double ended = 0;
};

struct Deps {
  // The wall clock (default: lib/clock).
  std::function<double()> now;
  // The configuration (default: config_store) and its writes.
  std::function<json()> config;
  std::function<void(const json& changes)> save;
  std::function<site_profile::Profile(const std::string& site)> load_profile;
  // The window with the focus when it passes the reader's rule; raises an
  // exception whose text says what to do otherwise (default: jd_reader).
  std::function<platform::FocusedWindow()> pick_window;
  // One round over the site in the window (required).
  std::function<reply_desk::Round(const site_profile::Profile&, const platform::FocusedWindow&)> round;
  // One approved request, done on the site in the window: {"outcome",
  // "reason"} (required).
  std::function<json(const site_profile::Profile&, const platform::FocusedWindow&, const Request&)> act;
  // After each round, on the desk's thread (its replies told to the
  // experiments, the tray's balloon); failures are its own.
  std::function<void(const reply_desk::Round&)> after_round;
  // The count of new replies (for the page and the tray's badge).
  std::function<std::int64_t()> count_new;
  // A desktop notification (a stopped desk says why).
  std::function<void(const std::string& title, const std::string& text)> notify;
  // After every change of the state, with the state as the page sees it.
  std::function<void(const json& state)> on_change;
};

class ReplyService {
 public:
  explicit ReplyService(Deps deps);
  ~ReplyService();  // ends the thread (a round in progress first ends)
  ReplyService(const ReplyService&) = delete;
  ReplyService& operator=(const ReplyService&) = delete;

  // Reads the settings and starts the thread (once).
  void start();

  // {"ok", "on", "interval_minutes", "follow_up_days", "site", "window":
  // {"title"} or null, "next_round" (epoch) or null, "running", "off_reason",
  // "last_round" or null, "request" or null, "new_replies",
  // "interval_bounds", "follow_up_bounds"}.
  json state();

  // Each answers nothing, or the Chinese reason it could not be done.
  // Switching on takes the window with the focus now; the first round is due
  // at once.
  std::optional<std::string> switch_on();
  void switch_off();
  std::optional<std::string> set_interval(int minutes);
  std::optional<std::string> set_follow_up_days(int days);
  // A round at once (switched on or not), in the window known or the one
  // with the focus now; refused while a round runs or the desktop is busy.
  std::optional<std::string> run_now();
  // An approved request, done on the desk's thread; refused while another
  // one waits or runs, or when this one was already done.
  std::optional<std::string> ask(const Request& request);

  Settings settings();
  // Tells the page and the tray anew (a reply was answered or ignored
  // elsewhere, so the count of new ones changed).
  void refresh();
  // Waits (real time) until `pred` holds for the state; false on time-out.
  bool wait_for(const std::function<bool(const json&)>& pred, double seconds);
  // Wakes the thread to look at the clock again (tests move their clock).
  void wake();

 private:
  void loop();
  json state_locked();
  void changed(std::unique_lock<std::mutex>& lk);
  std::optional<std::string> take_window_locked();
  void persist(const json& changes);
  void do_round(std::unique_lock<std::mutex>& lk, bool scheduled);
  void do_request(std::unique_lock<std::mutex>& lk);

  Deps deps_;
  std::mutex mu_;
  std::condition_variable cv_;      // wakes the thread
  std::condition_variable seen_;    // wakes wait_for
  std::thread thread_;
  bool started_ = false;
  bool stopping_ = false;
  Settings settings_;
  reply_desk::Schedule schedule_;
  std::optional<platform::FocusedWindow> window_;
  bool once_ = false;     // run_now while switched off
  bool running_ = false;  // a round in progress
  std::optional<reply_desk::Round> last_round_;
  double last_round_at_ = 0;
  std::optional<RequestState> request_;
  // The requests that were sent (or may have been): never again.
  std::vector<Request> done_;
  std::int64_t version_ = 0;  // counts changes, for wait_for
};

// What a round's balloon says, or "" when it recorded nothing: "3 位招聘者回
// 复了你：澄湖证券科技想要你的简历…" (the count, then the first reply's
// company and what its recruiter did).
std::string round_balloon(const reply_desk::Round& round);

}  // namespace tarvelo::reply_service
