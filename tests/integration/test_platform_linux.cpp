// The real Linux layer's own facilities: file modes of atomic writes, data
// protection under the per-user master key, starting processes and the
// browser without a shell, the host and the environment, native libraries,
// and the tray icon on a real X desktop.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/linux/protect.h"
#include "platform/platform.h"
#include "tests/support/desktop.h"
#include "tests/support/program.h"
#include "tests/support/scoped_env.h"

namespace tarvelo::platform {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using Bytes = std::vector<std::uint8_t>;

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void write_text(const fs::path& p, const std::string& s) {
  std::ofstream f(p, std::ios::binary);
  f << s;
}

void write_script(const fs::path& p, const std::string& body) {
  write_text(p, "#!/bin/sh\n" + body);
  fs::permissions(p, fs::perms::owner_all);
}

// Waits until `p` exists (the processes under test create it by rename).
bool wait_for_file(const fs::path& p, double seconds = 30) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (fs::exists(p)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return fs::exists(p);
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// Children of this process that nobody reaped.
std::vector<int> zombie_children() {
  std::vector<int> out;
  const std::string me = std::to_string(::getpid());
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::string stat = slurp(e.path() / "stat");
    auto rp = stat.rfind(')');
    if (rp == std::string::npos || rp + 2 >= stat.size()) continue;
    std::istringstream rest(stat.substr(rp + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == me && state == "Z") out.push_back(std::stoi(name));
  }
  return out;
}

using test::ScopedEnv;

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

bool contains(const Bytes& hay, const Bytes& needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// ============================================================ files

// Sets the process umask for the scope.
class Umask {
 public:
  explicit Umask(mode_t m) : prev_(::umask(m)) {}
  ~Umask() { ::umask(prev_); }

 private:
  mode_t prev_;
};

TEST(Files, ModesFollowOwnerOnlyAndUmaskAndNothingOfTheOldFile) {
  TempDir dir;
  Umask um(0);  // even with nothing masked, an owner-only file is 0600
  fs::path p = dir.path() / "config.json";
  replace_file(p, "{}", true);
  EXPECT_EQ(mode_of(p), 0600u);

  fs::path q = dir.path() / "plain.json";
  replace_file(q, "{}", false);
  EXPECT_EQ(mode_of(q), 0666u);
  EXPECT_FALSE(is_owner_only(q));
  {
    Umask um2(022);
    replace_file(q, "{}", false);
    EXPECT_EQ(mode_of(q), 0644u);
    // A former world-readable file becomes private when rewritten owner-only.
    replace_file(q, "{\"key\": 1}", true);
    EXPECT_EQ(mode_of(q), 0600u);
    EXPECT_TRUE(is_owner_only(q));
    // ... and the old file's mode is not carried over either way.
    replace_file(q, "{}", false);
    EXPECT_EQ(mode_of(q), 0644u);
  }
  ::chmod(q.c_str(), 0640);
  EXPECT_FALSE(is_owner_only(q));  // group read is enough to be shared
  ::chmod(q.c_str(), 0700);
  EXPECT_TRUE(is_owner_only(q));
}

// Watches a folder and reports the mode of the first temporary file that
// appears in it while `write` runs; nullopt if the file was gone too soon.
std::optional<unsigned> mode_of_temporary_file(const fs::path& dir, const std::function<void()>& write) {
  int in = ::inotify_init1(IN_CLOEXEC);
  if (in < 0) return std::nullopt;
  ::inotify_add_watch(in, dir.c_str(), IN_CREATE);
  std::optional<unsigned> mode;
  std::thread watcher([&] {
    alignas(struct inotify_event) char buf[4096];
    ssize_t n = ::read(in, buf, sizeof buf);
    for (char* p = buf; n > 0 && p < buf + n;) {
      auto* ev = reinterpret_cast<struct inotify_event*>(p);
      if (ev->len > 0) {
        struct stat st {};
        if (::stat((dir / ev->name).c_str(), &st) == 0) mode = st.st_mode & 07777;
        break;
      }
      p += sizeof(struct inotify_event) + ev->len;
    }
  });
  write();
  watcher.join();
  ::close(in);
  return mode;
}

TEST(Files, AnOwnerOnlyFileIsPrivateFromTheMomentItsTemporaryFileExists) {
  TempDir dir;
  Umask um(0);
  const std::string big(64 << 20, 's');  // long enough to look at the file mid-write
  std::optional<unsigned> secret_mode, plain_mode;
  for (int attempt = 0; attempt < 5 && !secret_mode; ++attempt)
    secret_mode = mode_of_temporary_file(dir.path(), [&] { replace_file(dir.path() / "secret", big, true); });
  for (int attempt = 0; attempt < 5 && !plain_mode; ++attempt)
    plain_mode = mode_of_temporary_file(dir.path(), [&] { replace_file(dir.path() / "plain", big, false); });
  ASSERT_TRUE(secret_mode && plain_mode) << "temporary files were never seen";
  EXPECT_EQ(*secret_mode, 0600u);
  EXPECT_EQ(*plain_mode, 0666u);  // the watcher does see modes
}

TEST(Files, AppendsAreOwnerOnlyNarrowAnOldFileAndRangesReadAnyPart) {
  TempDir dir;
  Umask um(022);
  const fs::path log = dir.path() / "tarvelo.log";
  append_file(log, "one\n", true);
  EXPECT_EQ(mode_of(log), 0600u);
  append_file(log, "two\n", true);
  EXPECT_EQ(slurp(log), "one\ntwo\n");
  // A log an older version made readable by others is narrowed by the next line.
  const fs::path old = dir.path() / "old.log";
  write_text(old, "earlier\n");
  ::chmod(old.c_str(), 0644);
  append_file(old, "later\n", true);
  EXPECT_EQ(mode_of(old), 0600u);
  EXPECT_EQ(slurp(old), "earlier\nlater\n");
  append_file(dir.path() / "plain", "x", false);
  EXPECT_EQ(mode_of(dir.path() / "plain"), 0644u);
  // Never through a link.
  fs::create_symlink(dir.path() / "elsewhere", dir.path() / "link.log");
  EXPECT_THROW(append_file(dir.path() / "link.log", "x", true), Error);
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));

  EXPECT_EQ(read_file_range(log, 0, 3), "one");
  EXPECT_EQ(read_file_range(log, 4, 100), "two\n");
  EXPECT_EQ(read_file_range(log, 8, 10), "");
  EXPECT_EQ(read_file_range(log, 1000, 10), "");
  EXPECT_THROW(read_file_range(dir.path() / "missing", 0, 1), Error);
}

// ============================================================ the user's folders

TEST(UserFolders, TheDataFolderFollowsXdgDataHomeElseHomeAndIsPrivate) {
  TempDir home;
  Umask um(022);
  ScopedEnv env;
  env.set("HOME", home.str());
  env.set("XDG_DATA_HOME", (home.path() / "数据").string());
  EXPECT_EQ(user_data_dir(), home.path() / "数据" / "tarvelo");
  EXPECT_EQ(mode_of(home.path() / "数据" / "tarvelo"), 0700u);
  // Unset, empty or relative: the default under HOME.
  for (const std::optional<std::string>& v : {std::optional<std::string>{}, std::optional<std::string>{""},
                                              std::optional<std::string>{"relative/data"}}) {
    env.set("XDG_DATA_HOME", v);
    EXPECT_EQ(user_data_dir(), home.path() / ".local" / "share" / "tarvelo");
  }
  EXPECT_EQ(mode_of(home.path() / ".local" / "share" / "tarvelo"), 0700u);
  EXPECT_EQ(mode_of(home.path() / ".local"), 0755u);
  // A folder that exists is used as it is.
  EXPECT_EQ(user_data_dir(), home.path() / ".local" / "share" / "tarvelo");
  // Where it cannot be made.
  write_text(home.path() / "file", "x");
  env.set("XDG_DATA_HOME", (home.path() / "file").string());
  EXPECT_THROW(user_data_dir(), Error);
}

class Autostart : public ::testing::Test {
 protected:
  fs::path entry() const { return home_.path() / "cfg" / "autostart" / "tarvelo.desktop"; }
  TempDir home_{"tarvelo-autostart-"};
  ScopedEnv env_{"HOME", home_.str()};
  ScopedEnv config_{"XDG_CONFIG_HOME", (home_.path() / "cfg").string()};
};

TEST_F(Autostart, TheEntryStartsTheProgramAtLoginAndGoesAwayWhenTurnedOff) {
  Umask um(022);
  EXPECT_FALSE(autostart_enabled());
  set_autostart(false, "/usr/bin/tarvelo", {});  // nothing to remove: no error
  set_autostart(true, "/usr/bin/tarvelo", {"--no-browser"});
  EXPECT_TRUE(autostart_enabled());
  const std::string text = slurp(entry());
  EXPECT_NE(text.find("[Desktop Entry]\nType=Application\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nExec=/usr/bin/tarvelo --no-browser\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nName=Tarvelo\n"), std::string::npos) << text;
  EXPECT_EQ(mode_of(entry()), 0644u) << "an ordinary file of the desktop's";
  if (::access("/usr/bin/desktop-file-validate", X_OK) == 0) {
    const std::string cmd = "desktop-file-validate '" + entry().string() + "' 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    EXPECT_EQ(::pclose(p), 0) << out;
  }
  set_autostart(false, "/usr/bin/tarvelo", {});
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_FALSE(autostart_enabled());
}

TEST_F(Autostart, PathsWithSpacesQuotesAndPercentSignsAreQuotedForTheDesktop) {
  struct Case {
    std::string program, exec;
  } cases[] = {
      {"/opt/Tarvelo/bin/tarvelo", "/opt/Tarvelo/bin/tarvelo"},
      {"/home/张三/我的 程序/tarvelo", "\"/home/张三/我的 程序/tarvelo\""},
      {"/home/u/100%/tarvelo", "/home/u/100%%/tarvelo"},
      {"/home/u/a\"b$c`d\\e/tarvelo", "\"/home/u/a\\\\\"b\\\\$c\\\\`d\\\\\\\\e/tarvelo\""},
      {"/home/u/it's/tarvelo", "\"/home/u/it's/tarvelo\""},
  };
  for (const auto& c : cases) {
    set_autostart(true, c.program, {"--no-browser"});
    EXPECT_NE(slurp(entry()).find("\nExec=" + c.exec + " --no-browser\n"), std::string::npos)
        << c.program << "\n" << slurp(entry());
  }
  EXPECT_THROW(set_autostart(true, "/home/u/line\nbreak/tarvelo", {}), Error);
}

TEST_F(Autostart, AnEntryTheDesktopSwitchedOffCountsAsOff) {
  set_autostart(true, "/usr/bin/tarvelo", {"--no-browser"});
  for (const char* off : {"Hidden=true", "X-GNOME-Autostart-enabled=false"}) {
    write_text(entry(), std::string("[Desktop Entry]\nType=Application\nExec=tarvelo\n") + off + "\n");
    EXPECT_FALSE(autostart_enabled()) << off;
  }
  write_text(entry(), "[Desktop Entry]\nExec=tarvelo\n[Desktop Action x]\nHidden=true\n");
  EXPECT_TRUE(autostart_enabled()) << "another group's keys do not count";
}

// ============================================================ protection

// Every test here starts without a cached key, with its own config folder and
// no session bus, so the key file is the store.
class ProtectFile : public ::testing::Test {
 protected:
  void SetUp() override { detail::forget_master_key(); }
  void TearDown() override { detail::forget_master_key(); }

