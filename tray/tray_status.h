// What the tray shows of the work in the background: the menu and the
// tooltip follow the send loop (pause, go on, an opener that waits) and the
// reply desk (a badge with the count of new replies, an item that opens the
// page at 回复), with one balloon for each opener that waits and one for each
// round of the reply desk that found something.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "lib/json_text.h"
#include "platform/platform.h"

namespace tarvelo::api {
class BridgeAPI;
}

namespace tarvelo::tray_app {

// The tray's menu for the send loop's state and the count of new replies.
std::vector<platform::TrayMenuItem> tray_menu(api::BridgeAPI* api, const std::string& loop_state, long long new_replies = 0);
// The tooltip: the program's name and version, or that an opener waits;
// then the count of new replies when there are any.
std::string tray_tooltip(bool approval_waits, long long new_replies);
// "查看回复（3）"
std::string replies_item(long long new_replies);

// Told the reply desk's every state (as the page sees it, with
// "new_replies"): the badge and the menu follow it. Shares what the tray
// shows with the latest send_loop_tray_listener (tray_app.h); `shown` is the
// count the icon was made with.
std::function<void(const json&)> reply_desk_tray_listener(api::BridgeAPI* api, long long shown = 0);

}  // namespace tarvelo::tray_app
