// The user's folders on Linux, for the system and the desktop part alike.
#pragma once

#include <filesystem>

namespace tarvelo::platform::user_dirs {

// The user's home folder: HOME when it is an absolute path, else the
// account's own. Raises Error when there is none.
std::filesystem::path home();
// $variable when it holds an absolute path (the XDG base directory rule),
// else home() / fallback.
std::filesystem::path xdg(const char* variable, const char* fallback);

}  // namespace tarvelo::platform::user_dirs
