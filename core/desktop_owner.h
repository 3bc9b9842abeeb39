// The desktop (pointer, keyboard focus, clipboard) is one resource: a
// job-description reading and the send loop each hold it while they act, and
// neither starts while the other holds it.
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

}  // namespace tarvelo::desktop_owner