  TempDir home_{"tarvelo-protect-"};
  ScopedEnv no_bus_{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
  ScopedEnv config_{"XDG_CONFIG_HOME", (home_.path() / "config").string()};
  fs::path key_file() const { return home_.path() / "config" / "tarvelo" / "master.key"; }
};

TEST_F(ProtectFile, RoundTripsAnyBytesAndHidesThem) {
  Bytes all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
  Bytes big(1 << 20);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 131 + 7);
  const std::vector<Bytes> cases = {{}, bytes_of("k"), bytes_of("sk-secret-api-key-0123456789"),
                                    bytes_of("简历 résumé ✓"), all, big};
  for (const Bytes& clear : cases) {
    Bytes sealed = protect(clear);
    EXPECT_EQ(sealed.size(), clear.size() + 29) << "version + nonce + tag";
    EXPECT_EQ(sealed[0], 1);
    if (clear.size() >= 8) {
      EXPECT_FALSE(contains(sealed, Bytes(clear.begin(), clear.begin() + 8)));
    }
    EXPECT_EQ(unprotect(sealed), clear) << clear.size() << " bytes";
  }
  // A fresh nonce every time: the same input never seals the same way.
  EXPECT_NE(protect(bytes_of("same")), protect(bytes_of("same")));
  EXPECT_EQ(detail::master_key_source(), "file");
}

TEST_F(ProtectFile, KeyFileIsPrivateAndOutsideTheAppFolder) {
  EXPECT_EQ(detail::master_key_file(), key_file().string());
  EXPECT_FALSE(fs::exists(key_file()));
  protect(bytes_of("x"));
  ASSERT_TRUE(fs::exists(key_file()));
  EXPECT_EQ(mode_of(key_file()), 0600u);
  EXPECT_EQ(mode_of(key_file().parent_path()), 0700u);
  std::string text = slurp(key_file());
  ASSERT_EQ(text.size(), 65u);
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef\n"), std::string::npos);
  // No stray temporary file stays beside it.
  int files = 0;
  for (const auto& e : fs::directory_iterator(key_file().parent_path())) (void)e, ++files;
  EXPECT_EQ(files, 1);
}

TEST_F(ProtectFile, KeyIsReadBackLaterAndAnotherKeyCannotOpen) {
  const Bytes clear = bytes_of("resume key material");
  const Bytes sealed = protect(clear);

  detail::forget_master_key();  // a later run of the program
  EXPECT_EQ(unprotect(sealed), clear);

  // Another account: another config folder, another master key.
  TempDir other{"tarvelo-protect-other-"};
  ScopedEnv other_config{"XDG_CONFIG_HOME", other.str()};
  detail::forget_master_key();
  EXPECT_THROW(unprotect(sealed), Error);
  Bytes theirs = protect(clear);
  EXPECT_NE(slurp(other.path() / "tarvelo" / "master.key"), slurp(key_file()));
  EXPECT_EQ(unprotect(theirs), clear);
}

TEST_F(ProtectFile, DamagedOrForeignDataIsRefused) {
  const Bytes sealed = protect(bytes_of("0123456789abcdef"));
  std::vector<Bytes> bad;
  for (std::size_t at : {std::size_t{1}, std::size_t{14}, sealed.size() - 1}) {
    Bytes b = sealed;
    b[at] ^= 0x01;  // nonce, ciphertext, tag
    bad.push_back(b);
  }
  Bytes version = sealed;
  version[0] = 2;
  bad.push_back(version);
  bad.push_back(Bytes(sealed.begin(), sealed.begin() + 28));  // too short
  bad.push_back(Bytes(sealed.begin(), sealed.end() - 1));     // tag cut
  bad.push_back({});
  bad.push_back(bytes_of("plain text that was never sealed"));
  for (const Bytes& b : bad) EXPECT_THROW(unprotect(b), Error) << b.size() << " bytes";
}

TEST_F(ProtectFile, DamagedKeyFileIsAnErrorAndIsKept) {
  fs::create_directories(key_file().parent_path());
  write_text(key_file(), "not a key\n");
  EXPECT_THROW(protect(bytes_of("x")), Error);
  EXPECT_EQ(slurp(key_file()), "not a key\n");
}

TEST_F(ProtectFile, ExistingKeyFileIsUsedAndMadePrivate) {
  fs::create_directories(key_file().parent_path());
  const std::string hex(64, 'a');
  write_text(key_file(), hex + "\n");
  ::chmod(key_file().c_str(), 0644);
  const Bytes sealed = protect(bytes_of("x"));
  EXPECT_EQ(mode_of(key_file()), 0600u);
  EXPECT_EQ(slurp(key_file()), hex + "\n");
  detail::forget_master_key();
  EXPECT_EQ(unprotect(sealed), bytes_of("x"));
}

TEST_F(ProtectFile, RelativeConfigHomeFallsBackToHomeConfig) {
  ScopedEnv rel{"XDG_CONFIG_HOME", "relative/dir"};
  ScopedEnv home{"HOME", home_.str()};
  EXPECT_EQ(detail::master_key_file(), (home_.path() / ".config" / "tarvelo" / "master.key").string());
  protect(bytes_of("x"));
  EXPECT_TRUE(fs::exists(home_.path() / ".config" / "tarvelo" / "master.key"));
}

TEST_F(ProtectFile, ConcurrentFirstUseAgreesOnOneKey) {
  std::vector<std::thread> ts;
  std::vector<Bytes> sealed(8);
  for (int i = 0; i < 8; ++i) ts.emplace_back([&, i] { sealed[i] = protect(bytes_of("v" + std::to_string(i))); });
  for (auto& t : ts) t.join();
  detail::forget_master_key();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(unprotect(sealed[i]), bytes_of("v" + std::to_string(i)));
}

// A session bus that accepts connections but never answers must not hang
// protect(): after a short wait the key file is used.
TEST_F(ProtectFile, SilentSessionBusFallsBackToTheKeyFile) {
  TempDir sockdir{"tarvelo-bus-"};
  const std::string sock = (sockdir.path() / "bus").string();
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 16), 0);
  ScopedEnv bus{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + sock};
  const Bytes sealed = protect(bytes_of("x"));
  EXPECT_EQ(detail::master_key_source(), "file");
  EXPECT_TRUE(fs::exists(key_file()));
  EXPECT_EQ(unprotect(sealed), bytes_of("x"));
  ::close(fd);
}

