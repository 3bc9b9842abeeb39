// The send loop's check of the site: the profile's anchors on the live page,
// found or missing, without typing or sending.
#include <algorithm>

#include "core/humanize.h"
#include "core/send_loop.h"
#include "lib/clock.h"
#include "lib/log.h"

namespace tarvelo::send_loop {

// Runs a check on its own, outside a run. The state is set up under mu_, but inspect is called
// without it, because inspect takes mu_ itself to store the report.
site_check::Report SendLoop::check_site(const site_profile::Profile& profile, bool open_chat,
                                        const std::optional<platform::FocusedWindow>& window) {
  std::optional<platform::FocusedWindow> w = window;
  if (!w) w = focused_site_window();
  {
    // Both refusals and the claim through checking_ share one lock, so two callers cannot both get
    // past the tests. The profile, screen and window are replaced only afterwards, so a refused
    // call leaves those of a running loop untouched.
    std::lock_guard lk(mu_);
    if (thread_alive_) throw StartError("自动投递正在运行，请先停止再检查网站");
    if (checking_) throw StartError("已经在检查网站");
    checking_ = true;
    profile_ = profile;
    screen_ = site_screen::Screen(profile, deps_.ocr, deps_.ocr_changes_only);
    site_window_ = w;
    stop_requested_ = pause_requested_ = false;
    tried_.clear();
  }
  site_check::Report rep;
  try {
    rep = inspect(open_chat, false);
  } catch (...) {
    // Without this reset every later check would be refused as already running. The loop's own
    // stops do not arrive here: with in_run false, inspect turns them into the report's stopped
    // text.
    std::lock_guard lk(mu_);
    checking_ = false;
    throw;
  }
  {
    std::lock_guard lk(mu_);
    checking_ = false;
  }
  // inspect called changed() while checking_ was still true; this call follows once the flag has
  // dropped.
  changed();
  return rep;
}

std::optional<site_check::Report> SendLoop::last_check() const {
  std::lock_guard lk(mu_);
  return last_check_;
}

// Walks from the list to a card, its detail and perhaps its chat, adding anchors as it gets there.
// A step not reached adds none, so ok covers only what was looked for.
site_check::Report SendLoop::inspect(bool open_chat, bool in_run) {
  site_check::Report rep;
  rep.at = clock::now_epoch();
  std::vector<ocr::OcrItem> framed;
  auto anchor = [&](const std::string& name, bool found, const std::string& text, const std::string& hint) {
    rep.anchors.push_back(site_check::Anchor{name, found, found ? text : "", found ? "" : hint});
  };
  try {
    Look l = settled_look(profile_.list);
    const std::vector<Card> cards = screen_.cards(l);
    // A run opens the job it will greet first; the page's check any job.
    std::optional<Card> card = in_run ? next_card(cards) : (cards.empty() ? std::nullopt : std::optional(cards.front()));
    // When next_card gives nothing but the list has cards, the first one still has its fields
    // checked, though no job is opened.
    const Card* shown = card ? &*card : (cards.empty() ? nullptr : &cards.front());
    anchor("职位列表里的卡片", shown != nullptr, shown ? std::to_string(cards.size()) + " 张" : "",
           "列表区域里没有找到薪资：检查 card.pattern 是否符合网站上薪资的写法，regions.list 是否框住了职位列表");
    if (shown) {
      framed.insert(framed.end(), shown->boxes.begin(), shown->boxes.end());
      // A title equal to the salary counts as missing: the card's salary line was then read in its
      // place.
      anchor("卡片上的职位名称", !shown->title.empty() && shown->title != shown->salary, shown->title,
             "卡片上没有读到职位名称：检查 regions.list 是否包含卡片的整块");
      anchor("卡片上的公司", !shown->company.empty(), shown->company,
             "卡片上没有读到公司：检查 regions.list 是否包含卡片的整块（公司那一行也要在里面）");
      anchor("卡片上的薪资", !shown->salary.empty(), shown->salary, "检查 card.pattern");
    }
    if (card) {
      click_at(card->x, card->y, "职位卡片");
      humanize::human_wait(1.0, 2.0);
      bool title = false;
      std::optional<ocr::OcrItem> chat, contacted;
      // The previous job's page may still be on screen, so a button alone does not end the wait;
      // the title must show too. When the tries run out, the last look decides which anchors are
      // missing.
      for (int i = 0; i < OPEN_TRIES; ++i) {
        if (i) wait(POLL);
        l = look();
        title = screen_.shows_title(l, card->title);
        chat = screen_.find_in(l, profile_.detail, profile_.chat_button);
        contacted = screen_.find_in(l, profile_.detail, profile_.contacted);
        if (title && (chat || contacted)) break;
      }
      // run_job compares this key with its card and skips the click when the job is already open.
      if (in_run) pre_opened_ = card->key;
      anchor("职位详情里的职位名称", title, card->title,
             "打开职位后详情区域里没有这个职位的名称：检查 regions.detail 是否框住了职位详情");
      const auto button = chat ? chat : contacted;
      if (button) framed.push_back(*button);
      anchor("沟通按钮（或“已沟通”的字样）", button.has_value(), button ? button->text : "",
             "详情区域里没有找到 chat_button 或 contacted 里的字：按网站上按钮的字修改它们");
      // The press cannot be taken back, so it needs the caller's leave and a page without the
      // contacted words.
      if (open_chat && chat && !contacted) {
        click_irreversible(*chat, "沟通按钮");
        const auto input = from_chat_stop(
            [&] { return chat_typing::find_input(chat_site(), chat_typing::job_chat(profile_), false, l); });
        if (input) framed.push_back(*input);
        anchor("聊天输入框", input.has_value(), input ? input->text : "",
               "打开聊天后没有找到 chat_input 里的字（输入框里的提示文字）：检查它和 regions.chat");
        if (profile_.send_by == site_profile::SendBy::button) {
          auto send = screen_.find_in(l, profile_.chat, profile_.send_button);
          if (send) framed.push_back(*send);
          anchor("发送按钮", send.has_value(), send ? send->text : "",
                 "聊天区域里没有找到 send_button 里的字：按网站上发送按钮的字修改它");
        }
      }
    }
  } catch (const RiskStop& r) {
    // In a run the stop goes on to the caller and no report is stored. Otherwise it ends the
    // check, and the anchors gathered so far are kept.
    if (in_run) throw;
    rep.stopped = r.reason;
  } catch (const Abandon&) {
    if (in_run) throw;
    rep.stopped = "检查被暂停打断";
  } catch (const Stopped&) {
    if (in_run) throw;
    rep.stopped = "检查已停止";
  }
  // all_of is true for an empty list, so a check without anchors has to be ruled out separately.
  rep.ok = rep.stopped.empty() && !rep.anchors.empty() &&
           std::all_of(rep.anchors.begin(), rep.anchors.end(), [](const auto& a) { return a.found; });
  // The picture: the window as last seen, what was found framed.
  const platform::Image& img = screen_.last_image();
  if (!img.rgb.empty()) {
    const site_screen::Area at = screen_.last_area();
    // Boxes are in screen pixels and the picture starts at the window's corner: with the area at x
    // 400, a box at x 500 is drawn at 100.
    for (auto& b : framed) b.x -= at.x, b.y -= at.y;
    try {
      rep.png = platform::encode_png(site_check::draw_boxes(img, framed));
    } catch (const platform::Error& e) {
      write_log_line(std::string(LOG_TAG) + "检查网站的截图没能保存：" + e.what());
    }
  }
  {
    std::lock_guard lk(mu_);
    last_check_ = rep;
    // The status carries the report without its picture; last_check_ keeps the PNG.
    status_.check = rep;
    status_.check->png.clear();
  }
  changed();
  write_log_line(std::string(LOG_TAG) + "检查网站：" + std::string(rep.ok ? "通过" : "未通过") +
                 (rep.ok ? "" : "（" + (rep.stopped.empty() ? "没有找到" + rep.missing() : rep.stopped) + "）"));
  return rep;
}

}  // namespace tarvelo::send_loop
