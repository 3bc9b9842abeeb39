// The reply desk: reads recruiters' answers off the site's message pages the
// way a person would, matches each conversation to the job it answers,
// classifies the newest message with the reply step and records it in the
// job history.
//
// A round brings the site's window to the front, opens the message list and
// then, for each conversation with something unread (at most
// MAX_CONVERSATIONS), opens it and reads what the recruiter wrote since the
// user's last message. It clicks, and it types nothing: it never writes into
// a conversation, never accepts a card and never sends.
//
// It holds the desktop (desktop_owner) for the whole round, and a round stops
// at once at a risk word, a limit notice or a login page (the site profile's
// words, as for the send loop), at a screen that shows none of the anchors it
// expects, and at the pointer's fail-safe corner.
//
// A reply already recorded (the same conversation and text) is not recorded
// again, so a round over nothing new records nothing.
//
// Writing into a conversation is for the user's approved actions alone
// (send_answer, accept_resume, send_follow_up), one at a time: each holds
// the desktop, finds the conversation by its header, checks the header
// again before it types or clicks a card, types through the chat typing
// path (core/chat_typing.h), and records its state before each step that
// cannot be taken back, so that nothing is ever sent twice, not even after
// a crash.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/history.h"
#include "core/history_replies.h"
#include "core/ocr_item.h"
#include "core/site_profile.h"
#include "lib/json_text.h"
#include "platform/platform.h"

namespace tarvelo::reply_desk {

inline constexpr int MAX_CONVERSATIONS = 10;
inline constexpr double DEFAULT_INTERVAL = 30 * 60;  // s between rounds
// The name the desk holds the desktop under.
inline constexpr const char* OWNER = "reply_desk";

// What one round did.
struct Round {
  // "done"; "stopped" (reason: a risk, a login, an unknown screen, the
  // fail-safe); "busy" (the desktop is someone else's); "unavailable" (no
  // message part in the profile, the history closed).
  std::string outcome;
  std::string reason;
  int opened = 0;  // conversations opened
  int known = 0;   // of them, with nothing that was not recorded before
  std::vector<history::ReplyEvent> recorded;
  std::vector<std::string> notes;  // conversations passed over, and why

  json to_json() const;
};

// What the enlarged reads of the list's unread zones found, by the zone's
// pixels: a zone that shows what it showed when it was last read is not
// read again, so a round over an unchanged list costs one look. Kept by
// whoever runs the rounds, across them.
class ZoneReads {
 public:
  static std::uint64_t key(const platform::Image& zone);
  std::optional<int> find(std::uint64_t key) const;
  void keep(std::uint64_t key, int badge);

 private:
  static constexpr std::size_t MAX_KEPT = 256;
  mutable std::mutex mu_;
  std::map<std::uint64_t, int> kept_;
};

// Everything a round uses beyond the platform; each has the real default
// when left empty.
struct Deps {
  // Text boxes of a capture (default: the reader's engines).
  std::function<ocr::OcrResult(const platform::Image&)> ocr;
  // The reply step for a recruiter's message with its context (default: the
  // pipeline's check_reply). Its answer: {"intent", "confidence", "summary"},
  // or an error object.
  std::function<json(const std::string& reply_text, const json& context)> classify;
  // Brings the site's window to the front; false when there is none
  // (default: activate_site_window of `window` below; without one, the
  // window in front is taken as the site's, and the anchors tell).
  std::function<bool(const site_profile::Profile&)> bring_to_front;
  // The job history (required).
  std::shared_ptr<history::Store> store;
  bool ocr_changes_only = true;
  // The site's window: every key and click of an action goes to it, the
  // focus checked before each. Empty: the window that has the focus once
  // the site was brought to the front. With it, the default bring_to_front
  // activates it (platform activate_window) and waits for the focus.
  std::optional<platform::FocusedWindow> window;
  // Default: one of the desk's own, for its rounds.
  std::shared_ptr<ZoneReads> zone_reads;
};

// The longest answer or follow-up typed (code points).
inline constexpr std::size_t MAX_TEXT_CHARS = 500;
// Conversations opened at most while looking for the one an action is for.
inline constexpr int MAX_TRIES = 5;

// What an action did.
struct Action {
  // "sent", "unknown" (pressed, not confirmed: counted as sent), "failed"
  // (nothing was sent), "refused" (not begun: bad input, done before),
  // "busy" (the desktop is someone else's), "stopped" (a risk, a login, an
  // unknown screen, a lost focus, the fail-safe; nothing was sent unless
  // the reason says it may have been).
  std::string outcome;
  std::string reason;
  json to_json() const;
};

class ReplyDesk {
 public:
  explicit ReplyDesk(Deps deps);
  // One round over the site of `profile`, on the calling thread.
  Round run_round(const site_profile::Profile& profile);

  // The user's approved actions, each on the calling thread (core/reply_actions.cpp).
  // Types `text` as the answer to reply `reply_id`.
  Action send_answer(const site_profile::Profile& profile, std::int64_t reply_id, const std::string& text);
  // Clicks the accept word ("同意") of the resume request card in the
  // reply's conversation.
  Action accept_resume(const site_profile::Profile& profile, std::int64_t reply_id);
  // Types `text` as the one follow-up of the greeted job `job_key`.
  Action send_follow_up(const site_profile::Profile& profile, const std::string& job_key, const std::string& text);

 private:
  Deps deps_;
};

// Brings `window` to the front with the focus and waits (up to 3 s) until it
// has it; false when it is gone or will not come.
bool activate_site_window(const platform::FocusedWindow& window);

// When rounds are due: every `interval` seconds while switched on, never
// while someone else holds the desktop (then at the next tick), and switched
// off by a round that stopped, until the user switches it on again.
class Schedule {
 public:
  explicit Schedule(double interval = DEFAULT_INTERVAL);
  void switch_on(double now);  // the first round is due at once
  void switch_off(const std::string& why = "");
  bool on() const { return on_; }
  // Why it was switched off by a round, or "".
  const std::string& off_reason() const { return off_reason_; }
  double next_due() const { return next_; }
  // Runs `round` when one is due at `now`; what it did, or nothing.
  std::optional<Round> tick(double now, const std::function<Round()>& round);

 private:
  double interval_;
  bool on_ = false;
  double next_ = 0;
  std::string off_reason_;
};

// A reply step's answer as recorded: sets intent, confidence and summary, or
// the failure; never a class it did not give.
void take_classification(const json& answer, history::ReplyEvent& reply);

}  // namespace tarvelo::reply_desk
