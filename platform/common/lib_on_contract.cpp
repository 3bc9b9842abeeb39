// The helpers of lib/ that stand on the operating system: lib/files.h's
// whole-file reads and writes and the application folder, lib/clock.h's local
// time. lib/ itself stays free of the OS; these are built with each platform
// layer, on the contract's own facilities.
#include "lib/clock.h"
#include "lib/files.h"
#include "platform/platform.h"

namespace tarvelo {

namespace files {

std::string read_file(const fs::path& p) { return platform::read_file(p); }

void write_file_atomic(const fs::path& p, const std::string& bytes, bool secret) {
  platform::replace_file(p, bytes, secret);
}

void remove_file(const fs::path& p) { platform::remove_file(p); }

}  // namespace files

std::filesystem::path app_dir() {
  if (auto env = platform::env("TARVELO_APP_DIR"); env && !env->empty()) return files::path_from_utf8(*env);
  std::string exe;
  try {
    exe = platform::executable_path();
  } catch (const platform::Error&) {
    return files::path_from_utf8(TARVELO_SOURCE_DIR);
  }
  if (exe.empty()) return files::path_from_utf8(TARVELO_SOURCE_DIR);
  return app_dir_for_exe(files::path_from_utf8(exe));
}

std::filesystem::path state_dir() { return app_dir(); }

namespace clock {

LocalTime local_time(double epoch) { return platform::local_time(epoch); }

LocalTime local_now() { return platform::local_time(now_epoch()); }

double local_to_epoch(int year, int month, int day, int hour, int minute, double second) {
  return platform::local_to_epoch(year, month, day, hour, minute, second);
}

}  // namespace clock

}  // namespace tarvelo