// Why the keyring tests cannot run here, or nothing.
std::optional<std::string> keyring_unavailable() {
  if (!detail::secret_service_supported()) return "built without libsecret";
  if (auto why = test::desktop_unavailable()) return why;
  if (::access("/usr/bin/gnome-keyring-daemon", X_OK) != 0) return "gnome-keyring is not installed";
  return std::nullopt;
}

// A private session bus (the X server comes with it, no window manager).
test::DesktopSession::Options bus_only() {
  test::DesktopSession::Options o;
  o.window_manager = false;
  return o;
}

// With a keyring on the session bus the master key lives there, not on disk.
TEST(ProtectSecretService, KeyLivesInTheKeyring) {
  if (auto why = keyring_unavailable()) GTEST_SKIP() << *why;
  test::DesktopSession session(bus_only());
  std::string out;
  ASSERT_EQ(test::run_in_session(session,
                                 {"sh", "-c",
                                  "printf tarvelo-test | gnome-keyring-daemon --unlock --components=secrets "
                                  "--daemonize >/dev/null"},
                                 &out, 60),
            0)
      << out;
  detail::forget_master_key();
  const Bytes clear = bytes_of("api key");
  const Bytes sealed = protect(clear);
  EXPECT_EQ(detail::master_key_source(), "secret-service");
  EXPECT_FALSE(fs::exists(detail::master_key_file()));
  detail::forget_master_key();
  EXPECT_EQ(unprotect(sealed), clear);
  EXPECT_EQ(detail::master_key_source(), "secret-service");

  // Locked keyring: the key is there but cannot be read. A new key file
  // would make the sealed data unreadable for good, so this is an error.
  ASSERT_EQ(test::run_in_session(session,
                                 {"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets",
                                  "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.Lock",
                                  "array:objpath:/org/freedesktop/secrets/collection/login"},
                                 &out, 30),
            0)
      << out;
  detail::forget_master_key();
  EXPECT_THROW(unprotect(sealed), Error);
  EXPECT_FALSE(fs::exists(detail::master_key_file()));
  detail::forget_master_key();
}

