/*
 * Starts the built program as a child process and follows it from outside by polling its port, its
 * exit status, its output file and its token file. The constructor returns right after the fork,
 * so a test calls wait_ready before it sends requests. The child's exit is collected in running()
 * alone, which stores it in status_; wait_exit, wait_ready, kill_now and the destructor all go
 * through it. page_link needs the token, which token() reads from the folder that private_dir
 * works out from the same options the child was started with.
 */
#include "tests/support/program.h"

#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace tarvelo::test {

namespace fs = std::filesystem;

Program::Program(ProgramOptions opts) : opts_(std::move(opts)) {
  if (opts_.app_dir.empty()) throw std::invalid_argument("Program needs an app_dir");
  port_ = opts_.port ? opts_.port : free_port();
  // The process id and this counter keep output files apart when several Programs, in one test
  // process or in parallel ones, share an app_dir.
  static std::atomic<int> counter{0};
  out_path_ = opts_.app_dir + "/.program-output-" + std::to_string(::getpid()) + "-" +
              std::to_string(counter++) + ".txt";

  // A map, so that each later step replaces a variable instead of adding a second copy. The order
  // decides who wins: inherited values, then the folder and port, then unset_env, then opts_.env.
  // A name in both unset_env and env therefore ends up set.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  if (opts_.override_app_dir)
    env["TARVELO_APP_DIR"] = opts_.app_dir;
  else
    env.erase("TARVELO_APP_DIR");
  env["TARVELO_PORT"] = std::to_string(port_);
  for (const auto& k : opts_.unset_env) env.erase(k);
  for (const auto& [k, v] : opts_.env) env[k] = v;

  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::string exe = opts_.exe.empty() ? program_path() : opts_.exe;
  // With an emulator its words come first, then the program, then the arguments, and execve must
  // run the emulator. Without one the list begins with the program, so front() gives exe back
  // unchanged. execve does not search PATH, so that first word has to be a path.
  std::vector<std::string> argv_strings = program_emulator();
  argv_strings.push_back(exe);
  for (const auto& a : opts_.args) argv_strings.push_back(a);
  exe = argv_strings.front();

  // These pointers borrow from argv_strings and env_strings, which must not change before execve.
  // Both arrays have to end in a null pointer.
  std::vector<char*> argv, envp;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // From here to _exit the code runs in the child. Its own process group keeps signals meant for
    // the tests' group, such as Ctrl-C in a terminal, away from it.
    FILE* out = std::fopen(out_path_.c_str(), "w");
    if (out) {
      ::dup2(fileno(out), 1);
      ::dup2(fileno(out), 2);
    }
    ::setpgid(0, 0);
    ::execve(exe.c_str(), argv.data(), envp.data());
    // Reached only when execve fails. The message lands in the output file if that could be
    // opened, and _exit skips the exit handlers and buffered output copied from the test process.
    // The parent sees exit status 127.
    std::perror("execve");
    ::_exit(127);
  }
}

Program::~Program() {
  // Copied before the signals are sent, so what the program writes while shutting down is not in
  // the copy.
  if (const char* keep = std::getenv("TARVELO_TEST_KEEP_OUTPUT"); keep && *keep) {
    std::ofstream(std::string(keep) + "/" + fs::path(out_path_).filename().string(), std::ios::binary) << output();
  }
  // A child already collected gets no signal, since the system may have given its pid to another
  // process.
  if (!running()) return;
  ::kill(pid_, SIGTERM);
  if (!wait_exit(5)) {
    ::kill(pid_, SIGKILL);
    // Collects the killed child so that it does not stay behind as a zombie.
    wait_exit(5);
  }
}

std::string Program::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

