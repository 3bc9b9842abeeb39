#include "core/chat_typing.h"

#include <algorithm>

#include "core/click_reliability.h"
#include "core/history.h"
#include "core/humanize.h"
#include "lib/clock.h"
#include "lib/utf8.h"
#include "platform/platform.h"

namespace tarvelo::chat_typing {

Chat job_chat(const site_profile::Profile& p) {
  return Chat{p.chat, p.chat_input, p.send_button, p.send_by, p.chat_input_timeout, p.confirm_timeout};
}

std::optional<ocr::OcrItem> find_input(const Site& site, const Chat& chat, bool settle, site_screen::Look& l) {
  std::optional<ocr::OcrItem> input;
  const int polls = std::max(1, static_cast<int>(chat.input_timeout / POLL));
  for (int i = 0; i < polls && !input; ++i) {
    if (i) site.wait(POLL);
    l = site.look(true);
    input = site.screen->find_in(l, chat.region, chat.input);
    if (input && settle) {
      l = site.settled_look(chat.region);
      input = site.screen->find_in(l, chat.region, chat.input);
    }
  }
  return input;
}

std::string type_and_send(const Site& site, const Chat& chat, const ocr::OcrItem& input_box, const std::string& text,
                          const Report& report) {
  const std::string& noun = report.noun;
  auto step = [&](const char* s) {
    if (report.step) report.step(s);
  };
  auto failed = [&](const std::string& reason) {
    report.record(history::FAILED, reason, reason);
    return std::string(history::FAILED);
  };
  // What the input holds when the focus left the site's window: said in the
  // record, since nothing more is pressed (not even to clear it).
  std::string in_input;
  auto guard = [&](const char* at) {
    try {
      site.guard();
    } catch (const Stop& s) {
      if (in_input.empty()) throw;
      failed(s.reason + "。" + at + "时停止：网站的输入框里已输入“" + in_input + "”，没有清空，也没有发送");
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

  site.click(input_box, "聊天输入框");
  humanize::human_wait(0.5, 1.0);

  // One character at a time, the focus checked before each.
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = utf8::decode(text, i).length;
    try {
      site.guard();
    } catch (const Stop& s) {
      failed(s.reason + "。输入" + noun + "时停止：网站的输入框里已输入“" + in_input + "”（共 " +
             std::to_string(utf8::code_points(text).size()) + " 个字中的 " +
             std::to_string(utf8::code_points(in_input).size()) + " 个），其余没有输入，没有清空，也没有发送");
      throw;
    }
    humanize::human_type(text.substr(i, n));
    in_input += text.substr(i, n);
    i += n;
  }
  report.record(history::TYPED, "", "");

  // Verify before sending: what the input holds is what was meant.
  step("核对输入");
  guard("核对输入");
  platform::clipboard_set("");
  platform::key_combo({"ctrl", "a"});
  clock::sleep_for(0.3);
  guard("核对输入");
  platform::key_combo({"ctrl", "c"});
  clock::sleep_for(0.3);
  const std::string typed = platform::clipboard_get().value_or("");
  if (typed != text) {
    clear_input();
    return failed("输入框里的文字与" + noun + "不一致，已清空，未发送");
  }
  // The select-all is undone by moving to the end, so the send key sends it whole.
  guard("核对输入");
  platform::key_press("end");

  // A last look before the irreversible step.
  step("发送");
  site_screen::Look l = site.settled_look(chat.region);
  std::optional<ocr::OcrItem> send_button;
  if (chat.send_by == site_profile::SendBy::button) {
    send_button = site.screen->find_in(l, chat.region, chat.send_button);
    if (!send_button) {
      clear_input();
      return failed("没有找到“" + chat.send_button.front() + "”按钮，已清空输入框，未发送");
    }
  }
  guard("发送");
  if (send_button && click_reliability::_is_paused()) {
    clear_input();
    failed("点击保护暂停中（之前的点击多次失败），已清空输入框，未发送");
    throw Stop{"点击保护暂停中，请稍后再继续"};
  }
  // From here on it counts as sent, whatever happens next: recorded as
  // verified first (a crash before the confirmation leaves it verified,
  // never to be sent again). The send is pressed once: an error on the way
  // is an unknown send, never a second press.
  report.record(history::VERIFIED, "", "");
  auto unknown = [&](const std::string& reason, const std::string& event) {
    report.record(history::UNKNOWN, reason, event);
    return std::string(history::UNKNOWN);
  };
  std::string press_error;
  if (send_button) {
    auto r = click_reliability::click_once(site_screen::centre_x(*send_button), site_screen::centre_y(*send_button),
                                           site.send_click_name);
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
    unknown(press_error + "，可能已经发出，按已发送计，不再重试", press_error + "，按已发送计");
    throw Stop{press_error + "，可能已经发出，请在网站上查看"};
  }

  // Confirm: the text shows in the chat and the input is empty again. A
  // notice of the site (a limit, "too often") ends the looking; it stops the
  // caller once the end is recorded.
  step("确认发送");
  bool confirmed = false;
  std::optional<Stop> notice;
  const int polls = std::max(1, static_cast<int>(chat.confirm_timeout / POLL));
  try {
    for (int i = 0; i < polls && !confirmed && !notice; ++i) {
      clock::sleep_for(POLL);
      site_screen::Look c = site.look(false);
      confirmed = site.screen->find_in(c, chat.region, chat.input).has_value() &&
                  site_screen::sent_text_shows(c, chat.region, text);
      if (auto r = site.screen->risk(c)) notice = Stop{*r};
    }
  } catch (const Stop& s) {
    notice = s;
  } catch (...) {
    unknown("发送后确认时出错，按已发送计，不再重试", "发送后没能确认，按已发送计");
    throw;
  }
  std::string end;
  if (confirmed) {
    report.record(history::SENT, "", "");
    end = history::SENT;
  } else {
    end = unknown("发送后没能在屏幕上确认，按已发送计，不再重试", "发送后没能确认，按已发送计");
  }
  if (notice) throw *notice;
  return end;
}

}  // namespace tarvelo::chat_typing