// A keyring with no open default collection is never asked to create one
// (that would prompt the user): the key file is used.
TEST(ProtectSecretService, NoDefaultCollectionUsesTheKeyFile) {
  if (auto why = keyring_unavailable()) GTEST_SKIP() << *why;
  test::DesktopSession session(bus_only());
  std::string out;
  ASSERT_EQ(test::run_in_session(session,
                                 {"sh", "-c", "gnome-keyring-daemon --start --components=secrets >/dev/null"},
                                 &out, 60),
            0)
      << out;
  detail::forget_master_key();
  const Bytes sealed = protect(bytes_of("x"));
  EXPECT_EQ(detail::master_key_source(), "file");
  EXPECT_TRUE(fs::exists(detail::master_key_file()));
  detail::forget_master_key();
  EXPECT_EQ(unprotect(sealed), bytes_of("x"));
  detail::forget_master_key();
}

// ============================================================ processes

class Processes : public ::testing::Test {
 protected:
  TempDir dir_{"tarvelo-proc-"};
  fs::path bin() const { return dir_.path() / "bin"; }
  void SetUp() override { fs::create_directories(bin()); }
};

// Writes what a started process saw: each argument on its own line, then
// its session, parent and standard input.
constexpr const char* RECORDER = R"SH(out="$TARVELO_RECORD"
for a in "$@"; do printf '%s\n' "$a"; done > "$out.tmp"
printf 'sid=%s\n' "$(cut -d' ' -f6 /proc/$$/stat)" >> "$out.tmp"
printf 'pid=%s\n' "$$" >> "$out.tmp"
printf 'stdin=%s\n' "$(readlink /proc/$$/fd/0)" >> "$out.tmp"
if [ -n "$TARVELO_CHECK_FD" ] && [ -e "/proc/$$/fd/$TARVELO_CHECK_FD" ]; then echo fd=open >> "$out.tmp"; else echo fd=closed >> "$out.tmp"; fi
mv "$out.tmp" "$out"
)SH";

