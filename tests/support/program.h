// Runs the real program for integration tests: a temporary APP_DIR, an
// ephemeral port, standard output captured to a file.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace tarvelo::test {

// A loopback port that was free a moment ago.
int free_port();

// The built program (TARVELO_EXE, set by the build for integration tests).
std::string program_path();
// The program that runs it when it is another system's build
// (TARVELO_EXE_EMULATOR, e.g. cmake/wine-run for tarvelo.exe, whose prefix
// WINEPREFIX names; further words of the command follow a '|'); empty when
// it runs itself.
std::vector<std::string> program_emulator();
// True while the tests speak to the Windows build under Wine.
bool program_is_emulated();
// The project's source root.
std::string source_dir();

struct ProgramOptions {
  std::vector<std::string> args = {"--no-tray", "--no-browser"};
  std::map<std::string, std::string> env;  // added to (or replacing in) the environment
  std::vector<std::string> unset_env;      // removed from the environment
  std::string app_dir;                     // TARVELO_APP_DIR; required (the output is kept there)
  // False runs the program as users do, without TARVELO_APP_DIR: it then finds
  // its folders itself (app_dir only holds the output file).
  bool override_app_dir = true;
  int port = 0;                            // 0: pick a free one
  std::string exe;                         // default: program_path()
};

class Program {
 public:
  explicit Program(ProgramOptions opts);
  // SIGTERM, then SIGKILL after a grace period. With TARVELO_TEST_KEEP_OUTPUT
  // naming a folder, what the program wrote is copied there first.
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  int port() const { return port_; }
  std::string base_url() const;  // "http://127.0.0.1:<port>"
  pid_t pid() const { return pid_; }
  // Waits until the bridge accepts connections.
  bool wait_ready(double timeout_seconds = 30);
  // Waits for the process to end; its exit status, or nothing on time-out.
  // A death by signal gives 128 + the signal number.
  std::optional<int> wait_exit(double timeout_seconds = 30);
  bool running();
  // Everything the program wrote to stdout and stderr so far (a Windows
  // build's CR LF line breaks read as LF).
  std::string output() const;
  const std::string& output_path() const { return out_path_; }
  // The user's private folder as the program sees it (XDG_CONFIG_HOME or
  // HOME/.config of its environment, then "tarvelo"; under Wine the
  // prefix's %APPDATA%\Tarvelo, see wine_private_dir).
  std::string private_dir() const;
  // The bridge token, read from the file the program keeps there (waits for
  // the program to make it). Every request but the page's must carry it.
  std::string token() const;
  // The page's address with a fresh one-time code, as the program's launcher
  // leads there (asked of the program with the token), then `hash`.
  std::string page_link(const std::string& hash = "") const;
  void kill_now();

 private:
  ProgramOptions opts_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string out_path_;
};

// The Windows build's private folder (%APPDATA%\Tarvelo, where its bridge
// token is) inside the Wine prefix `prefix`.
std::filesystem::path wine_private_dir(const std::filesystem::path& prefix);
// The bridge token of the program whose private folder is `dir`, read from
// its file there; waits up to `seconds` for the program to make it, then
// throws.
std::string read_token(const std::filesystem::path& dir, double seconds = 30);

// The whole file as bytes ("" when it cannot be read).
std::string slurp(const std::filesystem::path& p);
// Polls `cond` every 20 ms until it holds or `seconds` pass; its last answer.
bool eventually(const std::function<bool()>& cond, double seconds = 30);

// The header that carries the bridge token.
inline constexpr const char* TOKEN_HEADER = "X-Tarvelo-Token";

// True when a TCP connection to 127.0.0.1:port succeeds.
bool port_open(int port);

// The lines of a program's output that begin with `tag` (e.g. "[SendLoop]"),
// in order: its own account of a run, for reading a failure in CI.
std::vector<std::string> lines_starting_with(const std::string& output, const std::string& tag);

}  // namespace tarvelo::test
