// Typing a message into a site's chat input and sending it exactly once:
// the one path by which anything Tarvelo writes reaches a recruiter (the
// send loop's opener, the reply desk's answers and follow-ups).
//
//   - the text is typed one character at a time, the focus checked before
//     each (and before every other key or click): when it left the site's
//     window nothing more is pressed, not even to clear what was typed, and
//     the record says what the input holds;
//   - what the input holds is copied back and compared with the text; a
//     difference clears the input and sends nothing;
//   - "verified" is recorded before the one press of send, which is never
//     repeated: an error on the way makes the send unknown;
//   - the send is confirmed on the screen (the text shows in the chat and
//     the input is empty again), else it is unknown.
//
// The caller owns the looks, the focus guard and the pacing; each stop
// comes out as Stop after its state was recorded.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/ocr_item.h"
#include "core/site_profile.h"
#include "core/site_screen.h"

namespace tarvelo::chat_typing {

// Seconds between two looks while waiting for the screen.
inline constexpr double POLL = 0.5;

// Raised to stop at once, with the reason in the user's words. The caller's
// own hooks raise it too (a lost focus, a screen that must stop the work).
struct Stop {
  std::string reason;
};

// Where the chat stands on the screen and how it sends.
struct Chat {
  site_profile::Region region;        // the input, the send button and what was sent show here
  std::vector<std::string> input;     // the input's placeholder words
  std::vector<std::string> send_button;
  site_profile::SendBy send_by = site_profile::SendBy::button;
  double input_timeout = 10;    // s to wait for the input
  double confirm_timeout = 8;   // s to wait for what was sent to show
};
// The chat of a job page, as the profile describes it.
Chat job_chat(const site_profile::Profile& profile);

// What the path uses of its caller.
struct Site {
  const site_screen::Screen* screen = nullptr;  // finds words and risks in a look
  // Before every key press, typing burst, clear and click: raises Stop when
  // the focus is not in the site's window (the corner fail-safe may raise
  // platform::FailSafe).
  std::function<void()> guard;
  // A look at the site's window; with `check_risks`, Stop at a risk word.
  std::function<site_screen::Look(bool check_risks)> look;
  // A look in which the region shows what it showed in the look before.
  std::function<site_screen::Look(const site_profile::Region& region)> settled_look;
  // Pacing between looks, honouring the caller's stop and pause.
  std::function<void(double seconds)> wait;
  // An ordinary click (the click helper may retry it).
  std::function<void(const ocr::OcrItem& box, const char* what)> click;
  // The click helper's name of the send press ("send_loop_发送").
  std::string send_click_name;
};

// What the path reports, in order. `record` gets TYPED, then VERIFIED
// (before the press: what counts the send counts it there), then one end:
// SENT, UNKNOWN or FAILED, each with its reason and a short text for the
// user's list of events. Each is recorded before the path goes on.
struct Report {
  std::function<void(const char* state, const std::string& reason, const std::string& event)> record;
  // The step now under way: "核对输入", "发送", "确认发送".
  std::function<void(const char* step)> step;
  // What the text is called in the record ("开场白", "回复", ...).
  std::string noun = "开场白";
};

// Waits for the chat input (its placeholder in the chat region), a look
// every POLL up to the chat's input_timeout; with `settle`, in a look where
// the chat stopped moving. `last` is the last look taken.
std::optional<ocr::OcrItem> find_input(const Site& site, const Chat& chat, bool settle, site_screen::Look& last);

// Clicks the input, types `text`, checks it and sends it, as above. The
// end state it recorded (SENT, UNKNOWN or FAILED); Stop after a lost focus,
// a paused click guard, a press that failed or a notice of the site after
// the send, with the state recorded first.
std::string type_and_send(const Site& site, const Chat& chat, const ocr::OcrItem& input, const std::string& text,
                          const Report& report);

}  // namespace tarvelo::chat_typing
