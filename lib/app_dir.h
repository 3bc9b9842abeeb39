// Where the program finds its resources and where it keeps the user's files.
//
// The place is read off the running program at run time; no path of the
// build is compiled into it. The rules, in the order they are tried:
//
// | layout      | recognised by                                     | resources     | the user's files   |
// |-------------|---------------------------------------------------|---------------|--------------------|
// | override    | TARVELO_APP_DIR is set and not empty              | that folder   | that folder        |
// | installed   | <program's folder>/../share/tarvelo holds the page | that folder   | the per-user data folder |
// | unpacked    | the program's folder holds the page (a zip, a copied folder) | the program's folder | the program's folder |
// | source tree | CMakeCache.txt in the program's folder or its parent names a tarvelo_SOURCE_DIR that holds the page | the project's root | the project's root |
// | unknown     | none of these                                     | the program's folder | the per-user data folder |
//
// "The page" is tray/tarvelo.html. The per-user data folder is
// platform::user_data_dir() ($XDG_DATA_HOME/tarvelo, ~/.local/share/tarvelo;
// Windows %LOCALAPPDATA%\Tarvelo). An installation on any system is the
// program in bin/ and its resources in share/tarvelo/ beside it; a folder
// that holds everything beside the program counts as unpacked.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tarvelo::app_dirs {

enum class Layout { override_dir, installed, unpacked, source_tree, unknown };

struct Folders {
  Layout layout = Layout::unknown;
  std::filesystem::path resources;  // the page, the icon, the site profiles, the models
  std::filesystem::path state;      // config.json, the resume vault, the counter, the log, ...
};

// The page, relative to the resource folder: what marks a resource folder.
inline constexpr const char* PAGE_FILE = "tray/tarvelo.html";

// "override", "installed", "unpacked", "source tree", "unknown".
const char* layout_name(Layout layout);

// The rules above for the program at `exe` (empty when unknown) and the value
// of TARVELO_APP_DIR. `user_data_dir` is asked only when a layout needs the
// per-user folder; when it fails, the user's files stay with the resources.
Folders resolve(const std::filesystem::path& exe, const std::optional<std::string>& override_dir,
                const std::function<std::filesystem::path()>& user_data_dir);

}  // namespace tarvelo::app_dirs

namespace tarvelo {

// The folders of this process: TARVELO_APP_DIR is read at every call, the
// rest is worked out once (the program does not move while it runs).
app_dirs::Folders folders();
// The folder of the program's resources (APP_DIR).
std::filesystem::path app_dir();
// The folder of the user's own files. Units that keep the user's state take
// their folder from here.
std::filesystem::path state_dir();

}  // namespace tarvelo
