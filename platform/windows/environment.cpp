// The environment, the program's own path, its arguments and the names of
// native libraries, through the wide (UTF-16) functions of Windows.
#include "platform/windows/text.h"

#include <shellapi.h>
#include <shlobj.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

#include "lib/files.h"
#include "platform/windows/security.h"

namespace tarvelo::platform {

namespace {

std::mutex g_env_mu;

}  // namespace

std::optional<std::string> env(const std::string& name) {
  if (name.empty() || name.find('=') != std::string::npos) return std::nullopt;
  const std::wstring w = win::wide(name);
  std::lock_guard<std::mutex> lk(g_env_mu);
  std::vector<wchar_t> buf(256);
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n = ::GetEnvironmentVariableW(w.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();  // set, and empty
    }
    if (n < buf.size()) return win::narrow(std::wstring_view(buf.data(), n));
    buf.resize(n + 1);
  }
}

void set_env(const std::string& name, const std::optional<std::string>& value) {
  if (name.empty() || name.find('=') != std::string::npos)
    throw Error("invalid environment variable name: \"" + name + "\"");
  const std::wstring w = win::wide(name);
  const std::wstring v = value ? win::wide(*value) : std::wstring();
  std::lock_guard<std::mutex> lk(g_env_mu);
  // The process's environment block (GetEnvironmentVariableW, programs we
  // start) and the C library's copy (getenv, its reading of TZ) are two
  // things on Windows; both change.
  if (!::SetEnvironmentVariableW(w.c_str(), value ? v.c_str() : nullptr))
    throw win::last_error("cannot set environment variable " + name);
  // The C library cannot hold an empty value (an empty value removes the
  // variable there); the system's block above keeps it.
  _wputenv_s(w.c_str(), value ? v.c_str() : L"");
  if (name == "TZ") _tzset();
}

std::string executable_path() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) throw win::last_error("cannot find the program's own path");
    if (n < buf.size()) return win::narrow(std::wstring_view(buf.data(), n));
    if (buf.size() >= 32768) throw Error("cannot find the program's own path: it is too long");
    buf.resize(buf.size() * 2);
  }
}

std::vector<std::string> arguments(int argc, char** argv) {
  // The narrow argv is in the ANSI code page, which cannot hold every
  // character of a Chinese folder name on every system: read the wide
  // command line instead.
  int n = 0;
  LPWSTR* wargv = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  std::vector<std::string> out;
  if (wargv) {
    for (int i = 0; i < n; ++i) out.push_back(win::narrow(wargv[i]));
    ::LocalFree(wargv);
    if (static_cast<int>(out.size()) == argc) return out;
    out.clear();
  }
  for (int i = 0; i < argc; ++i) out.emplace_back(argv[i] ? argv[i] : "");
  return out;
}

namespace win {

namespace fs = std::filesystem;

fs::path profile_folder(const char* variable, const GUID& id, const char* what) {
  if (auto v = env(variable); v && !v->empty()) {
    fs::path p = files::path_from_utf8(*v);
    if (p.is_absolute()) return p;
  }
  PWSTR known = nullptr;
  const HRESULT hr = ::SHGetKnownFolderPath(id, KF_FLAG_CREATE, nullptr, &known);
  if (FAILED(hr)) {
    ::CoTaskMemFree(known);
    throw win::error(std::string("cannot find the user's ") + what, static_cast<DWORD>(hr));
  }
  fs::path base(known);
  ::CoTaskMemFree(known);
  return base;
}

fs::path own_folder(const fs::path& base, bool owner_only) {
  const fs::path dir = base / L"Tarvelo";
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return dir;
  fs::create_directories(base, ec);
  std::unique_ptr<win::SecurityDescriptor> sd;
  SECURITY_ATTRIBUTES sa{};
  if (owner_only) {
    sd = std::make_unique<win::SecurityDescriptor>(win::SecurityDescriptor::user_only(true));
    sa.nLength = sizeof sa;
    sa.lpSecurityDescriptor = sd->get();
  }
  if (!::CreateDirectoryW(dir.c_str(), owner_only ? &sa : nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS)
    throw win::last_error("cannot create folder " + win::path_text(dir));
  if (!fs::is_directory(dir, ec)) throw Error("cannot create folder " + win::path_text(dir) + ": not a folder");
  return dir;
}

}  // namespace win

std::filesystem::path user_data_dir() {
  return win::own_folder(win::profile_folder("LOCALAPPDATA", FOLDERID_LocalAppData, "local application data folder"),
                         false);
}

std::string native_library_file(const std::string& name) { return name + ".dll"; }

std::string native_library_folder() { return "windows-x64"; }

}  // namespace tarvelo::platform
