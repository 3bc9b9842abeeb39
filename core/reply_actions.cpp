// The reply desk's actions that the user approved: an answer typed into a
// recruiter's conversation, a resume request card accepted, a follow-up of a
// greeting nobody answered. Each is done once: its state is recorded before
// each step that cannot be taken back, and one that may have reached the
// recruiter (verified, sent, unknown) is refused before anything is touched.
#include <algorithm>

#include "core/click_reliability.h"
#include "core/desktop_owner.h"
#include "core/history_answers.h"
#include "core/humanize.h"
#include "core/message_screen.h"
#include "core/reply_desk.h"
#include "core/reply_desk_site.h"
#include "core/send_loop.h"
#include "core/site_screen.h"
#include "lib/clock.h"
#include "lib/log.h"
#include "lib/utf8.h"

namespace tarvelo::reply_desk {
namespace {

using Look = site_screen::Look;
using site_screen::comparable;

constexpr double CARD_REACH = 4;  // card heights below the request where its accept word may stand

void log_line(const std::string& msg) { write_log_line("[ReplyDesk] " + msg); }

Action outcome(const std::string& o, const std::string& reason) { return Action{o, reason}; }

// Whether one of two texts (as compared) holds the other; empty tells nothing.
bool holds(const std::string& a, const std::string& b) {
  const std::string x = comparable(a), y = comparable(b);
  if (x.empty() || y.empty()) return true;
  return x.find(y) != std::string::npos || y.find(x) != std::string::npos;
}

// Whether the box reads as one of the words and nothing more.
bool is_word(const std::string& text, const std::vector<std::string>& words) {
  const std::string t = comparable(text);
  return std::any_of(words.begin(), words.end(), [&](const std::string& w) { return comparable(w) == t; });
}

// The conversation an action is for, as its header shows it.
struct Want {
  std::string recruiter, company, title;
  std::string who() const {
    std::string s = company;
    if (!recruiter.empty()) s = recruiter + (company.empty() ? "" : "（" + company + "）");
    if (!title.empty()) s += " · " + title;
    return s;
  }
};

bool is_wanted(const message_screen::Header& h, const Want& w) {
  if (!w.recruiter.empty() && comparable(h.recruiter) != comparable(w.recruiter)) return false;
  return holds(h.company, w.company) && holds(h.title, w.title);
}

// What an answer, an acceptance or a follow-up records, with where it stands now.
struct Track {
  explicit Track(std::function<void(const std::string&, const std::string&)> f) : advance(std::move(f)) {}
  std::function<void(const std::string& state, const std::string& reason)> advance;
  std::string state = history::APPROVED;
  std::string reason;  // of the last state
  void operator()(const std::string& s, const std::string& why = "") {
    advance(s, why);
    state = s;
    reason = why;
  }
};

// One action on the site, from the window brought to the front to its end.
class ActionRun : DeskSite {
 public:
  ActionRun(Deps& deps, const site_profile::Profile& profile, Track& track)
      : DeskSite(deps, profile), track_(track), m_(*profile.messages) {}

  // Types `text` into the conversation of `want`.
  // `interrupted`: an attempt before this one ended after typing, so the
  // input may still hold its text.
  std::string type(const Want& want, const std::string& text, const std::string& noun, bool interrupted) {
    const chat_typing::Site site = typing_site();
    const chat_typing::Chat chat = reply_chat();
    const std::string leftover =
        "会话的输入框里可能还留着上次没有发出的文字：请先在网站上清空输入框，再发送一次";
    Look c;
    std::optional<ocr::OcrItem> input;
    try {
      c = open_conversation(want);
      input = chat_typing::find_input(site, chat, true, c);
    } catch (const Missing& m) {
      // A conversation shows by its input's placeholder on some sites.
      if (interrupted) throw Stop{m.reason + "。" + leftover};
      throw;
    }
    if (!input && interrupted) throw Stop{"没有看到输入框的“" + chat.input.front() + "”。" + leftover};
    if (!input) throw Stop{"会话里没有找到输入框（“" + chat.input.front() + "”），不是预期的页面"};
    // The conversation may have changed under the pointer meanwhile.
    check_header(c, want);
    chat_typing::Report report;
    report.noun = noun;
    report.record = [&](const char* state, const std::string& reason, const std::string&) { track_(state, reason); };
    return chat_typing::type_and_send(site, chat, *input, text, report);
  }

