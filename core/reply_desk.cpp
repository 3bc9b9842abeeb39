/*
 * Walks the unread conversations of a site's message list, turns what the recruiter newly wrote in
 * each into a history record, and decides when the next walk is due. ReplyDesk::run_round checks
 * what it needs, takes the desktop and hands over to RoundRun, which fills the Round it is given
 * as it goes, so the counts survive a stop that arrives as an exception. A conversation passes
 * from header and messages through the digest check, the job match and the classification to the
 * record. Schedule starts nothing by itself: its owner calls tick with a time and a callback, and
 * the round's outcome steers what follows.
 */
#include "core/reply_desk.h"

#include <cmath>
#include <set>

#include "core/click_reliability.h"
#include "core/desktop_owner.h"
#include "core/humanize.h"
#include "core/jd_reader.h"
#include "core/message_screen.h"
#include "core/pipeline.h"
#include "core/reply_desk_site.h"
#include "core/screenshot.h"
#include "core/site_messages.h"
#include "core/site_screen.h"
#include "lib/log.h"

namespace tarvelo::reply_desk {
namespace {

void log_line(const std::string& msg) { write_log_line("[ReplyDesk] " + msg); }

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) {
    if (!out.empty()) out += "\n";
    out += l;
  }
  return out;
}

class RoundRun : DeskSite {
 public:
  RoundRun(Deps& deps, const site_profile::Profile& profile)
      : DeskSite(deps, profile), deps_(deps), profile_(profile), m_(*profile.messages) {}

  void run(Round& r) {
    bring_to_front();
    Look l = open_list();
    // Keys of the rows clicked in this round. A row that still looks unread after its visit is
    // passed over, so the loop moves on or ends instead of opening it again.
    std::set<std::string> opened;
    while (r.opened < MAX_CONVERSATIONS) {
      // Read anew on each pass, since the list may have moved and coordinates from an earlier look
      // could hit another row. `next` points into this vector and must not be kept beyond the
      // pass.
      const auto rows = DeskSite::rows(l);
      const message_screen::Row* next = nullptr;
      for (const auto& row : rows)
        if (row.unread() && !opened.count(row.key)) {
          next = &row;
          break;
        }
      if (!next) break;
      opened.insert(next->key);
      click(next->x, next->y, "conversation");
      humanize::human_wait(1.0, 2.0);
      // If no anchor word shows in time, until() throws Missing, which ends the whole round and
      // not just this conversation.
      Look c = until([&](const Look& x) { return shows(x, m_.conversation_anchor); },
                     "会话（“" + m_.conversation_anchor.front() + "”）");
      ++r.opened;
      read_conversation(c, r);
      // The list stands beside the open conversation.
      l = until([&](const Look& x) { return shows(x, m_.list_anchor); }, "消息列表");
    }
  }

 private:
  void read_conversation(const Look& c, Round& r) {
    const auto h = message_screen::header(m_, c);
    // Without a header there is nothing to match or record the messages under; the note is kept
    // and the round goes on.
    if (!h) {
      r.notes.push_back("有一个会话读不出招聘者和公司，已跳过");
      return;
    }
    const std::string who = h->recruiter.empty() ? h->company : h->recruiter + "（" + h->company + "）";
    const auto got = message_screen::recruiter_messages(m_, c);
    if (got.messages.empty()) {
      r.notes.push_back(who + "：没有读到新的消息");
      return;
    }
    history::ReplyEvent e;
    e.site = profile_.site;
    e.recruiter = h->recruiter;
    e.company = h->company;
    e.title = h->title;
    // The event keeps the new messages one per line, but only the last of them is classified; the
    // full set reaches the classifier as context.
    e.text = joined(got.messages);
    e.newest = got.messages.back();
    e.card = got.card;
    e.digest = history::reply_digest(e);
    // Asked before the classification, so a reply that is already recorded costs no call to the
    // reply step.
    if (history::has_reply(*deps_.store, e.digest)) {
      ++r.known;
      return;
    }
    // A reply with no matching job is still recorded, only without job key, run and opener.
    if (auto match = history::match_job(*deps_.store, e.site, e.company, e.title, e.recruiter)) {
      e.job_key = match->job_key;
      e.run_id = match->run_id;
      e.opener = match->opener;
    } else {
      r.notes.push_back(who + "：投递记录中没有对应的职位");
    }
    json context = json::object({{"recruiter", e.recruiter},
                                 {"company", e.company},
                                 {"job_title", e.title},
                                 {"messages", got.messages}});
    if (!e.opener.empty()) context["opener"] = e.opener;
    if (!e.card.empty()) context["card"] = e.card;
    // An exception from the classifier becomes the event's failure text, so the reply is still
    // recorded and the next conversation still gets its turn.
    try {
      take_classification(deps_.classify(e.newest, context), e);
    } catch (const std::exception& ex) {
      e.failure = std::string("回复分类失败：") + ex.what();
    }
    if (history::record_reply(*deps_.store, e))
      r.recorded.push_back(e);
    else
      ++r.known;
  }

  Deps& deps_;
  const site_profile::Profile& profile_;
  const site_messages::Messages& m_;
};

}  // namespace

