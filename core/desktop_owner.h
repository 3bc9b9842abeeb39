// The desktop (pointer, keyboard focus, clipboard) is one resource: a
// job-description reading, the send loop and the reply desk each hold it
// while they act, and none starts while another holds it.
#pragma once

#include <optional>
#include <string>

namespace tarvelo::desktop_owner {

// Takes the desktop for `who`; false when someone else holds it.
bool acquire(const std::string& who);
// Gives it back, when `who` holds it.
void release(const std::string& who);
// Who holds it now.
std::optional<std::string> holder();
// Who holds it now, in the user's words, for a refusal: "自动投递正在运行"
// ("send_loop"), "正在读取职位描述" ("reading"), "正在查看回复"
// ("reply_desk"), else "桌面正被另一项任务使用" (another holder, or it was
// given back meanwhile).
std::string busy_text();

}  // namespace tarvelo::desktop_owner
