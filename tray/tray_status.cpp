/*
 * Turns status updates from the send loop and the reply desk into the tray's menu, tooltip and
 * balloons. Each listener writes its part into one shared Shown under that record's lock, then
 * redraws from the whole record, so a change in one source keeps what the other last reported. The
 * send loop's listener must be created first: it installs a fresh record, and the reply desk's
 * then puts its starting count into it.
 */
#include "tray/tray_status.h"

#include <memory>
#include <mutex>

#include "tray/api.h"
#include "tray/page_opening.h"
#include "tray/tray_app.h"

namespace tarvelo::tray_app {
namespace {

// What the tray shows now, told by both listeners.
struct Shown {
  std::mutex mu;
  std::string loop_state = "idle";
  std::string kind = "idle";  // the menu's form of the loop's state
  std::string pending;        // the opener whose balloon was shown
  long long new_replies = 0;
  bool shown_once = false;
  std::string tooltip;
  std::string menu_key;
};

// Guards only the pointer g_shown; the fields have their own mutex. current() lets go of this one
// before a caller locks the record, so the two are not held together.
std::mutex g_mu;
std::shared_ptr<Shown> g_shown = std::make_shared<Shown>();

std::shared_ptr<Shown> current() {
  std::lock_guard lk(g_mu);
  return g_shown;
}

// Sets the menu and the tooltip where they changed (under the Shown's lock).
void show(api::BridgeAPI* api, Shown& s) {
  const std::string tip = tray_tooltip(s.kind == "awaiting_approval", s.new_replies);
  // Built from kind, not the raw state: "running" and "waiting_window" with 3 replies both give
  // "running|3", so moving between them does not rebuild an identical menu.
  const std::string key = s.kind + "|" + std::to_string(s.new_replies);
  if (!s.shown_once || key != s.menu_key) platform::tray_set_menu(tray_menu(api, s.loop_state, s.new_replies));
  if (!s.shown_once || tip != s.tooltip) platform::tray_set_tooltip(tip);
  s.shown_once = true;
  s.menu_key = key;
  s.tooltip = tip;
}

}  // namespace

std::string replies_item(long long n) { return "查看回复（" + std::to_string(n) + "）"; }

std::string tray_tooltip(bool approval_waits, long long new_replies) {
  std::string tip = approval_waits ? std::string(APPROVAL_TOOLTIP) : std::string("Tarvelo · AI求职助理 v") + VERSION;
  if (new_replies > 0) tip += " · " + std::to_string(new_replies) + " 条新回复";
  return tip;
}

std::vector<platform::TrayMenuItem> tray_menu(api::BridgeAPI* api, const std::string& loop_state, long long new_replies) {
  // With a null api only this item and the exit item appear.
  std::vector<platform::TrayMenuItem> menu = {{"▶ 打开界面", true, [] { open_page(); }}};
  if (api && loop_state == "awaiting_approval")
    menu.push_back({APPROVE_ITEM, false, [] { open_page({}, "autosend"); }});
  if (api && new_replies > 0) menu.push_back({replies_item(new_replies), false, [] { open_page({}, "replies"); }});
  if (api && (loop_state == "running" || loop_state == "waiting_window" || loop_state == "awaiting_approval"))
    menu.push_back({"暂停自动投递", false, [api] { api->send_loop_pause(); }});
  else if (api && loop_state == "paused")
    menu.push_back({"继续自动投递", false, [api] { api->send_loop_resume(); }});
  menu.push_back({"退出 Tarvelo", false, [] {
                    platform::tray_stop();
                    platform::exit_now(0);
                  }});
  return menu;
}

std::function<void(const json&)> send_loop_tray_listener(api::BridgeAPI* api) {
  auto shown = std::make_shared<Shown>();
  {
    std::lock_guard lk(g_mu);
    g_shown = shown;
  }
  return [api, shown](const json& status) {
    const std::string state = status.is_object() ? status.value("state", std::string("idle")) : "idle";
    std::string kind = "idle";
    if (state == "running" || state == "waiting_window") kind = "running";
    else if (state == "awaiting_approval" || state == "paused") kind = state;
    std::string pending;
    if (state == "awaiting_approval" && status.contains("pending") && status["pending"].is_object()) {
      const json& p = status["pending"];
      pending = p.value("title", std::string()) + "\n" + p.value("opener", std::string());
    }
    std::lock_guard lk(shown->mu);
    // Stored even when kind stays the same, because the reply desk's listener may build the next
    // menu from it.
    shown->loop_state = state;
    if (kind != shown->kind || !shown->shown_once) {
      shown->kind = kind;
      show(api, *shown);
    }
    // One balloon for each opener that waits.
    if (!pending.empty() && pending != shown->pending) {
      // Remembered before the balloon is tried, so a failed one is logged once and not repeated at
      // every status.
      shown->pending = pending;
      const std::string title = status["pending"].value("title", std::string());
      try {
        platform::tray_notify("Tarvelo：有一条开场白等你确认",
                              (title.empty() ? std::string("开场白") : "“" + title + "”的开场白") +
                                  "已写好。点托盘菜单里的“" + APPROVE_ITEM + "”打开 Tarvelo，看过（可以修改）后发送或跳过。");
      } catch (const std::exception& e) {
        log(std::string("无法显示桌面通知: ") + e.what());
      }
    }
    // Once no opener waits, the memory is dropped, and the same text waiting again later gets a
    // new balloon.
    if (pending.empty()) shown->pending.clear();
  };
}

std::function<void(const json&)> reply_desk_tray_listener(api::BridgeAPI* api, long long shown_count) {
  {
    auto shown = current();
    std::lock_guard lk(shown->mu);
    shown->new_replies = shown_count;
  }
  return [api](const json& state) {
    if (!state.is_object() || !state.contains("new_replies") || !state["new_replies"].is_number_integer()) return;
    const long long n = state["new_replies"].get<long long>();
    // Looked up at every call, not captured, so the count goes to the record of the latest send
    // loop listener.
    auto shown = current();
    std::lock_guard lk(shown->mu);
    // An unchanged count still draws when this record has drawn nothing yet.
    if (n == shown->new_replies && shown->shown_once) return;
    shown->new_replies = n;
    show(api, *shown);
  };
}

}  // namespace tarvelo::tray_app
