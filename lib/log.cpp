#include "lib/log.h"

#include <cstdio>
#include <mutex>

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
  if (std::FILE* f = std::fopen(path.c_str(), "ab")) {
    std::fwrite(line.data(), 1, line.size(), f);
    std::fputc('\n', f);
    std::fclose(f);
  }
}

void set_log_mirror(const std::string& path) {
  std::lock_guard lock(log_mutex());
  mirror_path() = path;
}

}  // namespace tarvelo
