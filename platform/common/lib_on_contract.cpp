// The helpers of lib/ that stand on the operating system: lib/files.h's
// whole-file reads and writes, lib/app_dir.h's folders, lib/log.h's mirror
// file, lib/clock.h's local time. lib/ itself stays free of the OS; these are
// built with each platform layer, on the contract's own facilities.
#include <mutex>
#include <optional>
#include <system_error>

#include "lib/app_dir.h"
#include "lib/clock.h"
#include "lib/files.h"
#include "lib/log.h"
#include "platform/platform.h"

namespace tarvelo {

namespace files {

std::string read_file(const fs::path& p) { return platform::read_file(p); }

void write_file_atomic(const fs::path& p, const std::string& bytes, bool secret) {
  platform::replace_file(p, bytes, secret);
}

void remove_file(const fs::path& p) { platform::remove_file(p); }

bool create_file_exclusive(const fs::path& p, const std::string& bytes, bool secret) {
  return platform::create_file(p, bytes, secret);
}

void write_file_beneath(const fs::path& root, const std::string& rel, const std::string& bytes, bool secret) {
  try {
    platform::replace_file_beneath(root, rel, bytes, secret);
  } catch (const platform::LinkRefused& e) {
    throw LinkRefused(e.what(), e.folder());
  }
}

}  // namespace files

app_dirs::Folders folders() {
  auto override_dir = platform::env("TARVELO_APP_DIR");
  if (override_dir && !override_dir->empty()) return app_dirs::resolve({}, override_dir, nullptr);
  // The rest depends on where the program lies, which does not change.
  static std::once_flag once;
  static app_dirs::Folders found;
  std::call_once(once, [] {
    std::filesystem::path exe;
    try {
      exe = files::path_from_utf8(platform::executable_path());
    } catch (const platform::Error&) {
      // Unknown: looked for where the program was started from.
    }
    found = app_dirs::resolve(exe, std::nullopt, [] { return platform::user_data_dir(); });
  });
  return found;
}

std::filesystem::path app_dir() { return folders().resources; }

std::filesystem::path state_dir() { return folders().state; }

void set_log_mirror(const std::string& path) {
  if (path.empty()) {
    set_log_writer(nullptr);
    return;
  }
  const std::filesystem::path file = files::path_from_utf8(path);
  const std::filesystem::path previous = files::path_from_utf8(rotated_log_path(path));
  set_log_writer([file, previous](const std::string& line) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    if (!ec && size > 0 && size + line.size() > LOG_ROTATE_BYTES) std::filesystem::rename(file, previous, ec);
    try {
      // Opened for each line, so a file that was moved or removed is started anew.
      platform::append_file(file, line, /*owner_only=*/true);
    } catch (const platform::Error&) {
      // The line went to standard output; a log file that cannot be written
      // must not stop the program.
    }
  });
}

namespace clock {

LocalTime local_time(double epoch) { return platform::local_time(epoch); }

LocalTime local_now() { return platform::local_time(now_epoch()); }

double local_to_epoch(int year, int month, int day, int hour, int minute, double second) {
  return platform::local_to_epoch(year, month, day, hour, minute, second);
}

}  // namespace clock

}  // namespace tarvelo
