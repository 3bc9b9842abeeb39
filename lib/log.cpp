#include "lib/log.h"

#include <cstdio>
#include <mutex>

namespace tarvelo {
namespace {

std::mutex& log_mutex() {
  static std::mutex mu;
  return mu;
}

std::function<void(const std::string&)>& mirror_writer() {
  static std::function<void(const std::string&)> writer;
  return writer;
}

}  // namespace

void write_log_line(const std::string& line) {
  std::lock_guard lock(log_mutex());
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  if (auto& writer = mirror_writer()) writer(line + '\n');
}

void set_log_writer(std::function<void(const std::string& line)> writer) {
  std::lock_guard lock(log_mutex());
  mirror_writer() = std::move(writer);
}

}  // namespace tarvelo
