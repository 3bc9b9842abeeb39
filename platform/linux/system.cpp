// Processes, the browser and the host; the cores and the allocator; native libraries.
#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/platform.h"

extern char** environ;

namespace tarvelo::platform {

namespace {

std::mutex g_cmdline_mu;
std::vector<std::string> g_cmdline;

std::string errno_text(int err) { return std::strerror(err); }

bool is_executable_file(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// The program's path, searched on PATH when it names no folder (as execvp
// would, but here in the parent, so the child only calls execve).
std::string resolve_program(const std::string& program) {
  if (program.empty()) throw Error("cannot start a program with an empty name");
  if (program.find('/') != std::string::npos) return program;
  const char* path_env = std::getenv("PATH");
  std::string path = path_env && *path_env ? path_env : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + program;
    if (is_executable_file(candidate)) return candidate;
    start = end + 1;
  }
  throw Error("cannot start " + program + ": not found on PATH");
}

void close_fds_from(int first, int except) {
  // close_range(2) where the kernel has it; a plain loop otherwise.
#ifdef SYS_close_range
  if (except >= first) {
    if (except > first) ::syscall(SYS_close_range, first, except - 1, 0);
    if (::syscall(SYS_close_range, except + 1, ~0U, 0) == 0) return;
  } else if (::syscall(SYS_close_range, first, ~0U, 0) == 0) {
    return;
  }
#endif
  long max_fd = ::sysconf(_SC_OPEN_MAX);
  if (max_fd < 0 || max_fd > 65536) max_fd = 65536;
  for (int fd = first; fd < max_fd; ++fd)
    if (fd != except) ::close(fd);
}

// The child's part after fork: a session of its own, default signals, stdin
// from /dev/null, no file descriptor beyond 0-2 but `errfd`, then `path`.
// When that cannot be run, its errno goes to `errfd`. Only async-signal-safe
// calls.
[[noreturn]] void become(const char* path, char* const* argv, int errfd) {
  ::setsid();
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  int devnull = ::open("/dev/null", O_RDONLY);
  if (devnull >= 0) {
    ::dup2(devnull, 0);
    if (devnull > 2) ::close(devnull);
  }
  close_fds_from(3, errfd);
  ::execve(path, argv, environ);
  int e = errno;
  (void)!::write(errfd, &e, sizeof e);
  ::_exit(127);
}

// Starts `program` with `args` (argv[1..]): with `detach`, as a grandchild
// whose parent is reaped at once (so no zombie stays and nobody waits for
// it), and 0 is returned; otherwise as our child, whose pid is returned for
// the caller to wait for. Stdout and stderr are inherited. Raises Error when
// the program cannot be started.
pid_t start_program(const std::string& program, const std::vector<std::string>& args, bool detach) {
  const std::string path = resolve_program(program);
  // Everything the children need is prepared before fork: after it they call
  // only async-signal-safe functions.
  std::vector<std::string> strs;
  strs.reserve(args.size() + 1);
  strs.push_back(program);
  for (const auto& a : args) strs.push_back(a);
  std::vector<char*> argv;
  for (auto& s : strs) argv.push_back(s.data());
  argv.push_back(nullptr);

  int errpipe[2];
  if (::pipe2(errpipe, O_CLOEXEC) != 0) throw Error("cannot start " + program + ": " + errno_text(errno));

  pid_t child = ::fork();
  if (child < 0) {
    int e = errno;
    ::close(errpipe[0]);
    ::close(errpipe[1]);
    throw Error("cannot start " + program + ": " + errno_text(e));
  }
  if (child == 0) {
    ::close(errpipe[0]);
    if (!detach) become(path.c_str(), argv.data(), errpipe[1]);
    pid_t grandchild = ::fork();
    if (grandchild < 0) {
      int e = errno;
      (void)!::write(errpipe[1], &e, sizeof e);
      ::_exit(127);
    }
    if (grandchild > 0) ::_exit(0);
    become(path.c_str(), argv.data(), errpipe[1]);
  }
  ::close(errpipe[1]);
  // The pipe closes on a successful exec (or holds the reason it failed).
  int child_err = 0;
  ssize_t n;
  do {
    n = ::read(errpipe[0], &child_err, sizeof child_err);
  } while (n < 0 && errno == EINTR);
  ::close(errpipe[0]);
  const bool failed = n == static_cast<ssize_t>(sizeof child_err);
  if (detach || failed) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (failed) throw Error("cannot start " + program + ": " + errno_text(child_err));
  return detach ? 0 : child;
}

void start_detached(const std::string& program, const std::vector<std::string>& args) {
  start_program(program, args, /*detach=*/true);
}

// What xdg-open's exit status says (its manual: 1 a wrong command line, 2 no
// such file, 3 no method available to open it -- also its answer when every
// browser it tried failed --, 4 the action failed).
BrowserNotOpened opener_failure(const std::string& url, int status) {
  if (WIFSIGNALED(status))
    return BrowserNotOpened(BrowserNotOpened::Why::browser_failed,
                            "xdg-open " + url + " was ended by signal " + std::to_string(WTERMSIG(status)));
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  const std::string said = "xdg-open " + url + " ended with status " + std::to_string(code);
  if (code == 3)
    return BrowserNotOpened(BrowserNotOpened::Why::no_browser,
                            said + ": no program is set to open web addresses, or none of them would start");
  return BrowserNotOpened(BrowserNotOpened::Why::browser_failed, said + (code == 4 ? ": the browser failed" : ""));
}

}  // namespace

void open_url(const std::string& url, OpenVerdict verdict) {
  if (url.empty()) throw Error("cannot open an empty URL");
  // The URL is one argument of xdg-open; no shell sees it. xdg-open waits
  // for what it starts where no desktop of its own knowledge runs (a browser
  // that was not running yet then lives as its child): it is our child, and
  // a thread of its own watches it and reaps it.
  pid_t child = 0;
  try {
    resolve_program("xdg-open");
  } catch (const Error& e) {
    throw BrowserNotOpened(BrowserNotOpened::Why::no_opener, e.what());
  }
  try {
    child = start_program("xdg-open", {url}, /*detach=*/false);
  } catch (const Error& e) {
    throw BrowserNotOpened(BrowserNotOpened::Why::browser_failed, e.what());
  }
  std::thread([child, url, verdict = std::move(verdict)] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(OPEN_URL_WATCH_SECONDS);
    int status = 0;
    pid_t r = 0;
    for (;;) {
      r = ::waitpid(child, &status, WNOHANG);
      if (r != 0 && !(r < 0 && errno == EINTR)) break;
      if (std::chrono::steady_clock::now() >= until) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (r == child && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
      const BrowserNotOpened failure = opener_failure(url, status);
      if (verdict) verdict(&failure);
      return;
    }
    if (verdict) verdict(nullptr);
    // Still running (the browser in the foreground): reaped when it ends.
    if (r == 0)
      while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
  }).detach();
}

void spawn_detached(const std::string& program, const std::vector<std::string>& args) {
  start_detached(program, args);
}

void set_command_line(int argc, char** argv) {
  std::lock_guard<std::mutex> lk(g_cmdline_mu);
  g_cmdline.clear();
  for (int i = 0; i < argc; ++i) g_cmdline.emplace_back(argv[i] ? argv[i] : "");
}

void restart_self() {
  std::vector<std::string> args;
  {
    std::lock_guard<std::mutex> lk(g_cmdline_mu);
    if (g_cmdline.size() > 1) args.assign(g_cmdline.begin() + 1, g_cmdline.end());
  }
  start_detached(executable_path(), args);
}

void exit_now(int status) {
  // No destructors and no atexit handlers; only what is already written to
  // the standard streams is pushed out, so the last log lines are not lost.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

std::string host_name() {
  char buf[HOST_NAME_MAX + 2] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) throw Error("cannot read the host name: " + errno_text(errno));
  return buf;
}

int usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

void release_free_memory() { ::malloc_trim(0); }

std::string registry_read_user(const std::string& key_path, const std::string& value_name) {
  throw Error("cannot read HKEY_CURRENT_USER\\" + key_path + "\\" + value_name +
              ": there is no registry on this system");
}

namespace {
class DlLibrary : public NativeLibrary {
 public:
  explicit DlLibrary(void* handle) : handle_(handle) {}
  ~DlLibrary() override { ::dlclose(handle_); }
  void* symbol(const std::string& name) override { return ::dlsym(handle_, name.c_str()); }

 private:
  void* handle_;
};
std::mutex g_dl_mu;  // dlerror() is per thread, but keep load + message together
}  // namespace

std::unique_ptr<NativeLibrary> load_library(const std::string& path) {
  std::lock_guard<std::mutex> lk(g_dl_mu);
  ::dlerror();
  void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* msg = ::dlerror();
    throw Error(std::string("cannot load library ") + path + ": " + (msg ? msg : "unknown error"));
  }
  return std::make_unique<DlLibrary>(h);
}

}  // namespace tarvelo::platform
