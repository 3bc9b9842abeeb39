#include "lib/files.h"

#include <stdexcept>
#include <system_error>

namespace tarvelo::files {

fs::path path_from_utf8(std::string_view utf8) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::string path_to_utf8(const fs::path& p) {
  const std::u8string u = p.u8string();
  return std::string(reinterpret_cast<const char*>(u.data()), u.size());
}

bool exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

void make_dirs(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) throw std::runtime_error("cannot create folder " + path_to_utf8(p) + ": " + ec.message());
  if (!fs::is_directory(p, ec))
    throw std::runtime_error("cannot create folder " + path_to_utf8(p) + ": not a folder");
}

}  // namespace tarvelo::files

namespace tarvelo {

namespace {

bool path_within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  auto o = outer.lexically_normal();
  auto i = inner.lexically_normal();
  auto oi = o.begin(), ii = i.begin();
  for (; oi != o.end(); ++oi, ++ii) {
    if (oi->empty()) continue;  // trailing separator
    if (ii == i.end() || *oi != *ii) return false;
  }
  return true;
}

}  // namespace

std::filesystem::path app_dir_for_exe(const std::filesystem::path& exe) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path exe_dir = exe.parent_path();
  fs::path build = fs::weakly_canonical(files::path_from_utf8(TARVELO_BINARY_DIR), ec);
  if (ec) build = files::path_from_utf8(TARVELO_BINARY_DIR);
  if (path_within(exe_dir, build)) return files::path_from_utf8(TARVELO_SOURCE_DIR);
  fs::path share = (exe_dir / ".." / "share" / "tarvelo").lexically_normal();
  if (fs::is_directory(share, ec)) return share;
  return exe_dir;
}

}  // namespace tarvelo