std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST_F(Processes, OpenUrlHandsTheUrlVerbatimToXdgOpen) {
  write_script(bin() / "xdg-open", RECORDER);
  ScopedEnv path{"PATH", bin().string() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")};
  const fs::path pwned = dir_.path() / "pwned";
  const std::vector<std::string> urls = {
      "http://127.0.0.1:17890/",
      "https://example.test/a?b=1&c=2;$(touch " + pwned.string() + ")`touch " + pwned.string() + "`|cat>" +
          pwned.string(),
      "http://x.test/with space/'single'/\"double\"/$HOME/*?#frag",
      "-not-an-option",
  };
  int n = 0;
  for (const auto& url : urls) {
    const fs::path rec = dir_.path() / ("rec" + std::to_string(n++));
    ScopedEnv record{"TARVELO_RECORD", rec.string()};
    open_url(url);
    ASSERT_TRUE(wait_for_file(rec)) << url;
    auto lines = lines_of(slurp(rec));
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], url);
    EXPECT_EQ(lines[1].rfind("sid=", 0), 0u) << "one argument only";
  }
  EXPECT_FALSE(fs::exists(pwned)) << "a shell interpreted the URL";
  // xdg-open is our child while it runs (it may wait for the browser), and
  // reaped once it ends.
  EXPECT_TRUE(test::eventually([] { return zombie_children().empty(); }, 10));
}

