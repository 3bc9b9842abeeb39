/*
 * Builds a throwaway X desktop out of child processes and drives it through command-line tools.
 * The DesktopSession constructor starts the display server first, then the bus and the window
 * manager, because each later step needs the environment gathered by the earlier ones. Child
 * processes start through spawn, which gives each its own process group, and the long-lived ones
 * end through stop_process, which signals that group. The window helpers run xdotool by way of
 * run_in_session and parse its text output, polling where the desktop needs time to react. A
 * Chromium borrows the session's environment, so the session must outlive it.
 */
#include "tests/support/desktop.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tarvelo::test {

namespace fs = std::filesystem;

namespace {

// An empty PATH element becomes a bare relative name, looked up in the working directory. The loop
// runs while start equals the size so that a trailing one counts too: "/a:" tries "/a/prog" and
// then "prog".
bool on_path(const std::string& prog) {
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= p.size()) {
    std::size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    fs::path cand = fs::path(p.substr(start, end - start)) / prog;
    if (::access(cand.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

std::map<std::string, std::string> current_env() {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    // Splits at the first '=' only, since values may hold more of them: "A=b=c" gives A the value
    // "b=c".
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  return env;
}

// fork + exec with the given environment; stdout/stderr to `out_fd` (or
// /dev/null when -1). Returns the child's pid.
pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            int out_fd = -1, int keep_fd = -1) {
  // The strings must all be in place before their pointers are taken, as a growing vector would
  // move them. Doing this before the fork also leaves the child with little more than system calls
  // to make.
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> av, ev;
  std::vector<std::string> args = argv;
  for (auto& s : args) av.push_back(s.data());
  av.push_back(nullptr);
  for (auto& s : env_strings) ev.push_back(s.data());
  ev.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  // The child leads a new process group, so stop_process can reach its descendants as well. A
  // failed exec ends in status 127, as in a shell, and _exit skips the parent's exit handlers and
  // buffered output.
  if (pid == 0) {
    ::setpgid(0, 0);
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    int o = out_fd >= 0 ? out_fd : devnull;
    ::dup2(o, 1);
    ::dup2(o, 2);
    // Drops descriptors inherited from the parent; a stray copy of a pipe's write end would keep
    // its reader from seeing end of file. keep_fd stays open under the same number, for programs
    // that are told that number on their command line.
    for (int fd = 3; fd < 1024; ++fd)
      if (fd != keep_fd) ::close(fd);
    ::execvpe(av[0], av.data(), ev.data());
    ::_exit(127);
  }
  return pid;
}

// Sets pid to -1 once the child is reaped, which makes a second call do nothing. The check for pid
// <= 0 matters because kill(-1) would signal every process the user may signal. Both the group and
// the pid are signalled, since the child may not have reached setpgid yet.
void stop_process(pid_t& pid, double grace_seconds = 3) {
  if (pid <= 0) return;
  ::kill(-pid, SIGTERM);
  ::kill(pid, SIGTERM);
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(grace_seconds);
  int st;
  while (std::chrono::steady_clock::now() < until) {
    if (::waitpid(pid, &st, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &st, 0);
  pid = -1;
}

// Returns the exit code, or -1 when the child died by a signal, could not be waited for, or was
// killed here at the time-out. The pid is reaped on return, so it must not be waited for again.
int wait_status(pid_t pid, double timeout_seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
  int st = 0;
  while (true) {
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    if (r < 0) return -1;
    if (std::chrono::steady_clock::now() >= until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Reads one byte at a time so that nothing after the newline is consumed. End of file or the
// time-out returns what came so far, possibly "". The 50 ms poll keeps the deadline checked while
// the pipe is silent.
std::string read_fd_line(int fd, double timeout_seconds) {
  std::string out;
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n <= 0) break;
    if (c == '\n') return out;
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::optional<std::string> desktop_unavailable() {
  for (const char* prog : {"Xvfb", "xdpyinfo", "fluxbox", "dbus-daemon"})
    if (!on_path(prog)) return std::string(prog) + " is not installed (run scripts/setup)";
  return std::nullopt;
}

DesktopSession::DesktopSession() : DesktopSession(Options{}) {}

DesktopSession::DesktopSession(Options o) : opts_(o) {
  if (auto why = desktop_unavailable()) throw std::runtime_error(*why);
  fs::path h = home_.path();
  for (const char* d : {".config", ".local/share", ".cache", "runtime", ".fluxbox"})
    fs::create_directories(h / d);
  // The XDG rules want the runtime directory open to its owner alone, whatever the umask gave it.
  fs::permissions(h / "runtime", fs::perms::owner_all, fs::perm_options::replace);
  {
    // The streams live in this inner block so that they are flushed and closed before fluxbox
    // reads the files.
    std::ofstream style(h / ".fluxbox" / "style");
    style << "background: none\n";
    std::ofstream init(h / ".fluxbox" / "init");
    init << "session.styleFile: " << (h / ".fluxbox" / "style").string() << "\n"
         << "session.screen0.toolbar.visible: true\n"
         << "session.screen0.toolbar.tools: iconbar, systemtray, clock\n"
         << "session.screen0.rootCommand:\n";
    std::ofstream(h / ".fluxbox" / "startup") << "";
  }

  // A private copy for the children started below; this process's own environment stays unchanged
  // until the export at the end.
  auto env = current_env();
  env["HOME"] = h.string();
  env["XDG_CONFIG_HOME"] = (h / ".config").string();
  env["XDG_DATA_HOME"] = (h / ".local/share").string();
  env["XDG_CACHE_HOME"] = (h / ".cache").string();
  env["XDG_RUNTIME_DIR"] = (h / "runtime").string();

  // Xvfb picks a free display itself and tells us which on a pipe.
  int pfd[2];
  if (::pipe(pfd) != 0) throw std::runtime_error("pipe failed");
  // With the default options the screen argument is "1280x800x24". Without -noreset the server
  // would reset whenever its last client left, which happens after each xdpyinfo probe below.
  xvfb_ = spawn({"Xvfb", "-displayfd", std::to_string(pfd[1]), "-screen", "0",
                 std::to_string(opts_.width) + "x" + std::to_string(opts_.height) + "x24",
                 "-nolisten", "tcp", "-noreset"},
                env, -1, pfd[1]);
  ::close(pfd[1]);
  // The parent has closed its write end by now, so an Xvfb that exits early gives end of file at
  // once instead of a 30-second wait. A reply of "99" makes the display ":99".
  std::string num = read_fd_line(pfd[0], 30);
  ::close(pfd[0]);
  if (num.empty()) {
    // The destructor does not run when a constructor throws, so the server has to be stopped here.
    stop_process(xvfb_);
    throw std::runtime_error("Xvfb did not start");
  }
  display_ = ":" + num;
  env["DISPLAY"] = display_;

  // Wait until the server answers.
  bool ready = false;
  // Failed tries are 50 ms apart, so a server that refuses at once gets at least 15 seconds in
  // all.
  for (int i = 0; i < 300 && !ready; ++i) {
    pid_t p = spawn({"xdpyinfo", "-display", display_}, env);
    ready = wait_status(p, 10) == 0;
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!ready) {
    stop_process(xvfb_);
    throw std::runtime_error("Xvfb on " + display_ + " does not answer");
  }

  if (opts_.dbus) {
    int dfd[2];
    if (::pipe(dfd) != 0) throw std::runtime_error("pipe failed");
    // --nofork keeps the daemon as our direct child, so dbus_ is the pid to stop later.
    dbus_ = spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile",
                   "--print-address=" + std::to_string(dfd[1])},
                  env, -1, dfd[1]);
    ::close(dfd[1]);
    // No address within 20 seconds is not an error: the session goes on and the variable is not
    // set from here.
    dbus_address_ = read_fd_line(dfd[0], 20);
    ::close(dfd[0]);
    if (!dbus_address_.empty()) env["DBUS_SESSION_BUS_ADDRESS"] = dbus_address_;
  }

  if (opts_.window_manager) {
    wm_ = spawn({"fluxbox", "-rc", (h / ".fluxbox" / "init").string()}, env);
    // Wait until the window manager owns the screen (it sets _NET_SUPPORTING_WM_CHECK).
    for (int i = 0; i < 200; ++i) {
      // Calling run_in_session on a half-built object works because env() needs only home_,
      // display_ and dbus_address_, all set by now. The text is checked besides the status, as
      // xprop also succeeds when the property is missing. After 200 tries the constructor carries
      // on regardless.
      std::string out;
      pid_t p = -1;
      (void)p;
      if (run_in_session(*this, {"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, &out, 5) == 0 &&
          out.find("window id") != std::string::npos)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  if (opts_.export_env) {
    // this->env() is the method with just the session's variables, not the local map of the same
    // name.
    for (const auto& [k, v] : this->env()) {
      const char* old = std::getenv(k.c_str());
      // The old value is copied before setenv can invalidate the pointer. An empty optional
      // records that the variable was unset, so the destructor removes it again.
      saved_env_[k] = old ? std::optional<std::string>(old) : std::nullopt;
      ::setenv(k.c_str(), v.c_str(), 1);
    }
  }
}

// The display server goes last because the window manager is its client. home_ is destroyed only
// after this body, once these processes have ended.
DesktopSession::~DesktopSession() {
  for (const auto& [k, v] : saved_env_) {
    if (v)
      ::setenv(k.c_str(), v->c_str(), 1);
    else
      ::unsetenv(k.c_str());
  }
  stop_process(wm_);
  stop_process(dbus_);
  stop_process(xvfb_);
}

std::map<std::string, std::string> DesktopSession::env() const {
  fs::path h = home_.path();
  std::map<std::string, std::string> e{
      {"DISPLAY", display_},
      {"HOME", h.string()},
      {"XDG_CONFIG_HOME", (h / ".config").string()},
      {"XDG_DATA_HOME", (h / ".local/share").string()},
      {"XDG_CACHE_HOME", (h / ".cache").string()},
      {"XDG_RUNTIME_DIR", (h / "runtime").string()},
  };
  if (!dbus_address_.empty()) e["DBUS_SESSION_BUS_ADDRESS"] = dbus_address_;
  return e;
}

// The session's variables win over inherited ones. With an output string, stdout and stderr arrive
// mixed, and timeout_seconds bounds the reading and then the waiting separately, so a 5-second
// limit can take about 10.
int run_in_session(const DesktopSession& s, const std::vector<std::string>& argv,
                   std::string* output, double timeout_seconds) {
  auto env = current_env();
  for (const auto& [k, v] : s.env()) env[k] = v;
  int pfd[2] = {-1, -1};
  if (output && ::pipe(pfd) != 0) return -1;
  pid_t pid = spawn(argv, env, output ? pfd[1] : -1);
  if (output) {
    ::close(pfd[1]);
    output->clear();
    char buf[4096];
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
    // Draining comes before waiting for the exit: a child that filled the pipe would block and
    // never finish.
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{pfd[0], POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::read(pfd[0], buf, sizeof buf);
      if (n <= 0) break;
      output->append(buf, static_cast<std::size_t>(n));
    }
    ::close(pfd[0]);
  }
  return wait_status(pid, timeout_seconds);
}

// xdotool treats name as a regular expression, so characters such as '(' are special. The exit
// status is ignored because a search without matches also fails; it simply yields an empty list.
std::vector<std::string> windows_named(const DesktopSession& s, const std::string& name) {
  std::string out;
  run_in_session(s, {"xdotool", "search", "--onlyvisible", "--name", name}, &out, 10);
  std::vector<std::string> ids;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t nl = out.find('\n', start);
    std::string id = out.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!id.empty()) ids.push_back(id);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return ids;
}

// With seconds at zero or below it returns "" without looking.
std::string wait_window_named(const DesktopSession& s, const std::string& name, double seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    auto ids = windows_named(s, name);
    if (!ids.empty()) return ids.back();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return "";
}

std::string active_title(const DesktopSession& s) {
  std::string out;
  run_in_session(s, {"xdotool", "getactivewindow", "getwindowname"}, &out, 10);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Success is judged by the focused title, which must contain name literally, and not by xdotool's
// status. Each round tries all matches, since several windows may share the name. Activation
// relies on a running window manager.
bool activate(const DesktopSession& s, const std::string& name) {
  for (int i = 0; i < 30; ++i) {
    for (const std::string& id : windows_named(s, name)) {
      run_in_session(s, {"xdotool", "windowactivate", "--sync", id}, nullptr, 5);
      if (active_title(s).find(name) != std::string::npos) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

std::optional<WindowRect> window_rect(const DesktopSession& s, const std::string& id) {
  std::string out;
  if (run_in_session(s, {"xdotool", "getwindowgeometry", "--shell", id}, &out, 10) != 0) return std::nullopt;
  WindowRect r;
  // Counts the fields found, so that output lacking one of the four gives nothing rather than a
  // rectangle with a default zero. A line "X=10" sets x to 10; other keys are skipped.
  int got = 0;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t nl = out.find('\n', start);
    const std::string line = out.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    const auto eq = line.find('=');
    if (eq != std::string::npos) {
      const std::string k = line.substr(0, eq);
      const int v = std::atoi(line.c_str() + eq + 1);
      if (k == "X") r.x = v, ++got;
      if (k == "Y") r.y = v, ++got;
      if (k == "WIDTH") r.width = v, ++got;
      if (k == "HEIGHT") r.height = v, ++got;
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  if (got != 4) return std::nullopt;
  return r;
}

Chromium::Chromium(const DesktopSession& s, const std::string& url)
    : Chromium(s, url, Options{}) {}

Chromium::Chromium(const DesktopSession& s, const std::string& url, Options o) : session_(s) {
  fs::path prof = profile_.path();
  fs::create_directories(prof / "Default");
  // Has to exist before the browser starts, as it reads its preferences at launch.
  std::ofstream(prof / "Default" / "Preferences") << R"({"translate":{"enabled":false}})";
  std::vector<std::string> argv{"chromium"};
  // Chromium refuses to run as root with its sandbox on.
  if (::geteuid() == 0) argv.push_back("--no-sandbox");
  for (const char* f : {"--test-type", "--no-first-run", "--no-default-browser-check", "--disable-gpu",
                        "--disable-background-networking", "--disable-component-update",
                        "--disable-sync", "--password-store=basic", "--disable-quic",
                        "--disable-features=Translate"})
    argv.push_back(f);
  // A profile of its own keeps this browser from handing the URL to an instance already running.
  argv.push_back("--user-data-dir=" + prof.string());
  argv.push_back("--window-position=" + std::to_string(o.x) + "," + std::to_string(o.y));
  argv.push_back("--window-size=" + std::to_string(o.width) + "," + std::to_string(o.height));
  for (const auto& a : o.extra_args) argv.push_back(a);
  argv.push_back(url);
  auto env = current_env();
  for (const auto& [k, v] : s.env()) env[k] = v;
  // Returns before any window exists; wait_window does the waiting.
  pid_ = spawn(argv, env);
}

Chromium::~Chromium() { stop_process(pid_, 5); }

// Searches by window class across the session, not by pid_, so with two browsers open the id may
// belong to either. Of several ids the first line is taken.
std::optional<unsigned long> Chromium::wait_window(double timeout_seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
  while (std::chrono::steady_clock::now() < until) {
    std::string out;
    if (run_in_session(session_, {"xdotool", "search", "--onlyvisible", "--class", "chromium"}, &out, 5) ==
            0 &&
        !out.empty()) {
      unsigned long id = std::stoul(out.substr(0, out.find('\n')));
      // Give it a moment to paint.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      return id;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return std::nullopt;
}

}  // namespace tarvelo::test
