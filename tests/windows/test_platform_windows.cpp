// The system part of the Windows layer against real Win32 (under Wine in
// CI): files and their access rules, Chinese names, DPAPI, the registry and
// the start-up entry, DLLs, the wide environment, the bridge's socket option
// and what opens in the browser. (Local time, the HTTP client and served
// connections are tested by the core's unit tests, built for Windows.)
#include <gtest/gtest.h>

#include "platform/windows/text.h"  // windows.h, before the system's other headers

#include <dpapi.h>
#include <wincrypt.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lib/files.h"
#include "lib/text.h"
#include "platform/platform.h"
#include "tests/support/host.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace tarvelo {
namespace {

namespace fs = std::filesystem;
namespace win = platform::win;

TEST(WindowsFiles, OwnerOnlyFilesAndFilesMadePrivate) {
  test::TempDir dir;
  const fs::path secret = dir.path() / "secret.json";
  platform::replace_file(secret, "{}", true);
  EXPECT_TRUE(platform::is_owner_only(secret));
  test::let_others_read(secret, true);
  EXPECT_FALSE(platform::is_owner_only(secret));
  // Replacing as a secret gives the new file the user's ACL again.
  platform::replace_file(secret, "{\"a\": 1}", true);
  EXPECT_TRUE(platform::is_owner_only(secret));
  EXPECT_EQ(platform::read_file(secret), "{\"a\": 1}");

  const fs::path plain = dir.path() / "plain.json";
  platform::replace_file(plain, "x", false);
  test::let_others_read(plain, true);
  EXPECT_FALSE(platform::is_owner_only(plain));
  platform::make_owner_only(plain);
  EXPECT_TRUE(platform::is_owner_only(plain));
  EXPECT_EQ(platform::read_file(plain), "x");
  EXPECT_THROW(platform::make_owner_only(dir.path() / "missing"), platform::Error);
  EXPECT_THROW(platform::is_owner_only(dir.path() / "missing"), platform::Error);
}

// The private folders: %APPDATA%\Tarvelo and %LOCALAPPDATA%\Tarvelo, made
// the user's alone.
TEST(WindowsFiles, PrivateAndRuntimeFoldersAreTheUsersAlone) {
  test::TempDir roaming, local;
  const fs::path roaming_chinese = roaming.path() / files::path_from_utf8("漫游 张三");
  test::ScopedEnv appdata("APPDATA", files::path_to_utf8(roaming_chinese));
  test::ScopedEnv localappdata("LOCALAPPDATA", local.str());
  const fs::path priv = platform::user_private_dir(), run = platform::user_runtime_dir();
  EXPECT_EQ(priv, roaming_chinese / "Tarvelo");
  EXPECT_EQ(run, local.path() / "Tarvelo");
  for (const fs::path& dir : {priv, run}) {
    ASSERT_TRUE(fs::is_directory(dir)) << dir;
    EXPECT_TRUE(platform::is_owner_only(dir)) << dir;
  }
  EXPECT_EQ(platform::user_private_dir(), priv) << "an existing folder is taken as it is";

  // A relative APPDATA is not the user's folder: the known folder is.
  test::ScopedEnv relative("APPDATA", "relative\\folder");
  const fs::path known = platform::user_private_dir();
  EXPECT_TRUE(known.is_absolute()) << known;
  EXPECT_EQ(known.filename(), "Tarvelo");
}

// Of racing creators exactly one makes the file, with its whole content;
// the others are told, and nothing is left behind.
TEST(WindowsFiles, ExclusiveCreationHasOneWinner) {
  test::TempDir dir;
  const fs::path p = dir.path() / files::path_from_utf8("令牌 token");
  for (int round = 0; round < 5; ++round) {
    platform::remove_file(p);
    std::vector<std::thread> threads;
    std::vector<int> made(8, 0);
    for (int i = 0; i < 8; ++i)
      threads.emplace_back([&, i] { made[i] = platform::create_file(p, std::string(1000, char('a' + i)), true); });
    for (auto& t : threads) t.join();
    int winners = 0, winner = -1;
    for (int i = 0; i < 8; ++i)
      if (made[i]) ++winners, winner = i;
    ASSERT_EQ(winners, 1) << "round " << round;
    EXPECT_EQ(platform::read_file(p), std::string(1000, char('a' + winner)));
    EXPECT_TRUE(platform::is_owner_only(p));
  }
  EXPECT_FALSE(platform::create_file(p, "other", false));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(files::path_to_utf8(e.path().filename()));
  EXPECT_EQ(names, std::vector<std::string>{"令牌 token"});
  EXPECT_THROW(platform::create_file(dir.path() / "missing" / "f", "x", false), platform::Error);
}

// Writes beneath a root: missing folders made, and names that Windows reads
// as something else (a stream, a drive, another folder, a trimmed name)
// refused before anything is written.
TEST(WindowsFiles, WritesBeneathARootTakeOnlyPlainNames) {
  test::TempDir root;
  platform::replace_file_beneath(root.path(), "核心/sites/boss.json", "{}", false);
  EXPECT_EQ(platform::read_file(root.path() / files::path_from_utf8("核心/sites/boss.json")), "{}");
  for (const char* bad : {"a:b", "core/x.txt:stream", "C:/x", "a\\b", "core./x", "x.", "core /x", "a/../b", ""})
    EXPECT_THROW(platform::replace_file_beneath(root.path(), bad, "x", false), platform::Error) << bad;
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(root.path()))
    names.push_back(files::path_to_utf8(fs::relative(e.path(), root.path()).generic_wstring()));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"核心", "核心/sites", "核心/sites/boss.json"}));
  platform::replace_file(root.path() / "plain", "a file", false);
  try {
    platform::replace_file_beneath(root.path(), "plain/x.txt", "x", false);
    ADD_FAILURE() << "written beneath a file";
  } catch (const platform::LinkRefused& e) {
    EXPECT_EQ(e.folder(), "plain");
  }
}

