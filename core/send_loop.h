// The send loop: works through the recruiting site's job list the way a
// person would and greets recruiters with the checked opener, one job after
// another, inside the sending windows and within the daily quota, never twice
// for the same job, and stopping at once at anything unexpected.
//
// It sees the site only through screen captures and OCR, the clipboard and
// the address bar, and acts only with the pointer and the keyboard.
//
// Per job, a state is recorded in the job store before each step that cannot
// be taken back:
//   found -> read -> scored -> drafted -> (approved) -> typed -> verified
//         -> sent | skipped(reason) | unknown | failed(reason)
// "verified" is written before the send is pressed (and the day's count is
// raised then): a job that reached it is never opened again, and a crash
// between pressing and confirming leaves it to become "unknown" at the next
// start. After the press the run records "sent" (the opener shows in the
// chat) or "unknown" before anything else, also when the site then shows a
// notice that pauses or stops the run.
//
// The run works in one window, the site's. Before it looks, it brings that
// window back to the front (the user may have clicked Tarvelo's page
// meanwhile).
#pragma once

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/chat_typing.h"
#include "core/history.h"
#include "core/jd_reader.h"
#include "core/job_store.h"
#include "core/ocr_item.h"
#include "core/site_check.h"
#include "core/site_profile.h"
#include "core/site_screen.h"
#include "lib/json_text.h"
#include "platform/platform.h"

namespace tarvelo::send_loop {

// ------------------------------------------------------------ the loop

enum class Mode { dry, confirm, auto_send };
// "dry", "confirm", "auto"
const char* mode_name(Mode m);
std::optional<Mode> parse_mode(const std::string& text);

struct Options {
  Mode mode = Mode::confirm;
  int max_jobs = 20;   // jobs opened in this run
  int min_score = 60;  // skip below this match score
  // The site's window: every key and click of the run goes to it and to
  // nothing else. Empty: the window that has the focus when the run starts,
  // when it passes the reader's rule (a browser window that does not show
  // Tarvelo's own page).
  std::optional<platform::FocusedWindow> window;
};
inline constexpr int MAX_JOBS_LIMIT = 200;
// The longest opener the loop types (code points).
inline constexpr std::size_t MAX_OPENER_CHARS = 500;
// Seconds between two looks while waiting for the screen.
inline constexpr double POLL = chat_typing::POLL;
// Looks for the job page after a card was clicked.
inline constexpr int OPEN_TRIES = 8;
// Events kept for the page.
inline constexpr std::size_t MAX_EVENTS = 50;

struct Event {
  double at = 0;
  std::string kind;  // "info", "sent", "skipped", "failed", "unknown", "stop"
  std::string text;
};

// A drafted opener waiting for the user (confirm mode), or one of a dry
// run's drafts.
struct Pending {
  std::string title;
  std::string company;
  std::string salary;
  std::string url;
  std::optional<int> score;
  std::string opener;
};

struct Status {
  // "idle", "running", "waiting_window", "awaiting_approval", "paused",
  // "stopped", "finished"
  std::string state = "idle";
  std::string step;     // what the running loop does now
  std::string reason;   // why it paused, stopped or finished
  Options options;
  std::string site;
  std::optional<JobEntry> current;
  std::optional<Pending> pending;
  std::vector<Pending> drafts;   // a dry run's drafts, in order
  bool stopped_by_user = false;  // "stopped" because the user asked for it
  std::string waiting_until;  // "HH:MM" of the window it waits for
  int opened = 0, sent = 0, skipped = 0, failed = 0, unknown = 0, drafted = 0;
  std::deque<Event> events;  // newest last
  double started = 0, ended = 0;
  // The last check of the site (by the page or at a run's start), without its picture.
  std::optional<site_check::Report> check;