// What xdg-open's exit status says reaches the caller, as why no browser
// took the address; 0 is a browser that took it.
TEST_F(Processes, OpenUrlReportsWhatXdgOpenSaysOfTheBrowser) {
  ScopedEnv path{"PATH", bin().string() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")};
  using Why = BrowserNotOpened::Why;
  const std::vector<std::pair<int, std::optional<Why>>> cases = {
      {0, std::nullopt}, {3, Why::no_browser}, {4, Why::browser_failed}, {1, Why::browser_failed}};
  for (const auto& [status, expected] : cases) {
    SCOPED_TRACE("xdg-open ends with " + std::to_string(status));
    write_script(bin() / "xdg-open", "#!/bin/sh\nexit " + std::to_string(status) + "\n");
    std::mutex mu;
    std::optional<std::optional<Why>> verdict;
    std::string message;
    open_url("http://127.0.0.1:17890/?code=x", [&](const BrowserNotOpened* failure) {
      std::lock_guard lock(mu);
      verdict = failure ? std::optional<Why>(failure->why()) : std::nullopt;
      if (failure) message = failure->what();
    });
    ASSERT_TRUE(test::eventually([&] {
      std::lock_guard lock(mu);
      return verdict.has_value();
    }, 10));
    std::lock_guard lock(mu);
    EXPECT_EQ(*verdict, expected);
    if (expected) {
      EXPECT_NE(message.find("status " + std::to_string(status)), std::string::npos) << message;
    }
  }
  EXPECT_TRUE(test::eventually([] { return zombie_children().empty(); }, 10));
}

TEST_F(Processes, OpenUrlWithoutXdgOpenIsAnError) {
  ScopedEnv path{"PATH", bin().string()};
  try {
    open_url("http://127.0.0.1/");
    FAIL() << "no error";
  } catch (const BrowserNotOpened& e) {
    EXPECT_EQ(e.why(), BrowserNotOpened::Why::no_opener);
    EXPECT_NE(std::string(e.what()).find("xdg-open"), std::string::npos) << e.what();
  }
  EXPECT_THROW(open_url(""), Error);
}

TEST_F(Processes, SpawnDetachedStartsInItsOwnSessionWithQuietStdin) {
  const fs::path prog = bin() / "recorder";
  write_script(prog, RECORDER);
  const fs::path rec = dir_.path() / "rec";
  // A descriptor this process holds open must not leak into the child.
  int leak = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
  ASSERT_GE(leak, 3);
  ScopedEnv record{"TARVELO_RECORD", rec.string()};
  ScopedEnv check{"TARVELO_CHECK_FD", std::to_string(leak)};
  const std::vector<std::string> args = {"plain", "two words", "", "$(echo no)", "ünï"};
  spawn_detached(prog.string(), args);
  ::close(leak);
  ASSERT_TRUE(wait_for_file(rec));
  auto lines = lines_of(slurp(rec));
  ASSERT_EQ(lines.size(), args.size() + 4);
  for (std::size_t i = 0; i < args.size(); ++i) EXPECT_EQ(lines[i], args[i]);
  const std::string sid = lines[args.size()].substr(4), pid = lines[args.size() + 1].substr(4);
  EXPECT_EQ(sid, pid) << "leads its own session";
  EXPECT_NE(pid, std::to_string(::getpid()));
  EXPECT_EQ(lines[args.size() + 2], "stdin=/dev/null");
  EXPECT_EQ(lines[args.size() + 3], "fd=closed");
  EXPECT_TRUE(zombie_children().empty());
}

TEST_F(Processes, SpawnFindsProgramsOnPathAndReportsFailures) {
  write_script(bin() / "recorder-on-path", RECORDER);
  const fs::path rec = dir_.path() / "rec";
  ScopedEnv path{"PATH", bin().string() + ":/usr/bin:/bin"};
  ScopedEnv record{"TARVELO_RECORD", rec.string()};
  spawn_detached("recorder-on-path", {"x"});
  EXPECT_TRUE(wait_for_file(rec));

  EXPECT_THROW(spawn_detached("no-such-program-anywhere", {}), Error);
  EXPECT_THROW(spawn_detached((dir_.path() / "missing").string(), {}), Error);
  write_text(dir_.path() / "not-executable", "#!/bin/sh\n");
  EXPECT_THROW(spawn_detached((dir_.path() / "not-executable").string(), {}), Error);
  EXPECT_THROW(spawn_detached("", {}), Error);
  EXPECT_TRUE(zombie_children().empty());
}

// restart_self starts this very executable again with the recorded arguments:
// here the test program itself, asked only to list its tests into a file.
TEST_F(Processes, RestartSelfRunsOwnExecutableWithRecordedArguments) {
  EXPECT_EQ(executable_path(), fs::canonical("/proc/self/exe").string());
  const fs::path listing = dir_.path() / "tests.json";
  std::vector<std::string> argv = {"ignored-argv0", "--gtest_list_tests", "--gtest_output=json:" + listing.string()};
  std::vector<char*> av;
  for (auto& a : argv) av.push_back(a.data());
  set_command_line(static_cast<int>(av.size()), av.data());
  restart_self();
  ASSERT_TRUE(wait_for_file(listing, 60));
  // The listing is written at the end; wait until it is whole.
  std::string text;
  for (int i = 0; i < 500 && text.find("RestartSelfRunsOwnExecutableWithRecordedArguments") == std::string::npos;
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    text = slurp(listing);
  }
  EXPECT_NE(text.find("RestartSelfRunsOwnExecutableWithRecordedArguments"), std::string::npos);
  EXPECT_TRUE(zombie_children().empty());
}

// ============================================================ system

TEST(System, HostEnvironmentRegistryAndLibraries) {
  std::string expected = slurp("/proc/sys/kernel/hostname");
  while (!expected.empty() && expected.back() == '\n') expected.pop_back();
  EXPECT_EQ(host_name(), expected);

  set_env("TARVELO_PLATFORM_TEST", "a=b c");
  EXPECT_EQ(env("TARVELO_PLATFORM_TEST"), "a=b c");
  EXPECT_STREQ(std::getenv("TARVELO_PLATFORM_TEST"), "a=b c");
  set_env("TARVELO_PLATFORM_TEST", std::nullopt);
  EXPECT_FALSE(env("TARVELO_PLATFORM_TEST"));
  EXPECT_THROW(set_env("BAD=NAME", "x"), Error);
  EXPECT_THROW(set_env("", "x"), Error);

  EXPECT_THROW(registry_read_user("Software\\Maker\\App", "InstallPath"), Error);

  auto libm = load_library("libm.so.6");
  auto cos_fn = reinterpret_cast<double (*)(double)>(libm->symbol("cos"));
  ASSERT_NE(cos_fn, nullptr);
  EXPECT_DOUBLE_EQ(cos_fn(0.0), 1.0);
  EXPECT_EQ(libm->symbol("no_such_symbol_here"), nullptr);
  try {
    load_library("/nonexistent/libnothing.so");
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("No such file"), std::string::npos) << e.what();
  }
}

// Resident anonymous memory of this process in KiB.
long rss_anon_kib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("RssAnon:", 0) == 0) return std::atol(line.c_str() + 8);
  return -1;
}

