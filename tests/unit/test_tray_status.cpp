// The tray beside the work in the background: the reply desk's count of new
// replies as a badge on the tooltip and an item that opens the page at 回复,
// shown together with what the send loop has the tray say.
#include "tray/tray_status.h"

#include <gtest/gtest.h>

#include "lib/files.h"
#include "platform/fake/fake_platform.h"
#include "platform/platform.h"
#include "tests/support/program.h"
#include "tests/support/temp_dir.h"
#include "tray/api.h"
#include "tray/tray_app.h"

namespace tarvelo {
namespace {

std::vector<std::string> menu_texts() {
  std::vector<std::string> t;
  const auto icon = platform::fake::tray_icon();
  for (const auto& item : icon->menu) t.push_back(item.text);
  return t;
}

TEST(TrayStatus, NewRepliesShowAsABadgeAndAnItemBesideTheSendLoopsState) {
  platform::fake::reset();
  test::TempDir dir;
  platform::set_env("TARVELO_APP_DIR", dir.str());
  platform::set_env("TARVELO_PORT", std::to_string(test::free_port()));
  const std::string normal = std::string("Tarvelo · AI求职助理 v") + tray_app::VERSION;
  EXPECT_EQ(tray_app::tray_tooltip(false, 0), normal);
  EXPECT_EQ(tray_app::tray_tooltip(false, 3), normal + " · 3 条新回复");
  EXPECT_EQ(tray_app::tray_tooltip(true, 2), std::string(tray_app::APPROVAL_TOOLTIP) + " · 2 条新回复");

  api::BridgeAPI bridge;
  auto* api = &bridge;
  auto loop = tray_app::send_loop_tray_listener(api);
  auto desk = tray_app::reply_desk_tray_listener(api, 0);
  platform::fake::set_tray_loop([&](const platform::TrayIcon&) {
    loop(json{{"state", "idle"}});
    EXPECT_EQ(platform::fake::tray_icon()->tooltip, normal);
    desk(json{{"on", true}, {"new_replies", 3}});
    EXPECT_EQ(platform::fake::tray_icon()->tooltip, normal + " · 3 条新回复");
    EXPECT_EQ(menu_texts(), (std::vector<std::string>{"▶ 打开界面", "查看回复（3）", "退出 Tarvelo"}));
    // An opener that waits and the replies, both told.
    loop(json{{"state", "awaiting_approval"}, {"pending", {{"title", "后端开发"}, {"opener", "您好"}}}});
    EXPECT_EQ(platform::fake::tray_icon()->tooltip, std::string(tray_app::APPROVAL_TOOLTIP) + " · 3 条新回复");
    EXPECT_EQ(menu_texts(), (std::vector<std::string>{"▶ 打开界面", tray_app::APPROVE_ITEM, "查看回复（3）", "暂停自动投递", "退出 Tarvelo"}));
    // The item opens the page at 回复.
    platform::fake::click_tray_item("查看回复（3）");
    const std::string launcher = files::read_file(platform::user_runtime_dir() /
                                                  ("open-" + std::to_string(tray_app::port()) + ".html"));
    EXPECT_NE(launcher.find("#replies"), std::string::npos) << launcher;
    // All answered or ignored: the badge and the item go.
    loop(json{{"state", "idle"}});
    desk(json{{"on", true}, {"new_replies", 0}});
    EXPECT_EQ(platform::fake::tray_icon()->tooltip, normal);
    EXPECT_EQ(menu_texts(), (std::vector<std::string>{"▶ 打开界面", "退出 Tarvelo"}));
  });
  platform::TrayIcon icon;
  icon.name = "Tarvelo";
  icon.tooltip = normal;
  platform::tray_run(icon);
  platform::set_env("TARVELO_PORT", std::nullopt);
  platform::set_env("TARVELO_APP_DIR", std::nullopt);
}

}  // namespace
}  // namespace tarvelo