  // Clicks the accept word of the newest resume request card in the
  // conversation of `want`.
  std::string accept(const Want& want) {
    Look c = open_conversation(want);
    c = settled(m_.conversation);
    check_header(c, want);
    auto button = accept_button(c);
    if (!button) {
      track_(history::FAILED, "会话里没有找到要简历的卡片上的“" + m_.accept.front() + "”，没有点击");
      return history::FAILED;
    }
    guard(true);
    track_(history::VERIFIED);
    const auto r = click_reliability::click_once(site_screen::centre_x(*button), site_screen::centre_y(*button),
                                                 "reply_desk_同意");
    if (r != click_reliability::OnceResult::clicked) {
      track_(history::UNKNOWN, "点击“" + m_.accept.front() + "”时出错，可能已经同意，按已同意计，不再重试");
      throw Stop{"点击“" + m_.accept.front() + "”时出错，可能已经同意，请在网站上查看"};
    }
    // Confirmed once the card no longer offers it.
    const int polls = std::max(1, static_cast<int>(profile().confirm_timeout / chat_typing::POLL));
    for (int i = 0; i < polls; ++i) {
      clock::sleep_for(chat_typing::POLL);
      Look after = screen().look();
      if (auto risk = screen().risk(after)) {
        track_(history::UNKNOWN, "同意后网站显示“" + *risk + "”，按已同意计，不再重试");
        throw Stop{*risk};
      }
      if (!accept_button(after)) {
        track_(history::SENT);
        return history::SENT;
      }
    }
    track_(history::UNKNOWN, "同意后没能在屏幕上确认，按已同意计，不再重试");
    return history::UNKNOWN;
  }

 private:
  // The conversation's input, send button and what was sent: the
  // conversation and what stands below it.
  chat_typing::Chat reply_chat() const {
    chat_typing::Chat c = chat_typing::job_chat(profile());
    c.region = m_.conversation;
    c.region.bottom = 1;
    return c;
  }

  // Opens the list, then the conversations whose rows name the recruiter
  // or the company, until one's header is the wanted one; failed (nothing
  // typed) when none is.
  Look open_conversation(const Want& want) {
    bring_to_front();
    Look l = open_list();
    std::vector<message_screen::Row> candidates;
    for (const auto& row : rows(l)) {
      const std::string key = comparable(row.key);
      const bool named = (!want.recruiter.empty() && key.find(comparable(want.recruiter)) != std::string::npos) ||
                         (!want.company.empty() && key.find(comparable(want.company)) != std::string::npos);
      if (named) candidates.push_back(row);
    }
    int tries = 0;
    for (const auto& row : candidates) {
      if (++tries > MAX_TRIES) break;
      click(row.x, row.y, "conversation", true);
      humanize::human_wait(1.0, 2.0);
      Look c = until([&](const Look& x) { return shows(x, m_.conversation_anchor); },
                     "会话（“" + m_.conversation_anchor.front() + "”）");
      if (auto h = message_screen::header(m_, c); h && is_wanted(*h, want)) return c;
    }
    throw NotFound{"在消息列表里找不到与" + want.who() + "的会话，没有输入任何内容"};
  }

  void check_header(const Look& c, const Want& want) {
    auto h = message_screen::header(m_, c);
    if (!h || !is_wanted(*h, want))
      throw NotFound{"打开的会话已不是与" + want.who() + "的会话，没有输入任何内容"};
  }

  // The accept word of the newest resume request card, if it still offers it.
  std::optional<ocr::OcrItem> accept_button(const Look& c) {
    std::optional<ocr::OcrItem> card;
    for (const auto& b : c.items)
      if (site_screen::inside(c, m_.conversation, b) && site_screen::contains_any(b.text, m_.resume_request))
        if (!card || b.y > card->y) card = b;
    if (!card) return std::nullopt;
    std::optional<ocr::OcrItem> best;
    for (const auto& b : c.items) {
      if (!site_screen::inside(c, m_.conversation, b) || b.y <= card->y) continue;
      if (b.y - card->y > CARD_REACH * std::max(card->h, 1)) continue;
      // The button's own word: a card that was accepted shows "已同意".
      if (!is_word(b.text, m_.accept)) continue;
      if (!best || b.y < best->y) best = b;
    }
    return best;
  }

