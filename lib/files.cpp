/*
 * Converts between paths and UTF-8 text, creates folders, and clears away temporary files that an
 * interrupted write left behind. The cleanup lists one folder and lets the name test decide first,
 * then file type and age. Creating a folder raises on failure, while the existence test and the
 * cleanup swallow system errors.
 */
#include "lib/files.h"

#include <chrono>
#include <system_error>
#include <vector>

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
  // An error while looking, such as a denied folder, also gives false.
  return fs::exists(p, ec);
}

void make_dirs(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) throw std::runtime_error("cannot create folder " + path_to_utf8(p) + ": " + ec.message());
  if (!fs::is_directory(p, ec))
    throw std::runtime_error("cannot create folder " + path_to_utf8(p) + ": not a folder");
}

bool is_atomic_temp_name(const std::string& name) {
  // "." + target + ".tmp-" + pid + "-" + counter + "-" + stamp
  if (name.size() < 2 || name[0] != '.') return false;
  const std::string mark = ".tmp-";
  // The last mark counts, as the target's own name may contain one. A position below 2 would mean
  // an empty target.
  const auto at = name.rfind(mark);
  if (at == std::string::npos || at < 2) return false;
  std::string rest = name.substr(at + mark.size());
  int numbers = 0;
  // Running up to and including size() catches a trailing dash: "1-2-" leaves an empty last number
  // and is refused, while "12-3-99" counts three.
  for (std::size_t i = 0; i <= rest.size();) {
    std::size_t dash = rest.find('-', i);
    if (dash == std::string::npos) dash = rest.size();
    if (dash == i) return false;
    for (std::size_t k = i; k < dash; ++k)
      if (rest[k] < '0' || rest[k] > '9') return false;
    ++numbers;
    i = dash + 1;
  }
  return numbers == 3;
}

std::vector<std::string> remove_stale_temporaries(const fs::path& dir, double min_age_seconds) {
  std::vector<std::string> removed;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return removed;
  const auto now = fs::file_time_type::clock::now();
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = path_to_utf8(it->path().filename());
    if (!is_atomic_temp_name(name)) continue;
    std::error_code e2;
    // is_regular_file follows links, so links must be ruled out first.
    if (it->is_symlink(e2) || !it->is_regular_file(e2)) continue;
    const auto changed = fs::last_write_time(it->path(), e2);
    if (e2) continue;
    if (std::chrono::duration<double>(now - changed).count() < min_age_seconds) continue;
    if (fs::remove(it->path(), e2)) removed.push_back(name);
  }
  return removed;
}

}  // namespace tarvelo::files