bool Program::wait_ready(double timeout_seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (port_open(port_)) return true;
    // A program that died early ends the wait at once instead of using up the whole time-out.
    if (!running()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool Program::running() {
  // waitpid reports an exit only once, so the stored status answers from then on.
  if (status_) return false;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    // An exit(3) gives 3; a death by SIGKILL (9) gives 137.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return r == 0;
}

std::optional<int> Program::wait_exit(double timeout_seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
  // The status is looked at before the clock, so even a time-out of 0 notices a program that has
  // ended.
  while (running()) {
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

std::string Program::output() const {
  std::ifstream in(out_path_, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string out = ss.str();
  if (program_is_emulated()) {
    std::string lf;
    lf.reserve(out.size());
    // Drops a CR only directly before a LF: "a\r\nb\rc" becomes "a\nb\rc".
    for (std::size_t i = 0; i < out.size(); ++i)
      if (!(out[i] == '\r' && i + 1 < out.size() && out[i + 1] == '\n')) lf += out[i];
    out.swap(lf);
  }
  return out;
}

std::string Program::private_dir() const {
  // Looks a variable up with the constructor's precedence (env, then unset_env, then inherited),
  // and must be changed along with it. The inherited value is read now, not from the copy taken at
  // the start.
  auto value = [&](const std::string& name) -> std::string {
    auto it = opts_.env.find(name);
    if (it != opts_.env.end()) return it->second;
    for (const auto& k : opts_.unset_env)
      if (k == name) return "";
    const char* v = std::getenv(name.c_str());
    return v ? v : "";
  };
  // The Windows build keeps it in %APPDATA%, which Wine sets inside the
  // prefix whatever the environment says.
  if (program_is_emulated()) {
    const std::string prefix = value("WINEPREFIX");
    if (prefix.empty()) throw std::runtime_error("the program runs under Wine, but no WINEPREFIX names its prefix");
    return wine_private_dir(prefix).string();
  }
  std::string config = value("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is treated as if it were not set.
  if (config.empty() || config[0] != '/') config = value("HOME") + "/.config";
  return config + "/tarvelo";
}

std::string Program::token() const { return read_token(private_dir()); }

std::string Program::page_link(const std::string& hash) const {
  httplib::Client c("127.0.0.1", port_);
  c.set_read_timeout(30);
  auto r = c.Post("/api/bridge/page-code", {{TOKEN_HEADER, token()}}, "{}", "application/json");
  if (!r || r->status != 200) throw std::runtime_error("no one-time code from the program on port " + std::to_string(port_));
  const std::string body = r->body;
  const auto at = body.find("\"url\": \"");
  if (at == std::string::npos) throw std::runtime_error("no address in " + body);
  // The 8 is the length of the searched text "url": " with its quotes and one space, so at + 8 is
  // the address's first character; it runs to the next quote.
  const auto end = body.find('"', at + 8);
  return body.substr(at + 8, end - at - 8) + hash;
}

fs::path wine_private_dir(const fs::path& prefix) {
  // Wine names the user's profile after the account; the folder that exists
  // wins when the environment's USER says otherwise.
  std::vector<std::string> names;
  // getpwuid_r with a buffer of our own: getpwuid's shared buffer, read
  // while another thread's look-up fills it, can hold the account's whole
  // passwd line instead of its name.
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_name)
    names.emplace_back(found->pw_name);
  if (const char* user = std::getenv("USER"); user && *user) names.emplace_back(user);
  if (names.empty()) throw std::runtime_error("no user name for the Wine profile");
  const fs::path users = prefix / "drive_c" / "users";
  std::string name = names.front();
  // The account name is tried before USER. When neither folder exists yet, the first name stands,
  // so a caller can wait for the folder to appear.
  for (const auto& n : names)
    if (fs::is_directory(users / n)) {
      name = n;
      break;
    }
  return users / name / "AppData" / "Roaming" / "Tarvelo";
}

std::string read_token(const fs::path& dir, double seconds) {
  const fs::path path = dir / "bridge-token";
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    std::ifstream in(path);
    std::string line;
    // The Windows build writes its text files with CR LF.
    if (in && std::getline(in, line) && !line.empty() && line.back() == '\r') line.pop_back();
    // A missing, empty or half-written file gives another length, and is opened afresh on the next
    // pass until the deadline.
    if (line.size() == 43) return line;
    if (std::chrono::steady_clock::now() > until) throw std::runtime_error("no bridge token in " + path.string());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void Program::kill_now() {
  if (running()) {
    ::kill(pid_, SIGKILL);
    // Waits for the end, so on return the process is normally gone and its status stored.
    wait_exit(10);
  }
}

std::vector<std::string> lines_starting_with(const std::string& output, const std::string& tag) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < output.size()) {
    const std::size_t nl = output.find('\n', start);
    std::string line = output.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (line.rfind(tag, 0) == 0) out.push_back(std::move(line));
    // A last line without a newline has been checked by now; a newline at the very end adds no
    // empty line, because start then equals the size.
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

}  // namespace tarvelo::test