 public:
  // Nothing was typed or clicked: the conversation is not there.
  struct NotFound {
    std::string reason;
  };

 private:
  Track& track_;
  const site_messages::Messages& m_;
};

// Holds the desktop and runs `body`; what it came to. Whatever stops it, a
// state that has not ended ends: failed when nothing was pressed, unknown
// when the press may have happened.
Action run_action(Deps& deps, const site_profile::Profile& profile, Track& track, const std::string& what,
                  const std::function<void()>& begin, const std::function<std::string(ActionRun&)>& body) {
  if (!desktop_owner::acquire(OWNER))
    return outcome("busy", "桌面正被" + desktop_owner::holder().value_or("其他任务") + "使用，请稍后再试");
  struct Release {
    ~Release() { desktop_owner::release(OWNER); }
  } release;
  // Approved, with its text, before anything on the screen is touched.
  try {
    begin();
  } catch (const history::Error& e) {
    // Another request took it meanwhile, or it may have been sent.
    log_line(what + "：投递记录不允许开始（" + e.what() + "）");
    return outcome("refused", "这一条已经发出、可能已经发出或正在发送，不会再发一次");
  }
  auto settle = [&](const std::string& why) {
    try {
      if (track.state == history::APPROVED || track.state == history::TYPED)
        track(history::FAILED, why + "，没有发送");
      else if (track.state == history::VERIFIED)
        track(history::UNKNOWN, why + "，可能已经发出，按已发送计，不再重试");
    } catch (const std::exception& e) {
      log_line(std::string("无法记录") + what + "的状态：" + e.what());
    }
  };
  Action a;
  try {
    ActionRun run(deps, profile, track);
    const std::string end = body(run);
    a = outcome(end, end == history::SENT ? "" : track.reason);
  } catch (const ActionRun::NotFound& n) {
    settle(n.reason);
    a = outcome("failed", n.reason);
  } catch (const Stop& s) {
    settle(s.reason);
    a = outcome(track.state == history::SENT || track.state == history::UNKNOWN ? track.state : "stopped", s.reason);
  } catch (const platform::FailSafe&) {
    settle("指针停在屏幕角落，已停止");
    a = outcome("stopped", "指针停在屏幕角落，已停止");
  } catch (const std::exception& e) {
    settle(e.what());
    a = outcome("stopped", e.what());
  }
  if (a.outcome == "unknown" && a.reason.empty()) a.reason = "发送后没能在屏幕上确认，按已发送计，不会再发";
  log_line(what + "：" + a.outcome + (a.reason.empty() ? "" : "（" + a.reason + "）"));
  return a;
}

// The text as it will be typed, or why it cannot be.
std::optional<std::string> bad_text(const std::string& one_line, const std::string& noun) {
  if (one_line.empty()) return noun + "是空的";
  if (utf8::code_points(one_line).size() > MAX_TEXT_CHARS)
    return noun + "太长了（最多 " + std::to_string(MAX_TEXT_CHARS) + " 个字）";
  return std::nullopt;
}

// A state left at verified by a crash (the press may have happened) ends
// unknown before anything else.
const char* const INTERRUPTED = "上次发送时程序中断，可能已经发出，按已发送计，不再重试";

std::string state_words(const std::string& state) {
  if (state == history::SENT) return "已发送";
  return "可能已经发出";
}

}  // namespace

json Action::to_json() const { return json::object({{"outcome", outcome}, {"reason", reason}}); }

Action ReplyDesk::send_answer(const site_profile::Profile& profile, std::int64_t reply_id, const std::string& text) {
  if (!profile.messages) return outcome("refused", "站点配置中没有消息页的设置（messages）");
  if (!deps_.store) return outcome("refused", "投递记录不可用");
  const std::string t = send_loop::one_line(text);
  if (auto why = bad_text(t, "回复")) return outcome("refused", *why);
  try {
    auto reply = history::find_reply(*deps_.store, reply_id);
    if (!reply) return outcome("refused", "找不到这条回复（可能已被删除）");
    if (reply->answer_state == history::VERIFIED)
      history::advance_answer(*deps_.store, reply_id, history::UNKNOWN, INTERRUPTED);
    if (history::may_have_been_sent(reply->answer_state))
      return outcome("refused", "这条回复已经回过了（" + state_words(reply->answer_state) + "），不会再发一次");
    Track track([&](const std::string& s, const std::string& why) {
      history::advance_answer(*deps_.store, reply_id, s, why);
    });
    const Want want{reply->recruiter, reply->company, reply->title};
    const bool interrupted = reply->answer_state == history::TYPED;
    return run_action(
        deps_, profile, track, "回复" + want.who(),
        [&] { history::advance_answer(*deps_.store, reply_id, history::APPROVED, "", t); }, [&](ActionRun& run) { return run.type(want, t, "回复", interrupted); });
  } catch (const history::Error& e) {
    return outcome("refused", std::string("投递记录出错：") + e.what());
  }
}

Action ReplyDesk::accept_resume(const site_profile::Profile& profile, std::int64_t reply_id) {
  if (!profile.messages) return outcome("refused", "站点配置中没有消息页的设置（messages）");
  if (!deps_.store) return outcome("refused", "投递记录不可用");
  try {
    auto reply = history::find_reply(*deps_.store, reply_id);
    if (!reply) return outcome("refused", "找不到这条回复（可能已被删除）");
    if (reply->card != history::CARD_RESUME_REQUEST) return outcome("refused", "这条回复里没有要简历的卡片");
    if (reply->resume_state == history::VERIFIED)
      history::advance_resume(*deps_.store, reply_id, history::UNKNOWN, INTERRUPTED);
    if (history::may_have_been_sent(reply->resume_state))
      return outcome("refused", "已经同意过发送简历（" + state_words(reply->resume_state) + "），不会再点一次");
    Track track([&](const std::string& s, const std::string& why) {
      history::advance_resume(*deps_.store, reply_id, s, why);
    });
    const Want want{reply->recruiter, reply->company, reply->title};
    return run_action(
        deps_, profile, track, "同意发送简历 " + want.who(),
        [&] { history::advance_resume(*deps_.store, reply_id, history::APPROVED); }, [&](ActionRun& run) { return run.accept(want); });
  } catch (const history::Error& e) {
    return outcome("refused", std::string("投递记录出错：") + e.what());
  }
}

Action ReplyDesk::send_follow_up(const site_profile::Profile& profile, const std::string& job_key,
                                 const std::string& text) {
  if (!profile.messages) return outcome("refused", "站点配置中没有消息页的设置（messages）");
  if (!deps_.store) return outcome("refused", "投递记录不可用");
  const std::string t = send_loop::one_line(text);
  if (auto why = bad_text(t, "跟进消息")) return outcome("refused", *why);
  try {
    auto f = history::find_follow_up(*deps_.store, job_key);
    if (!f) return outcome("refused", "投递记录里没有这个打过招呼的职位");
    if (f->state == history::VERIFIED)
      history::advance_follow_up(*deps_.store, job_key, history::UNKNOWN, INTERRUPTED);
    if (history::may_have_been_sent(f->state))
      return outcome("refused", "这个职位已经跟进过（" + state_words(f->state) + "），每个职位只跟进一次");
    if (f->company.empty()) return outcome("refused", "不知道这个职位的公司名称，找不到它的会话");
    Track track([&](const std::string& s, const std::string& why) {
      history::advance_follow_up(*deps_.store, job_key, s, why);
    });
    const Want want{"", f->company, f->title};
    const bool interrupted = f->state == history::TYPED;
    return run_action(
        deps_, profile, track, "跟进 " + want.who(),
        [&] { history::advance_follow_up(*deps_.store, job_key, history::APPROVED, "", t); }, [&](ActionRun& run) { return run.type(want, t, "跟进消息", interrupted); });
  } catch (const history::Error& e) {
    return outcome("refused", std::string("投递记录出错：") + e.what());
  }
}

}  // namespace tarvelo::reply_desk
