#include "lib/log.h"

#include <cstdio>
#include <fstream>
#include <mutex>

#include "lib/files.h"

namespace tarvelo {
namespace {

std::mutex& log_mutex() {
  static std::mutex mu;
  return mu;
}

std::string& mirror_path() {
  static std::string path;
  return path;
}

}  // namespace

void write_log_line(const std::string& line) {
  std::lock_guard lock(log_mutex());
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  const std::string& path = mirror_path();
  if (path.empty()) return;
  // Opened per line, so a file that was moved or removed is simply started anew.
  std::ofstream f(files::path_from_utf8(path), std::ios::binary | std::ios::app);
  if (f) f << line << '\n';
}

void set_log_mirror(const std::string& path) {
  std::lock_guard lock(log_mutex());
  mirror_path() = path;
}

}  // namespace tarvelo
