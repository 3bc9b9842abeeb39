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