  json to_json() const;
};

// Everything the loop uses beyond the platform and the scheduler; each has
// the real default when left empty.
struct Deps {
  // Text boxes of a whole-screen capture (default: the reader's engines).
  std::function<ocr::OcrResult(const platform::Image&)> ocr;
  // The job description open in the browser (default: the reader).
  std::function<std::string(const std::string& site)> read_jd;
  // P1..P5 for one job (default: the pipeline's process_job, with the opener
  // drawn from a running experiment on the opener step).
  std::function<json(const std::string& jd_text, const std::string& resume, const json& card_fields)> process_job;
  // A greeting whose opener an experiment's variant wrote went out (the
  // result's "experiment"; default: the event "sent" to the backend).
  std::function<void(const json& experiment)> experiment_sent;
  // The stored resume.
  std::function<std::string()> resume;
  // False while the AI steps refuse every call (the pipeline's breaker).
  std::function<bool()> ai_available;
  // The job history (required).
  std::shared_ptr<JobStore> store;
  // A desktop notification (the tray's balloon); failures are ignored.
  std::function<void(const std::string& title, const std::string& message)> notify;
  // Called (on the loop's thread or the caller's) after every change of state.
  std::function<void(const Status&)> on_change;
  // Recognise only the part of the screen that changed since the last look
  // (the boxes elsewhere are the same pixels, so the same text).
  bool ocr_changes_only = true;
};

// What start() calls the site's window when it refuses the focused one.
inline const jd_reader::TargetWords SITE_WINDOW_WORDS{"招聘网站的窗口", "职位列表"};

// Raised by `start` when a run cannot begin.
class StartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The site's window for a run or a check of the site that was given none:
// the one the user clicked during the page's countdown, which has the focus
// now, by the reader's rule (jd_reader::target_window with SITE_WINDOW_WORDS).
// Raises StartError saying what to do when it is Tarvelo's own page, no
// browser, or none, or when the desktop's windows cannot be read.
platform::FocusedWindow focused_site_window();

class SendLoop {
 public:
  explicit SendLoop(Deps deps = {});
  ~SendLoop();  // stops a run and waits for its thread
  SendLoop(const SendLoop&) = delete;
  SendLoop& operator=(const SendLoop&) = delete;

  // Starts a run on a thread of its own; StartError while one runs, for
  // options out of range, or when the site's window (given, or the one with
  // the focus now) is Tarvelo's own page, no browser, or none (the reader's
  // rule), with nothing recorded.
  void start(const site_profile::Profile& profile, const Options& options);
  // Checks the site on the live page (on the calling thread; StartError
  // while a run or another check is going): finds the list and a card with
  // its title, company and salary, opens that job and finds its title and
  // its chat (or contacted) button; with `open_chat`, opens the chat and
  // finds its input and send control. Never types or sends. The report
  // comes with a picture of the window with what was found framed.
  site_check::Report check_site(const site_profile::Profile& profile, bool open_chat,
                                const std::optional<platform::FocusedWindow>& window = std::nullopt);
  // The last check's report with its picture, if any.
  std::optional<site_check::Report> last_check() const;
  // Ends the run at the next step (a job in progress keeps its last state).
  void stop();
  // Holds the run at the next step until resume() or stop().
  void pause();
  void resume();
  // Confirm mode: sends the pending opener, or `edited` instead of it (the
  // text of the page's box, checked as the AI's opener is: not empty, one
  // line, at most MAX_OPENER_CHARS). An error text when nothing waits or the
  // text cannot be sent.
  std::optional<std::string> approve(const std::optional<std::string>& edited = std::nullopt);
  std::optional<std::string> skip_pending();

  Status status() const;
  // A run's thread is alive (running, waiting or paused).
  bool active() const;
  // Waits (real time) until `pred` holds for the status; false on time-out.
  bool wait_for(const std::function<bool(const Status&)>& pred, double seconds) const;
  // Waits until the run's thread has ended.
  void join();

 private:
  struct Abandon {};   // leave the job where it stands and look again
  struct Stopped {};   // end the run
  struct RiskStop {
    std::string reason;
  };

  using Look = site_screen::Look;
  using Card = site_screen::Card;

