// One job of the send loop: open it, read it, ask the AI, and greet.
#include <algorithm>
#include <cmath>

#include "core/chat_typing.h"
#include "core/click_reliability.h"
#include "core/experiment_outcome.h"
#include "core/humanize.h"
#include "core/jd_reader.h"
#include "core/pipeline.h"
#include "core/scheduler.h"
#include "core/send_loop.h"
#include "lib/clock.h"
#include "lib/log.h"
#include "lib/rng.h"
#include "lib/truthy.h"
#include "lib/utf8.h"

namespace tarvelo::send_loop {
namespace {

constexpr int TOP_SCROLL_NOTCHES = 5;     // notches up per round when scrolling the detail back
constexpr int TOP_SCROLL_ROUNDS = 12;     // rounds at most (the reading scrolls 30 times at most)
constexpr int AI_ERRORS_TO_PAUSE = 3;     // AI failures in a row that pause the run

void log_line(const std::string& msg) { write_log_line(LOG_TAG + msg); }

}  // namespace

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
  bring_site_to_front();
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
  entry.result = result;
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
      status_.drafts.push_back(Pending{entry.title, entry.company, entry.salary, entry.url, entry.score, opener});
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
    const std::string drafted = entry.opener;
    entry.edited = opener != drafted;
    entry.opener = opener;
    // An experiment's opener the user changed is no longer the variant's.
    if (entry.edited && experiment::experiment_of(entry.result)) entry.result["experiment"]["edited"] = true;
    record(entry, APPROVED, entry.edited ? "开场白由你修改后发送（AI 原稿：" + drafted + "）" : "");
  }

  // Only inside a window with quota left.
  if (scheduler::quota_remaining() <= 0) {
    throw RiskStop{"今日配额已用完，本职位未发送"};
  }
  while (!scheduler::can_send()) wait_for_window();

  greet(entry, opener);
  // The pause between two sends, owed to the next job (none follows the last).
  if (entry.state == SENT || entry.state == UNKNOWN) {
    owed_wait_ = scheduler::random_interval();
    owed_browse_ = scheduler::should_simulate_browse();
  }
}

// The chat typing path (core/chat_typing) over this run's looks, focus
// guard and pacing; its stops come back as the run's RiskStop.
chat_typing::Site SendLoop::chat_site() {
  chat_typing::Site site;
  site.screen = &screen_;
  site.guard = [this] { as_chat_stop([&] { guard_input(); }); };
  site.look = [this](bool risks) { return as_chat_stop([&] { return look(risks); }); };
  site.settled_look = [this](const site_profile::Region& r) { return as_chat_stop([&] { return settled_look(r); }); };
  site.wait = [this](double s) { wait(s); };
  site.click = [this](const ocr::OcrItem& box, const char* what) { as_chat_stop([&] { click(box, what); }); };
  site.send_click_name = "send_loop_发送";
  return site;
}

// Opens the chat, types the opener, checks it and sends it. The only code
// that types into the chat or presses its send; the dry mode never gets here.
void SendLoop::greet(JobEntry& entry, const std::string& opener) {
  if (status().options.mode == Mode::dry) throw std::logic_error("the dry mode never types into the chat");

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
  const chat_typing::Site site = chat_site();
  const chat_typing::Chat job_chat = chat_typing::job_chat(profile_);
  auto input = from_chat_stop([&] { return chat_typing::find_input(site, job_chat, true, l); });
  if (!input) throw RiskStop{"点击沟通后没有出现聊天输入框"};
  set_step("输入开场白");
  checkpoint();

  chat_typing::Report report;
  report.noun = "开场白";
  report.step = [this](const char* s) { set_step(s); };
  report.record = [&](const char* state, const std::string& reason, const std::string& event) {
    const std::string st = state;
    if (st == VERIFIED) {
      // From here on the job counts as sent, whatever happens next: counted
      // first, then recorded as verified, which a crash before the
      // confirmation turns into unknown at the next start.
      scheduler::increment_count();
      record(entry, VERIFIED);
      hand_settled_ = true;
      return;
    }
    record(entry, state, reason);
    if (st == TYPED) return;
    {
      std::lock_guard lk(mu_);
      if (st == FAILED) ++status_.failed;
      if (st == UNKNOWN) ++status_.unknown;
      if (st == SENT) ++status_.sent;
    }
    if (st == SENT) {
      add_event("sent", entry.title + "：已发送开场白");
      log_line(entry.title + " sent");
      if (auto e = experiment::experiment_of(entry.result)) deps_.experiment_sent(*e);
    } else {
      add_event(st, entry.title + "：" + event);
      log_line(entry.title + " " + st + "：" + reason);
    }
  };
  from_chat_stop([&] { return chat_typing::type_and_send(site, job_chat, *input, opener, report); });
}

}  // namespace tarvelo::send_loop