// ============================================================ data protection

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

bool holds(const Bytes& haystack, const Bytes& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// DPAPI, for the current user: what is sealed reads back, the sealed form
// holds nothing of the clear bytes, and what this user's protection did not
// seal, or what was changed since, is refused.
TEST(WindowsProtection, RoundTripsAndRefusesWhatItDidNotSeal) {
  std::mt19937 rng(7);
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{32}, std::size_t{4097}, std::size_t{1} << 20}) {
    Bytes clear(size);
    for (auto& b : clear) b = static_cast<std::uint8_t>(rng());
    const Bytes sealed = platform::protect(clear);
    EXPECT_EQ(platform::unprotect(sealed), clear) << size << " bytes";
    if (size >= 32) {
      EXPECT_FALSE(holds(sealed, Bytes(clear.begin(), clear.begin() + 32))) << "clear bytes in the sealed form";
    }
  }
  const Bytes secret = bytes_of("sk-简历密钥-0123456789abcdef");
  const Bytes a = platform::protect(secret), b = platform::protect(secret);
  EXPECT_NE(a, b) << "each sealing is fresh";

  // Sealed by another program of this user with the plain API: read back.
  DATA_BLOB in{static_cast<DWORD>(secret.size()), const_cast<BYTE*>(secret.data())}, out{0, nullptr};
  ASSERT_TRUE(::CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out));
  const Bytes theirs(out.pbData, out.pbData + out.cbData);
  ::LocalFree(out.pbData);
  EXPECT_EQ(platform::unprotect(theirs), secret);

  // Sealed with a secret of another program's own (extra entropy): refused.
  BYTE extra[] = {1, 2, 3, 4};
  DATA_BLOB entropy{sizeof extra, extra};
  ASSERT_TRUE(::CryptProtectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out));
  const Bytes foreign(out.pbData, out.pbData + out.cbData);
  ::LocalFree(out.pbData);
  EXPECT_THROW(platform::unprotect(foreign), platform::Error);

  // Damaged: whatever byte is changed, either the sealed bytes come back as
  // they were or nothing does; a change of the encrypted data or of its
  // signature always fails. (Wine leaves the blob's header, the key's id,
  // the description and the algorithms, outside the signature; Windows
  // signs them too.)
  for (std::size_t at = 0; at < a.size(); ++at) {
    Bytes flipped = a;
    flipped[at] ^= 0x01;
    try {
      EXPECT_EQ(platform::unprotect(flipped), secret) << "bit flipped at " << at;
    } catch (const platform::Error&) {
    }
  }
  for (std::size_t at : {a.size() * 3 / 4, a.size() - 1}) {
    Bytes flipped = a;
    flipped[at] ^= 0x01;
    EXPECT_THROW(platform::unprotect(flipped), platform::Error) << "bit flipped at " << at << " of " << a.size();
  }
  // Cut short, or not a blob at all.
  EXPECT_THROW(platform::unprotect(Bytes(a.begin(), a.begin() + a.size() / 2)), platform::Error);
  EXPECT_THROW(platform::unprotect(bytes_of("gAAAAABnot-a-blob")), platform::Error);
  try {
    platform::unprotect({});
    ADD_FAILURE() << "empty data read back";
  } catch (const platform::Error& e) {
    EXPECT_NE(std::string(e.what()).find("empty"), std::string::npos) << e.what();
  }
}