TEST(System, UsableCoresFollowTheAffinityMask) {
  // nproc (coreutils) counts the cores of the affinity mask too.
  FILE* p = ::popen("nproc", "r");
  ASSERT_NE(p, nullptr);
  int nproc = 0;
  ASSERT_EQ(std::fscanf(p, "%d", &nproc), 1);
  ::pclose(p);
  EXPECT_EQ(usable_cores(), nproc);
  cpu_set_t saved, one;
  ASSERT_EQ(::sched_getaffinity(0, sizeof saved, &saved), 0);
  int first = 0;
  while (!CPU_ISSET(first, &saved)) ++first;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  EXPECT_EQ(usable_cores(), 1);
  ASSERT_EQ(::sched_setaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(usable_cores(), CPU_COUNT(&saved));
}

TEST(System, FreedHeapMemoryGoesBackToTheSystem) {
  // 64 MiB in blocks that the allocator keeps on its heap, then a block
  // after them, so that freeing them leaves a hole it does not trim itself.
  release_free_memory();
  const long before = rss_anon_kib();
  std::vector<char*> blocks;
  for (int i = 0; i < 1024; ++i) {
    char* b = static_cast<char*>(std::malloc(64 * 1024));
    ASSERT_NE(b, nullptr);
    std::memset(b, i, 64 * 1024);
    blocks.push_back(b);
  }
  char* after = static_cast<char*>(std::malloc(64));
  ASSERT_NE(after, nullptr);
  for (char* b : blocks) std::free(b);
  const long held = rss_anon_kib() - before;
  release_free_memory();
  const long left = rss_anon_kib() - before;
  std::free(after);
  ASSERT_GT(held, 8 * 1024) << "the allocator gave the freed blocks back by itself";
  EXPECT_LT(left, held / 4) << "held " << held << " KiB, left " << left << " KiB";
}

// ============================================================ tray

// Runs before the tests with a desktop: the process's one Qt application
// stays bound to the first display it met.
TEST(TrayHeadless, NoDisplayMeansNoTrayAndAnError) {
  ScopedEnv display{"DISPLAY", std::nullopt};
  ScopedEnv wayland{"WAYLAND_DISPLAY", std::nullopt};
  EXPECT_FALSE(tray_available());
  EXPECT_THROW(tray_run(TrayIcon{}), Error);
  ScopedEnv bad{"DISPLAY", ":12345"};
  EXPECT_FALSE(tray_available());
  EXPECT_THROW(tray_run(TrayIcon{}), Error);
}

// The icon shows in fluxbox's XEmbed tray; a left click on it runs the
// default item; tray_stop ends the loop from another thread or from an action.
class Tray : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = test::desktop_unavailable()) GTEST_SKIP() << *why;
    if (::access("/usr/bin/xdotool", X_OK) != 0) GTEST_SKIP() << "xdotool is not installed";
    // One desktop for all of them: Qt keeps its connection to the display.
    if (!session_) session_ = std::make_unique<test::DesktopSession>();
  }

  // The icon's window: a window of this process that the tray embedded.
  std::optional<std::string> icon_window(double seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
      std::string out;
      test::run_in_session(*session_, {"xdotool", "search", "--onlyvisible", "--pid", std::to_string(::getpid())},
                           &out, 20);
      auto ids = lines_of(out);
      if (!ids.empty() && !ids[0].empty()) return ids[0];
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::nullopt;
  }

  // Clicks the icon until `done` (a click that lands while the tray is still
  // embedding the icon is lost, as it would be for a user).
  void click_until(const std::string& window, const std::atomic<int>& done) {
    for (int attempt = 0; attempt < 10 && done == 0; ++attempt) {
      std::string out;
      test::run_in_session(*session_, {"xdotool", "mousemove", "640", "400"}, &out, 20);
      EXPECT_EQ(test::run_in_session(*session_,
                                     {"xdotool", "mousemove", "--window", window, "4", "4", "click", "1"}, &out, 20),
                0)
          << out;
      for (int i = 0; i < 40 && done == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  TrayIcon icon(std::function<void()> open, std::function<void()> quit) {
    TrayIcon t;
    t.name = "Tarvelo";
    t.tooltip = "Tarvelo test";
    t.icon.width = 16;
    t.icon.height = 16;
    t.icon_rgba.assign(16 * 16 * 4, 0x80);
    t.menu = {{"Open", true, std::move(open)}, {"Quit", false, std::move(quit)}};
    return t;
  }

  // Waits until the tray host is up (fluxbox makes its tray a moment after start).
  bool wait_tray(double seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
      if (tray_available()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  static std::unique_ptr<test::DesktopSession> session_;  // stopped at exit
};

std::unique_ptr<test::DesktopSession> Tray::session_;

TEST_F(Tray, ClickRunsDefaultItemAndStopFromAnotherThreadEndsLoop) {
  ASSERT_TRUE(wait_tray(30)) << "no tray host on the test desktop";
  std::atomic<int> opened{0}, quit{0};
  std::atomic<bool> found{false};
  std::thread driver([&] {
    auto w = icon_window(30);
    found = w.has_value();
    if (w) click_until(*w, opened);
    tray_stop();  // also the safety net: the loop never outlives the test
  });
  tray_run(icon([&] { ++opened; }, [&] { ++quit; }));
  driver.join();
  EXPECT_TRUE(found) << "the icon never showed in the tray";
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(quit, 0);
}

TEST_F(Tray, ABalloonNeedsTheIconAndIsTakenWhileItIsShown) {
  EXPECT_THROW(tray_notify("Tarvelo", "no icon yet"), Error);
  ASSERT_TRUE(wait_tray(30)) << "no tray host on the test desktop";
  std::atomic<bool> shown{false};
  std::thread driver([&] {
    for (int i = 0; i < 100 && !shown; ++i) {
      try {
        tray_notify("Tarvelo 无法打开界面", "端口 17890 已被其他程序占用");
        shown = true;
      } catch (const Error&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the loop shows it
    tray_stop();
  });
  tray_run(icon([] {}, [] {}));
  driver.join();
  EXPECT_TRUE(shown);
  EXPECT_THROW(tray_notify("Tarvelo", "the icon is gone"), Error);
}

TEST_F(Tray, StopFromTheDefaultActionEndsLoopAndRemovesIcon) {
  ASSERT_TRUE(wait_tray(30)) << "no tray host on the test desktop";
  std::atomic<int> opened{0};
  std::atomic<bool> found{false};
  std::thread driver([&] {
    auto w = icon_window(30);
    found = w.has_value();
    if (w) click_until(*w, opened);
    if (opened == 0) tray_stop();
  });
  tray_run(icon(
      [&] {
        ++opened;
        tray_stop();  // on the loop's own thread, inside the action
      },
      [] {}));
  driver.join();
  EXPECT_TRUE(found);
  EXPECT_EQ(opened, 1);
  EXPECT_FALSE(icon_window(0.5)) << "the icon stayed in the tray";
}

// A right click opens the menu; its second item runs its own action.
TEST_F(Tray, MenuItemsRunTheirActions) {
  ASSERT_TRUE(wait_tray(30)) << "no tray host on the test desktop";
  std::atomic<int> opened{0}, quit{0};
  std::thread driver([&] {
    auto w = icon_window(30);
    for (int attempt = 0; w && attempt < 10 && quit == 0; ++attempt) {
      std::string out;
      test::run_in_session(*session_, {"xdotool", "mousemove", "--window", *w, "4", "4", "click", "3"}, &out, 20);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      // The open menu has the keyboard: the second item, then Enter.
      test::run_in_session(*session_, {"xdotool", "key", "Down", "Down", "Return"}, &out, 20);
      for (int i = 0; i < 40 && quit == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (quit == 0) tray_stop();
  });
  tray_run(icon([&] { ++opened; }, [&] {
    ++quit;
    tray_stop();
  }));
  driver.join();
  EXPECT_EQ(quit, 1);
  EXPECT_EQ(opened, 0);
}

// A 16x16 icon file of one opaque colour (32-bit BMP inside ICO).
void write_ico(const fs::path& p, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  std::string d;
  auto u16 = [&](unsigned v) { d.push_back(char(v & 255)), d.push_back(char(v >> 8)); };
  auto u32 = [&](unsigned v) { u16(v & 0xffff), u16(v >> 16); };
  const unsigned pixels = 16 * 16 * 4, mask = 16 * 4, size = 40 + pixels + mask;
  u16(0), u16(1), u16(1);                                           // icon directory, one image
  d.push_back(16), d.push_back(16), d.push_back(0), d.push_back(0);  // 16x16
  u16(1), u16(32), u32(size), u32(22);
  u32(40), u32(16), u32(32), u16(1), u16(32), u32(0), u32(pixels + mask), u32(0), u32(0), u32(0), u32(0);
  for (int i = 0; i < 256; ++i) d.push_back(char(b)), d.push_back(char(g)), d.push_back(char(r)), d.push_back(char(255));
  d.append(mask, '\0');
  write_text(p, d);
}

// The colour in the middle of a window, read with ImageMagick's import.
std::optional<std::array<int, 3>> centre_colour(const test::DesktopSession& s, const std::string& window,
                                                const fs::path& scratch) {
  const fs::path ppm = scratch / "shot.ppm";
  std::string out;
  if (test::run_in_session(s, {"import", "-window", window, "-depth", "8", ppm.string()}, &out, 30) != 0) return std::nullopt;
  std::istringstream in(slurp(ppm));
  std::string magic;
  int w = 0, h = 0, max = 0;
  in >> magic >> w >> h >> max;
  in.get();
  if (magic != "P6" || w <= 0 || h <= 0 || max != 255) return std::nullopt;
  std::string px((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t at = (static_cast<std::size_t>(h / 2) * w + w / 2) * 3;
  if (px.size() < at + 3) return std::nullopt;
  return std::array<int, 3>{static_cast<unsigned char>(px[at]), static_cast<unsigned char>(px[at + 1]),
                            static_cast<unsigned char>(px[at + 2])};
}

// The icon file wins when it can be read; otherwise the pixels are shown.
TEST_F(Tray, IconComesFromTheFileElseFromThePixels) {
  if (::access("/usr/bin/import", X_OK) != 0) GTEST_SKIP() << "ImageMagick's import is not installed";
  ASSERT_TRUE(wait_tray(30)) << "no tray host on the test desktop";
  TempDir dir{"tarvelo-icon-"};
  write_ico(dir.path() / "red.ico", 255, 0, 0);
  write_text(dir.path() / "broken.ico", "not an icon");
  struct Case {
    std::string path;
    std::array<int, 3> expected;
  };
  const std::vector<Case> cases = {{(dir.path() / "red.ico").string(), {255, 0, 0}},
                                   {(dir.path() / "broken.ico").string(), {0, 0, 255}},
                                   {(dir.path() / "missing.ico").string(), {0, 0, 255}}};
  for (const Case& c : cases) {
    TrayIcon t = icon([] {}, [] {});
    t.icon_path = c.path;
    for (std::size_t i = 0; i < t.icon_rgba.size(); i += 4) {
      t.icon_rgba[i] = 0, t.icon_rgba[i + 1] = 0, t.icon_rgba[i + 2] = 255, t.icon_rgba[i + 3] = 255;
    }
    std::optional<std::array<int, 3>> seen;
    std::thread driver([&] {
      if (auto w = icon_window(30)) {
        // Embedding and the first paint take a moment: look until it shows.
        for (int i = 0; i < 50; ++i) {
          seen = centre_colour(*session_, *w, dir.path());
          if (seen && *seen == c.expected) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      }
      tray_stop();
    });
    tray_run(t);
    driver.join();
    ASSERT_TRUE(seen) << c.path;
    EXPECT_EQ(*seen, c.expected) << c.path;
  }
}

// Off the main thread (and before any Qt application) the answer comes from X.
TEST_F(Tray, AvailableFromAnotherThread) {
  std::atomic<bool> seen{false};
  std::thread t([&] {
    for (int i = 0; i < 300 && !seen; ++i) {
      seen = tray_available();
      if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  t.join();
  EXPECT_TRUE(seen);
}

TEST_F(Tray, StopBeforeRunIsNotLost) {
  tray_stop();
  tray_run(icon([] {}, [] {}));  // returns at once
  SUCCEED();
}


}  // namespace
}  // namespace tarvelo::platform
