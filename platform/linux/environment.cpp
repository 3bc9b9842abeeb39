// The environment, the program's own path, its arguments and the names of
// native libraries.
// Linux keeps texts and paths as UTF-8 bytes already.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "platform/linux/user_dirs.h"
#include "platform/platform.h"

namespace tarvelo::platform {

namespace {

// Gives access to environment variables and derives the user's folders from them. The mutex pairs
// env with set_env, because a change may invalidate the pointer that getenv returned. The folder
// lookups build on each other: user_data_dir asks xdg, which falls back to home, and both read
// variables through env, so none of them may be called with the mutex held.
std::mutex g_env_mu;

}  // namespace

std::optional<std::string> env(const std::string& name) {
  std::lock_guard<std::mutex> lk(g_env_mu);
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  // Copied while the lock is still held. A variable set to empty gives an empty string, not
  // nullopt.
  return std::string(v);
}

void set_env(const std::string& name, const std::optional<std::string>& value) {
  if (name.empty() || name.find('=') != std::string::npos)
    throw Error("invalid environment variable name: \"" + name + "\"");
  std::lock_guard<std::mutex> lk(g_env_mu);
  // No value removes the variable, while an empty string keeps it set but empty.
  int rc = value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
  if (rc != 0) throw Error("cannot set environment variable " + name + ": " + std::strerror(errno));
  // localtime_r does not look at TZ again by itself.
  if (name == "TZ") ::tzset();
}

std::string executable_path() {
  std::vector<char> buf(PATH_MAX + 1);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) throw Error(std::string("cannot find the program's own path: ") + std::strerror(errno));
    // readlink cuts a long path without an error, so a completely filled buffer may hold only part
    // of it and is doubled for another try.
    if (static_cast<std::size_t>(n) < buf.size()) {
      std::string p(buf.data(), static_cast<std::size_t>(n));
      // After the file was replaced on disk the link names the old one.
      const std::string deleted = " (deleted)";
      // "/opt/app (deleted)" has 18 characters and loses the last 10, leaving "/opt/app".
      if (p.size() > deleted.size() && p.compare(p.size() - deleted.size(), deleted.size(), deleted) == 0)
        p.resize(p.size() - deleted.size());
      return p;
    }
    buf.resize(buf.size() * 2);
  }
}

namespace user_dirs {

std::filesystem::path home() {
  if (auto h = env("HOME"); h && !h->empty() && (*h)[0] == '/') return *h;
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  // getpwuid_r also returns 0 when the user has no entry, leaving found null. The folder text lies
  // in buf, so it is copied into the returned path before buf goes.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] == '/')
    return found->pw_dir;
  throw Error("cannot find the user's home folder (HOME is not set)");
}

std::filesystem::path xdg(const char* variable, const char* fallback) {
  // An empty or relative value counts as unset.
  if (auto x = env(variable); x && !x->empty() && (*x)[0] == '/') return *x;
  return home() / fallback;
}

}  // namespace user_dirs

std::filesystem::path user_data_dir() {
  namespace fs = std::filesystem;
  const fs::path base = user_dirs::xdg("XDG_DATA_HOME", ".local/share");
  const fs::path dir = base / "tarvelo";
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return dir;
  fs::create_directories(base, ec);
  if (ec) throw Error("cannot create folder " + base.string() + ": " + ec.message());
  // The last folder is made separately to get mode 0700. EEXIST is accepted since another process
  // may have just made it; the check below then rejects anything that is not a folder.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    throw Error("cannot create folder " + dir.string() + ": " + std::strerror(errno));
  if (!fs::is_directory(dir, ec)) throw Error("cannot create folder " + dir.string() + ": not a folder");
  return dir;
}

std::vector<std::string> arguments(int argc, char** argv) {
  std::vector<std::string> out;
  // A null entry becomes an empty string, so later arguments keep their positions.
  for (int i = 0; i < argc; ++i) out.emplace_back(argv[i] ? argv[i] : "");
  return out;
}

std::string native_library_file(const std::string& name) { return "lib" + name + ".so"; }

std::string native_library_folder() { return "linux-x64"; }

}  // namespace tarvelo::platform