  void run();
  void run_job(const Card& card);
  // The check itself; `in_run`: a risk on the page is the run's RiskStop, and
  // the job it opened is `pre_opened_`.
  site_check::Report inspect(bool open_chat, bool in_run);
  // The first card of the look not tried in this run nor settled before.
  std::optional<Card> next_card(const std::vector<Card>& cards);
  JobEntry entry_for(const Card& card) const;
  // A look in which `r` shows the same as in the look before it (the screen
  // stopped moving there); RiskStop when it keeps changing.
  Look settled_look(const site_profile::Region& r);
  // Scrolls the detail up until it no longer moves; the look at its top.
  Look scroll_detail_to_top();
  void greet(JobEntry& entry, const std::string& opener);
  // The chat typing path's view of this run (core/chat_typing.h).
  chat_typing::Site chat_site();
  // Runs `f`, the chat typing path's Stop raised as the run's RiskStop.
  template <class F>
  static auto from_chat_stop(F&& f) -> decltype(f()) {
    try {
      return f();
    } catch (const chat_typing::Stop& s) {
      throw RiskStop{s.reason};
    }
  }
  // Runs `f`, the run's RiskStop raised as the chat typing path's Stop.
  template <class F>
  static auto as_chat_stop(F&& f) -> decltype(f()) {
    try {
      return f();
    } catch (const RiskStop& r) {
      throw chat_typing::Stop{r.reason};
    }
  }

  // Before every action: stop, pause, the corner fail-safe.
  void checkpoint();
  void guard_corner();
  // Before every key, typing burst, paste, clear and click: the corner
  // fail-safe, and the focus still in the site's window (RiskStop when not;
  // nothing more may be pressed then).
  void guard_input();
  // The site's window back in front with the focus when Tarvelo's own page
  // or no window has it (waited for up to 3 s), else RiskStop. Another
  // program's window is left to the focus guard.
  void bring_site_to_front();
  // A capture of the site's window, brought to the front first, checked for
  // risks (`check_risks`); RiskStop when one shows.
  Look look(bool check_risks = true);
  void click(const ocr::OcrItem& box, const char* what);
  void click_at(int x, int y, const char* what);
  // A click that cannot be taken back: one press, never retried.
  void click_irreversible(const ocr::OcrItem& box, const char* what);
  std::string read_address();
  // Waits `seconds` of pacing in short slices, honouring stop and pause.
  void wait(double seconds);
  // Until a sending window opens; false when the run should end instead.
  void wait_for_window();

  void record(JobEntry& entry, const char* state, const std::string& reason = "");
  void set_step(const std::string& step);
  void add_event(const std::string& kind, const std::string& text);
  void pause_for(const std::string& reason);  // a risk stop: pause with a reason, notify
  void finish(const std::string& state, const std::string& reason);
  void changed();

  Deps deps_;
  site_profile::Profile profile_;
  site_screen::Screen screen_;  // the site's screen, as of the last look
  // The site's window, set by start() (or at the first look when no window
  // had the focus then); its rectangle as of the last check.
  std::optional<platform::FocusedWindow> site_window_;
  // The pause owed after a send, taken only when another job follows.
  double owed_wait_ = 0;
  bool owed_browse_ = false;
  // The job in hand reached verified: it stays counted and is never put back.
  bool hand_settled_ = false;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Status status_;
  bool stop_requested_ = false;
  bool pause_requested_ = false;
  std::optional<std::string> decision_;  // "approve" / "skip" for the pending opener
  std::optional<std::string> edited_;
  std::thread thread_;
  bool thread_alive_ = false;
  // Cards opened in this run, so none is opened twice.
  std::vector<std::string> tried_;
  // Cards already reported as not to be told apart on the list.
  std::set<std::string> reported_alike_;
  int ai_errors_ = 0;
  bool checking_ = false;                  // check_site() is going
  bool checked_ = false;                   // this run's check passed
  std::optional<std::string> pre_opened_;  // the card the check left open
  std::optional<site_check::Report> last_check_;
};

// Helpers, open to tests.

// The screen-reading helpers the loop's tests use by these names.
using site_screen::comparable;
using site_screen::contains_prefix;
using site_screen::read_changes;
// `text` made safe to type into a one-line chat input: line breaks and tabs
// become one space, other control characters go, spaces at both ends go.
std::string one_line(const std::string& text);

}  // namespace tarvelo::send_loop
