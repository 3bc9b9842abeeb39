#include "lib/app_dir.h"

#include <fstream>
#include <string>
#include <system_error>

#include "lib/files.h"

namespace tarvelo::app_dirs {

namespace fs = std::filesystem;

namespace {

bool holds_page(const fs::path& dir) {
  std::error_code ec;
  return fs::is_regular_file(dir / files::path_from_utf8(PAGE_FILE), ec);
}

// The project root named by the build folder's CMakeCache.txt in `dir`, when
// it is a build of this project whose root holds the page.
std::optional<fs::path> source_root_of_build(const fs::path& dir) {
  std::error_code ec;
  const fs::path cache = dir / "CMakeCache.txt";
  if (!fs::is_regular_file(cache, ec)) return std::nullopt;
  std::ifstream in(cache, std::ios::binary);
  const std::string key = "tarvelo_SOURCE_DIR:STATIC=";
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.compare(0, key.size(), key) != 0) continue;
    fs::path root = files::path_from_utf8(line.substr(key.size()));
    // A Windows program built on Linux and run from its build tree (under
    // Wine) reads "/home/…": a path from the root of the build folder's drive.
    if (!root.has_root_name() && root.has_root_directory()) root = dir.root_name() / root;
    if (root.is_absolute() && holds_page(root)) return root.lexically_normal();
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

const char* layout_name(Layout layout) {
  switch (layout) {
    case Layout::override_dir: return "override";
    case Layout::installed: return "installed";
    case Layout::unpacked: return "unpacked";
    case Layout::source_tree: return "source tree";
    case Layout::unknown: break;
  }
  return "unknown";
}

Folders resolve(const fs::path& exe, const std::optional<std::string>& override_dir,
                const std::function<fs::path()>& user_data_dir) {
  if (override_dir && !override_dir->empty()) {
    const fs::path dir = files::path_from_utf8(*override_dir);
    return {Layout::override_dir, dir, dir};
  }
  auto per_user = [&](const fs::path& fallback) {
    try {
      return user_data_dir();
    } catch (const std::exception&) {
      return fallback;
    }
  };
  // A program whose place is not known: its resources are looked for where
  // it was started from.
  const fs::path dir = exe.empty() ? fs::path(".") : exe.parent_path().lexically_normal();

  const fs::path share = (dir / ".." / "share" / "tarvelo").lexically_normal();
  if (holds_page(share)) return {Layout::installed, share, per_user(share)};
  if (holds_page(dir)) return {Layout::unpacked, dir, dir};
  // The program itself, or a tool built beside it one folder down.
  for (const fs::path& build : {dir, dir.parent_path()}) {
    if (build.empty()) continue;
    if (auto root = source_root_of_build(build)) return {Layout::source_tree, *root, *root};
  }
  return {Layout::unknown, dir, per_user(dir)};
}

}  // namespace tarvelo::app_dirs