// ============================================================ registry

// A key of the test's own under HKEY_CURRENT_USER, removed with what it holds.
class UserKey {
 public:
  explicit UserKey(const std::wstring& path) : path_(path) {
    ::RegDeleteTreeW(HKEY_CURRENT_USER, path_.c_str());
    EXPECT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, path_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key_,
                                nullptr),
              ERROR_SUCCESS);
  }
  ~UserKey() {
    if (key_) ::RegCloseKey(key_);
    ::RegDeleteTreeW(HKEY_CURRENT_USER, path_.c_str());
  }
  UserKey(const UserKey&) = delete;
  UserKey& operator=(const UserKey&) = delete;
  void set(const wchar_t* name, DWORD type, const void* data, DWORD size) {
    ASSERT_EQ(::RegSetValueExW(key_, name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
  }
  void set_text(const wchar_t* name, const std::wstring& text, DWORD type = REG_SZ) {
    set(name, type, text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
  }

 private:
  std::wstring path_;
  HKEY key_ = nullptr;
};

// Text values of HKEY_CURRENT_USER as the WeChat probe reads them: Chinese
// text, with or without its terminating zero, variables of an expandable
// value filled in; a missing key or value, or a value that is not text, is
// an error that names where it looked.
TEST(WindowsRegistry, TextValuesOfTheCurrentUser) {
  const std::string key = "Software\\TarveloTests\\微信 " + std::to_string(::GetCurrentProcessId());
  UserKey k(win::wide(key));
  const std::wstring chinese = L"D:\\\u8f6f\u4ef6\\\u5fae\u4fe1 WeChat";  // D:\软件\微信 WeChat
  k.set_text(L"InstallPath", chinese);
  EXPECT_EQ(platform::registry_read_user(key, "InstallPath"), "D:\\软件\\微信 WeChat");
  const std::wstring unterminated = L"C:\\WeChat";
  k.set(L"Unterminated", REG_SZ, unterminated.data(), static_cast<DWORD>(unterminated.size() * sizeof(wchar_t)));
  EXPECT_EQ(platform::registry_read_user(key, "Unterminated"), "C:\\WeChat");
  k.set_text(L"Empty", L"");
  EXPECT_EQ(platform::registry_read_user(key, "Empty"), "");
  test::ScopedEnv var("TARVELO_TEST_FOLDER", "E:\\程序");
  k.set_text(L"Expandable", L"%TARVELO_TEST_FOLDER%\\WeChat", REG_EXPAND_SZ);
  EXPECT_EQ(platform::registry_read_user(key, "Expandable"), "E:\\程序\\WeChat");
  k.set_text(L"", L"default value");
  EXPECT_EQ(platform::registry_read_user(key, ""), "default value");

  const DWORD number = 42;
  k.set(L"Number", REG_DWORD, &number, sizeof number);
  struct Bad {
    std::string key, value, said;
  };
  for (const Bad& bad : {Bad{key, "Number", "not a text value"}, Bad{key, "Missing", "Missing"},
                         Bad{key + "\\没有", "InstallPath", "没有"}}) {
    try {
      platform::registry_read_user(bad.key, bad.value);
      ADD_FAILURE() << bad.key << " " << bad.value << " read";
    } catch (const platform::Error& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find("HKEY_CURRENT_USER\\" + bad.key), std::string::npos) << what;
      EXPECT_NE(what.find(bad.said), std::string::npos) << what;
    }
  }
}

// The start-up entry: the Run value of the current user, the program quoted
// (a Chinese path with spaces) and each argument as the C runtime reads it
// back; switched off in the Task Manager it is not enabled, and writing it
// again switches it on.
TEST(WindowsRegistry, StartUpEntryOfTheCurrentUser) {
  const wchar_t* approved = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";
  auto read_run = []() -> std::optional<std::string> {
    try {
      return platform::registry_read_user("Software\\Microsoft\\Windows\\CurrentVersion\\Run", "Tarvelo");
    } catch (const platform::Error&) {
      return std::nullopt;
    }
  };
  platform::set_autostart(false, "", {});
  EXPECT_FALSE(platform::autostart_enabled());
  EXPECT_FALSE(read_run());

  platform::set_autostart(true, "C:\\Users\\张三\\求职 助手\\tarvelo.exe", {"--no-browser", "a b"});
  EXPECT_TRUE(platform::autostart_enabled());
  EXPECT_EQ(read_run(), "\"C:\\Users\\张三\\求职 助手\\tarvelo.exe\" --no-browser \"a b\"");

  // The Task Manager's "off": first byte 3.
  HKEY k = nullptr;
  ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, approved, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  BYTE off[12] = {3};
  ASSERT_EQ(::RegSetValueExW(k, L"Tarvelo", 0, REG_BINARY, off, sizeof off), ERROR_SUCCESS);
  ::RegCloseKey(k);
  EXPECT_FALSE(platform::autostart_enabled());
  platform::set_autostart(true, "C:\\T\\tarvelo.exe", {});
  EXPECT_TRUE(platform::autostart_enabled());

  EXPECT_THROW(platform::set_autostart(true, "C:\\T\\tar\"velo.exe", {}), platform::Error);
  EXPECT_THROW(platform::set_autostart(true, "C:\\T\\tarvelo.exe", {"line\r\nbreak"}), platform::Error);
  EXPECT_EQ(read_run(), "\"C:\\T\\tarvelo.exe\"") << "a refused entry leaves the one before";

  platform::set_autostart(false, "", {});
  EXPECT_FALSE(platform::autostart_enabled());
  EXPECT_FALSE(read_run());
}

// ============================================================ libraries

std::string system_folder() {
  wchar_t buf[MAX_PATH];
  const UINT n = ::GetSystemDirectoryW(buf, MAX_PATH);
  return win::narrow(std::wstring_view(buf, n));
}

// A DLL is loaded by its full path only, its symbols found or not; a missing
// file, a file that is no library and a bare name (which Windows would look
// for in the current folder and on PATH) are errors.
TEST(WindowsLibraries, ByFullPathOnly) {
  auto kernel = platform::load_library(system_folder() + "\\kernel32.dll");
  using TickCount = ULONGLONG(WINAPI*)();
  auto tick = reinterpret_cast<TickCount>(kernel->symbol("GetTickCount64"));
  ASSERT_NE(tick, nullptr);
  EXPECT_GT(tick(), 0u);
  EXPECT_EQ(kernel->symbol("NoSuchFunctionHere"), nullptr);

  test::TempDir dir;
  const fs::path folder = dir.path() / files::path_from_utf8("微信 OCR");
  fs::create_directories(folder);
  platform::replace_file(folder / "mmmojo.dll", "not a library", false);
  struct Bad {
    std::string path, said;
  };
  for (const Bad& bad : {Bad{files::path_to_utf8(folder / "missing.dll"), "missing.dll"},
                         Bad{files::path_to_utf8(folder / "mmmojo.dll"), "mmmojo.dll"},
                         Bad{"kernel32.dll", "not a full path"}, Bad{"sub\\x.dll", "not a full path"}}) {
    try {
      platform::load_library(bad.path);
      ADD_FAILURE() << bad.path << " loaded";
    } catch (const platform::Error& e) {
      EXPECT_NE(std::string(e.what()).find(bad.said), std::string::npos) << e.what();
    }
  }
}

// ============================================================ environment, host, sockets

// The environment in UTF-8 both ways, seen by the wide API as the same text;
// the host's name and the program's own path.
TEST(WindowsSystem, EnvironmentHostAndOwnPath) {
  platform::set_env("TARVELO_TEST_名字", "张三 a=b");
  EXPECT_EQ(platform::env("TARVELO_TEST_名字"), "张三 a=b");
  wchar_t buf[64];
  const DWORD n = ::GetEnvironmentVariableW(L"TARVELO_TEST_\u540d\u5b57", buf, 64);
  EXPECT_EQ(std::wstring(buf, n), L"\u5f20\u4e09 a=b");
  platform::set_env("TARVELO_TEST_名字", std::nullopt);
  EXPECT_FALSE(platform::env("TARVELO_TEST_名字"));
  EXPECT_THROW(platform::set_env("BAD=NAME", "x"), platform::Error);
  EXPECT_THROW(platform::set_env("", "x"), platform::Error);

  wchar_t host[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  ASSERT_TRUE(::GetComputerNameW(host, &size));
  // The NetBIOS name is the host's name cut to 15 characters, in capitals.
  const std::string name = platform::host_name();
  ASSERT_FALSE(name.empty());
  EXPECT_EQ(text::upper(name.substr(0, 15)), text::upper(win::narrow(std::wstring_view(host, size))));

  const fs::path self = files::path_from_utf8(platform::executable_path());
  EXPECT_TRUE(self.is_absolute());
  EXPECT_EQ(self.filename(), "windows_test_platform_windows.exe");
  EXPECT_TRUE(fs::is_regular_file(self));
  EXPECT_GE(platform::usable_cores(), 1);
}

// The bridge's listening socket is its own: no second socket, not even one
// that asks to share the address, binds its port while it listens.
TEST(WindowsSystem, TheBridgesSocketIsExclusive) {
  WSADATA wsa;
  ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &wsa), 0);
  SOCKET first = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(first, INVALID_SOCKET);
  platform::server_socket_options(static_cast<std::intptr_t>(first));
  BOOL exclusive = FALSE;
  int len = sizeof exclusive;
  ASSERT_EQ(::getsockopt(first, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<char*>(&exclusive), &len), 0);
  EXPECT_TRUE(exclusive);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(first, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  platform::widen_accept_queue(static_cast<std::intptr_t>(first));
  int alen = sizeof addr;
  ASSERT_EQ(::getsockname(first, reinterpret_cast<sockaddr*>(&addr), &alen), 0);

  SOCKET second = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(second, INVALID_SOCKET);
  BOOL reuse = TRUE;
  ::setsockopt(second, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&reuse), sizeof reuse);
  EXPECT_NE(::bind(second, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const int err = ::WSAGetLastError();
  EXPECT_TRUE(err == WSAEADDRINUSE || err == WSAEACCES) << err;
  ::closesocket(second);
  ::closesocket(first);
  ::WSACleanup();
}

// ============================================================ the browser

// Sets, for the test, the default value of a key of HKEY_CLASSES_ROOT (what
// Windows opens a kind of link or file with: ".html", "http\shell\open\command")
// and puts back what was there: the value before, or no key at all. Under
// Wine the classes of the machine are the ones read; on a real Windows this
// needs an administrator.
class ClassesValue {
 public:
  ClassesValue(const std::wstring& key, const std::wstring& value) : key_(key) {
    // The first level of the path that is not there yet goes again
    // afterwards, with everything beneath it.
    for (std::size_t at = 0;;) {
      const std::size_t slash = key.find(L'\\', at);
      const std::wstring level = key.substr(0, slash);
      HKEY k = nullptr;
      if (::RegOpenKeyExW(HKEY_CLASSES_ROOT, level.c_str(), 0, KEY_QUERY_VALUE, &k) != ERROR_SUCCESS) {
        created_ = level;
        break;
      }
      if (level == key) {
        wchar_t buf[2048];
        DWORD size = sizeof buf, type = 0;
        if (::RegQueryValueExW(k, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size) == ERROR_SUCCESS)
          before_ = std::wstring(buf, ::wcsnlen(buf, size / sizeof(wchar_t)));
      }
      ::RegCloseKey(k);
      if (slash == std::wstring::npos) break;
      at = slash + 1;
    }
    set_ = write(value);
  }
  ~ClassesValue() {
    if (!created_.empty()) {
      ::RegDeleteTreeW(HKEY_CLASSES_ROOT, created_.c_str());
    } else if (before_) {
      write(*before_);
    } else {
      HKEY k = nullptr;
      if (::RegOpenKeyExW(HKEY_CLASSES_ROOT, key_.c_str(), 0, KEY_SET_VALUE, &k) == ERROR_SUCCESS) {
        ::RegDeleteValueW(k, nullptr);
        ::RegCloseKey(k);
      }
    }
  }
  ClassesValue(const ClassesValue&) = delete;
  ClassesValue& operator=(const ClassesValue&) = delete;
  bool set() const { return set_; }

 private:
  bool write(const std::wstring& value) {
    HKEY k = nullptr;
    if (::RegCreateKeyExW(HKEY_CLASSES_ROOT, key_.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr) !=
        ERROR_SUCCESS)
      return false;
    const bool ok = ::RegSetValueExW(k, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                     static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
    ::RegCloseKey(k);
    return ok;
  }

  std::wstring key_, created_;
  std::optional<std::wstring> before_;
  bool set_ = false;
};

// The lines the recorder wrote, once it has (within 30 s), else nothing.
std::optional<std::string> recorded(const fs::path& record) {
  for (int i = 0; i < 600; ++i) {
    if (fs::exists(record)) return platform::read_file(record);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

// file:///C:/... with every byte beyond the unreserved ones, "/" and ":"
// escaped, as the page's launcher is addressed.
std::string file_url(const fs::path& p) {
  std::string path = files::path_to_utf8(p), url = "file:///";
  static const char* hex = "0123456789ABCDEF";
  for (unsigned char c : path) {
    if (c == '\\') c = '/';
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/' || c == ':')
      url += static_cast<char>(c);
    else
      url += std::string("%") + hex[c >> 4] + hex[c & 15];
  }
  return url;
}

// Web addresses go to the browser as one argument each; the page's launcher,
// a local HTML file, to the program that opens web addresses (not whatever
// opens .html files), or to that one when no browser program is registered;
// anything else (programs, other files, other kinds of link, text a command
// line would read) is refused before anything starts.
TEST(WindowsBrowser, WebAddressesAndTheLauncherOpenInTheBrowserNothingElseOpens) {
  const fs::path recorder = files::path_from_utf8(platform::executable_path()).parent_path() / "windows_recorder.exe";
  ASSERT_TRUE(fs::exists(recorder)) << recorder;
  const std::wstring quoted = L"\"" + recorder.wstring() + L"\"";
  const std::wstring browser = quoted + L" --single-argument %1";
  ClassesValue http(L"http\\shell\\open\\command", browser), https(L"https\\shell\\open\\command", browser);
  ClassesValue html(L"htmlfile\\shell\\open\\command", quoted + L" --html-file \"%1\"");
  ClassesValue dot_html(L".html", L"htmlfile");
  if (!http.set() || !https.set() || !html.set() || !dot_html.set())
    GTEST_SKIP() << "cannot register the test's browser (an administrator's right)";
  test::TempDir dir;
  const fs::path record = dir.path() / "record.txt";
  test::ScopedEnv env("TARVELO_RECORD", files::path_to_utf8(record));
  const fs::path folder = dir.path() / files::path_from_utf8("张三 的页面");
  fs::create_directories(folder);
  const fs::path page = folder / "open-17890.html";
  platform::replace_file(page, "<!doctype html>", true);

  auto opens_as = [&](const std::string& url, const std::string& lines) {
    platform::remove_file(record);
    platform::open_url(url);
    EXPECT_EQ(recorded(record), lines) << url;
  };
  opens_as("http://127.0.0.1:17890/?a=1&b=2", "--single-argument\nhttp://127.0.0.1:17890/?a=1&b=2\n");
  opens_as("HTTPS://example.invalid/x?y=1", "--single-argument\nHTTPS://example.invalid/x?y=1\n");
  const std::string launcher = file_url(page);
  ASSERT_NE(launcher.find("%E5%BC%A0"), std::string::npos) << launcher;
  opens_as(launcher, "--single-argument\n" + launcher + "\n");
  opens_as(text::upper(launcher.substr(0, 8)) + launcher.substr(8), "--single-argument\n" +
                                                                         text::upper(launcher.substr(0, 8)) +
                                                                         launcher.substr(8) + "\n");
  {
    // No browser program of its own for http: the program of HTML files.
    ClassesValue relative(L"http\\shell\\open\\command", L"rundll32.exe url.dll,FileProtocolHandler %1");
    opens_as(launcher, "--html-file\n" + files::path_to_utf8(page) + "\n");
  }

  const fs::path program = folder / "setup.exe";
  fs::copy_file(recorder, program);
  fs::create_directories(folder / "folder.html");
  platform::replace_file(folder / "start.bat", "@echo off", false);
  platform::remove_file(record);
  for (const std::string& bad : std::vector<std::string>{
           "", files::path_to_utf8(program), file_url(program), file_url(folder / "start.bat"),
        file_url(folder / "missing.html"), file_url(folder / "folder.html"), launcher + ":stream",
        launcher + "?x", launcher + "#x", launcher + "%", launcher + "%4", "file://server/share/open.html",
        "file:///" + files::path_to_utf8(page), "javascript:alert(1)", "mailto:a@example.invalid",
        "http://127.0.0.1/\"", "http://127.0.0.1/\r\nx", "ftp://example.invalid/"}) {
    EXPECT_THROW(platform::open_url(bad), platform::Error) << bad;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(fs::exists(record)) << "something was opened: " << platform::read_file(record);
}

// What became of an opening reaches the caller: a browser that ends with 0
// took the address, one that ends with another status did not (the
// recorder ends with 2 when it has nowhere to record).
TEST(WindowsBrowser, ABrowserThatEndsWithAFailureIsReported) {
  const fs::path recorder = files::path_from_utf8(platform::executable_path()).parent_path() / "windows_recorder.exe";
  ASSERT_TRUE(fs::exists(recorder)) << recorder;
  const std::wstring browser = L"\"" + recorder.wstring() + L"\" --single-argument %1";
  ClassesValue http(L"http\\shell\\open\\command", browser), https(L"https\\shell\\open\\command", browser);
  if (!http.set() || !https.set()) GTEST_SKIP() << "cannot register the test's browser (an administrator's right)";
  test::TempDir dir;
  const fs::path page = dir.path() / "open-17890.html";
  platform::replace_file(page, "<!doctype html>", true);
  const fs::path record = dir.path() / "record.txt";
  for (const bool records : {true, false}) {
    SCOPED_TRACE(records ? "the browser ends with 0" : "the browser ends with 2");
    test::ScopedEnv env("TARVELO_RECORD", records ? std::optional<std::string>(files::path_to_utf8(record)) : std::nullopt);
    std::mutex mu;
    std::optional<std::optional<platform::BrowserNotOpened::Why>> verdict;
    platform::open_url(file_url(page), [&](const platform::BrowserNotOpened* failure) {
      std::lock_guard lock(mu);
      verdict = failure ? std::optional(failure->why()) : std::nullopt;
    });
    for (int i = 0; i < 400; ++i) {
      {
        std::lock_guard lock(mu);
        if (verdict) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::lock_guard lock(mu);
    ASSERT_TRUE(verdict.has_value());
    if (records) {
      EXPECT_FALSE(verdict->has_value());
    } else {
      EXPECT_EQ(*verdict, std::optional(platform::BrowserNotOpened::Why::browser_failed));
    }
  }
}

}  // namespace
}  // namespace tarvelo
