// The environment, the program's own path, its arguments and the names of
// native libraries, through the wide (UTF-16) functions of Windows.
#include "platform/windows/text.h"

#include <shellapi.h>
#include <shlobj.h>

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <vector>

#include "lib/files.h"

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

std::filesystem::path user_data_dir() {
  namespace fs = std::filesystem;
  // LOCALAPPDATA when it names an absolute folder (as Windows sets it), else
  // the known folder itself.
  fs::path base;
  if (auto v = env("LOCALAPPDATA"); v && !v->empty()) {
    fs::path p = files::path_from_utf8(*v);
    if (p.is_absolute()) base = p;
  }
  if (base.empty()) {
    PWSTR known = nullptr;
    const HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &known);
    if (FAILED(hr)) {
      ::CoTaskMemFree(known);
      throw win::error("cannot find the user's local application data folder", static_cast<DWORD>(hr));
    }
    base = fs::path(known);
    ::CoTaskMemFree(known);
  }
  // The folder inherits the profile's rules: the user's alone (with the
  // system and the administrators, as every folder of the profile).
  const fs::path dir = base / L"Tarvelo";
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return dir;
  fs::create_directories(base, ec);
  if (!::CreateDirectoryW(dir.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS)
    throw win::last_error("cannot create folder " + win::path_text(dir));
  if (!fs::is_directory(dir, ec)) throw Error("cannot create folder " + win::path_text(dir) + ": not a folder");
  return dir;
}

std::string native_library_file(const std::string& name) { return name + ".dll"; }

std::string native_library_folder() { return "windows-x64"; }

}  // namespace tarvelo::platform