// Here "text" is the newest message alone, not the joined messages that the event holds as its
// text.
json Round::to_json() const {
  json rec = json::array();
  for (const auto& e : recorded)
    rec.push_back({{"recruiter", e.recruiter},
                   {"company", e.company},
                   {"title", e.title},
                   {"text", e.newest},
                   {"intent", e.intent},
                   {"failure", e.failure},
                   {"job_key", e.job_key}});
  return json::object({{"outcome", outcome},
                       {"reason", reason},
                       {"opened", opened},
                       {"known", known},
                       {"recorded", rec},
                       {"notes", notes}});
}

// Clears the four fields first, so an early return leaves a failure and nothing from an earlier
// answer. Intent and confidence are set only after both pass their checks: a known intent with
// confidence 120 ends with the confidence failure and an empty intent.
void take_classification(const json& a, history::ReplyEvent& e) {
  e.intent.clear();
  e.confidence.reset();
  e.summary.clear();
  e.failure.clear();
  if (!a.is_object()) {
    e.failure = "回复分类的回答无法识别";
    return;
  }
  if (auto it = a.find("error"); it != a.end()) {
    e.failure = "回复分类失败：" + (it->is_string() ? it->get<std::string>() : it->dump());
    return;
  }
  auto intent = a.find("intent");
  if (intent == a.end() || !intent->is_string() || !history::is_intent(intent->get<std::string>())) {
    e.failure = "回复分类的回答中没有可识别的意图";
    return;
  }
  auto conf = a.find("confidence");
  // Both 0 and 100 are accepted. The finite test is needed because NaN would slip through the two
  // range comparisons, which are false for it.
  if (conf == a.end() || !conf->is_number() || !std::isfinite(conf->get<double>()) || conf->get<double>() < 0 ||
      conf->get<double>() > 100) {
    e.failure = "回复分类的回答中置信度无效";
    return;
  }
  e.intent = intent->get<std::string>();
  e.confidence = conf->get<double>();
  if (auto s = a.find("summary"); s != a.end() && s->is_string()) e.summary = s->get<std::string>();
}

// Fills the empty hooks once, so later code calls them without a test. The store has no default,
// which is why run_round checks it. A ZoneReads made here lives with this desk and so serves its
// successive rounds.
ReplyDesk::ReplyDesk(Deps deps) : deps_(std::move(deps)) {
  if (!deps_.ocr) deps_.ocr = [](const platform::Image& img) { return jd_reader::_ocr(img); };
  if (!deps_.classify)
    deps_.classify = [](const std::string& text, const json& context) {
      return pipeline::check_reply(json(text), context);
    };
  if (!deps_.zone_reads) deps_.zone_reads = std::make_shared<ZoneReads>();
  if (!deps_.bring_to_front)
    deps_.bring_to_front = [window = deps_.window](const site_profile::Profile&) {
      return !window || activate_site_window(*window);
    };
}

Round ReplyDesk::run_round(const site_profile::Profile& profile) {
  Round r;
  // Must come before RoundRun is built, as its constructor dereferences profile.messages.
  if (!profile.messages) {
    r.outcome = "unavailable";
    r.reason = "站点配置中没有消息页的设置（messages）";
    return r;
  }
  if (!deps_.store) {
    r.outcome = "unavailable";
    r.reason = "投递记录不可用";
    return r;
  }
  // The release guard is declared only after a successful acquire, so the busy return never frees
  // a desktop that someone else holds.
  if (!desktop_owner::acquire(OWNER)) {
    r.outcome = "busy";
    r.reason = "桌面正被" + desktop_owner::holder().value_or("其他任务") + "使用";
    return r;
  }
  struct Release {
    ~Release() { desktop_owner::release(OWNER); }
  } release;
  try {
    // Whatever ends the run early, r keeps the conversations counted and recorded up to then.
    RoundRun(deps_, profile).run(r);
    r.outcome = "done";
  } catch (const Stop& s) {
    r.outcome = "stopped";
    r.reason = s.reason;
  } catch (const platform::FailSafe&) {
    r.outcome = "stopped";
    r.reason = "指针停在屏幕角落，已停止";
  } catch (const std::exception& e) {
    r.outcome = "stopped";
    r.reason = e.what();
  }
  log_line("本轮查看回复：" + r.outcome + (r.reason.empty() ? "" : "（" + r.reason + "）") + "，打开 " +
           std::to_string(r.opened) + " 个会话，新记录 " + std::to_string(r.recorded.size()) + " 条");
  return r;
}

// ------------------------------------------------------------ the schedule

Schedule::Schedule(double interval) : interval_(interval) {}

void Schedule::switch_on(double now) {
  on_ = true;
  next_ = now;
  off_reason_.clear();
}

void Schedule::switch_off(const std::string& why) {
  on_ = false;
  off_reason_ = why;
}

// The next round is counted from the `now` passed in: with an interval of 1800, a round at 1000
// makes the next due at 2800. If the tick comes only at 2900, the one after is due at 4700; missed
// rounds are not made up.
std::optional<Round> Schedule::tick(double now, const std::function<Round()>& round) {
  if (!on_ || now < next_) return std::nullopt;
  if (desktop_owner::holder()) return std::nullopt;  // at the next tick
  Round r = round();
  // Returns before next_ moves, so a round that lost the desktop to someone else is due again at
  // the next tick.
  if (r.outcome == "busy") return r;
  next_ = now + interval_;
  // An "unavailable" round does not switch the schedule off; it is tried again after the interval.
  if (r.outcome == "stopped") switch_off(r.reason);
  return r;
}

}  // namespace tarvelo::reply_desk
