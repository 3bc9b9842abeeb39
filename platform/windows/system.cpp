// Processes, the browser and the host; the cores and the allocator.
#include "platform/windows/text.h"

#include <objbase.h>
#include <shellapi.h>
#include <shlwapi.h>

#include <malloc.h>

#include <algorithm>
#include <bitset>
#include <cctype>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>

#include "lib/files.h"
#include "lib/text.h"

namespace tarvelo::platform {

namespace {

std::mutex g_cmdline_mu;
std::vector<std::string> g_cmdline;

// The program's full path: as given when it names a folder, else searched on
// PATH (with the executable extensions of PATHEXT's .exe and .com) but never in
// the current folder.
std::wstring resolve_program(const std::string& program) {
  if (program.empty()) throw Error("cannot start a program with an empty name");
  const std::filesystem::path p = files::path_from_utf8(program);
  if (p.has_parent_path() || p.is_absolute()) return p.wstring();
  std::optional<std::string> path = env("PATH");
  const std::wstring name = p.wstring();
  const bool has_ext = p.has_extension();
  for (const std::string& dir : text::split(path.value_or(""), ';')) {
    if (dir.empty()) continue;
    for (const wchar_t* ext : {L"", L".exe", L".com"}) {
      if (has_ext != (*ext == L'\0')) continue;
      std::filesystem::path candidate = files::path_from_utf8(dir) / (name + ext);
      const DWORD attrs = ::GetFileAttributesW(candidate.c_str());
      if (attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY)) return candidate.wstring();
    }
  }
  throw Error("cannot start " + program + ": not found on PATH");
}

// A file name's extension in small letters (".exe"), empty when it has none.
std::wstring lower_extension(const std::filesystem::path& p) {
  std::wstring ext = p.extension().wstring();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](wchar_t c) { return static_cast<wchar_t>(::towlower(c)); });
  return ext;
}

// Only executables: a batch file would be run by cmd.exe, whose reading of
// the command line no quoting makes safe for every argument.
void refuse_scripts(const std::wstring& path, const std::string& program) {
  const std::wstring ext = lower_extension(path);
  if (ext == L".bat" || ext == L".cmd")
    throw Error("cannot start " + program + ": batch files are not started directly");
}

void start_detached(const std::string& program, const std::vector<std::string>& args) {
  const std::wstring path = resolve_program(program);
  refuse_scripts(path, program);
  std::wstring cmdline;
  win::append_quoted(cmdline, path);
  for (const auto& a : args) {
    cmdline += L' ';
    win::append_quoted(cmdline, win::wide(a));
  }
  if (cmdline.size() >= 32767) throw Error("cannot start " + program + ": the command line is too long");
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // No handle is inherited, no console is shared with the new process, and
  // it is in a process group of its own, so that a Ctrl+C of ours never
  // reaches it.
  const DWORD flags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT;
  if (!::CreateProcessW(path.c_str(), cmdline.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr, &si, &pi))
    throw win::last_error("cannot start " + program);
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
}

bool is_web_url(const std::string& url) {
  const std::string l = text::lower(url.substr(0, 8));
  return l.rfind("http://", 0) == 0 || l.rfind("https://", 0) == 0;
}


// Watches the browser's process (the handle is ours to close) and gives the
// verdict: a failure when it ends within OPEN_URL_WATCH_SECONDS with a
// status other than 0, else that it took the address (a browser that hands
// it to one already running ends at once with 0).
void watch_browser(HANDLE process, const std::string& what, OpenVerdict verdict) {
  if (!process || !verdict) {
    if (process) ::CloseHandle(process);
    if (verdict) std::thread([verdict = std::move(verdict)] { verdict(nullptr); }).detach();
    return;
  }
  std::thread([process, what, verdict = std::move(verdict)] {
    const DWORD waited = ::WaitForSingleObject(process, static_cast<DWORD>(OPEN_URL_WATCH_SECONDS * 1000));
    DWORD code = 0;
    const bool ended_badly = waited == WAIT_OBJECT_0 && ::GetExitCodeProcess(process, &code) && code != 0;
    ::CloseHandle(process);
    if (!ended_badly) return verdict(nullptr);
    const BrowserNotOpened failure(BrowserNotOpened::Why::browser_failed,
                                   "the browser for " + what + " ended with status " + std::to_string(code));
    verdict(&failure);
  }).detach();
}

// The shell's "open" of a web address or a file: the default browser for the
// one, the file type's program for the other.
void shell_open(const std::wstring& target, const std::string& what, OpenVerdict verdict) {
  // Called from threads that may not have COM set up; the shell needs it for
  // some browsers' handlers.
  const HRESULT co = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  SHELLEXECUTEINFOW sei{};
  sei.cbSize = sizeof sei;
  sei.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI | SEE_MASK_NOCLOSEPROCESS;
  sei.lpVerb = L"open";
  sei.lpFile = target.c_str();
  sei.nShow = SW_SHOWNORMAL;
  const BOOL ok = ::ShellExecuteExW(&sei);
  const DWORD code = ok ? 0 : ::GetLastError();
  if (SUCCEEDED(co)) ::CoUninitialize();
  if (!ok) {
    const Error e = win::error("cannot open " + what, code);
    // Nothing is set to open it (no browser registered for http, no program
    // for .html files).
    const bool nothing = code == ERROR_NO_ASSOCIATION || code == ERROR_FILE_NOT_FOUND ||
                         reinterpret_cast<INT_PTR>(sei.hInstApp) == SE_ERR_NOASSOC;
    throw BrowserNotOpened(nothing ? BrowserNotOpened::Why::no_browser : BrowserNotOpened::Why::browser_failed,
                           e.what());
  }
  // A handle only when a new process was started (not one reached by DDE).
  watch_browser(sei.hProcess, what, std::move(verdict));
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The local HTML file a file:///C:/... address names, when it is one that
// exists: the page's launcher is written so, every byte beyond the
// unreserved ones, "/" and ":" escaped. Anything else is refused.
std::filesystem::path local_html_file(const std::string& url) {
  const std::string refused = "cannot open " + url + ": not a web address or a page of this computer";
  if (text::lower(url.substr(0, 8)) != "file:///") throw Error(refused);
  std::string path;
  for (std::size_t i = 8; i < url.size(); ++i) {
    const char c = url[i];
    if (c == '%') {
      const int hi = i + 2 < url.size() ? hex_value(url[i + 1]) : -1;
      const int lo = hi >= 0 ? hex_value(url[i + 2]) : -1;
      if (lo < 0) throw Error(refused);
      path += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
               c == '.' || c == '~' || c == '/' || c == ':') {
      path += c == '/' ? '\\' : c;
    } else {
      throw Error(refused);
    }
  }
  // A drive's own path (C:\...), never a share, a device or a stream.
  const bool drive = path.size() > 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
                     path[2] == '\\' && path.find(':', 2) == std::string::npos &&
                     path.find('\0') == std::string::npos;
  const std::string lower = text::lower(path);
  if (!drive || lower.size() < 5 || lower.compare(lower.size() - 5, 5, ".html") != 0) throw Error(refused);
  const std::filesystem::path p = files::path_from_utf8(path);
  const DWORD attrs = ::GetFileAttributesW(p.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY))
    throw Error("cannot open " + url + ": no such page");
  return p;
}

// The command the user's browser opens web addresses with, as registered
// for http ("C:\...\browser.exe" --single-argument %1), its variables
// expanded; empty when there is none (or it is no program of its own).
std::wstring web_browser_command() {
  DWORD size = 0;
  HRESULT hr = ::AssocQueryStringW(ASSOCF_IS_PROTOCOL | ASSOCF_NOTRUNCATE, ASSOCSTR_COMMAND, L"http", L"open",
                                   nullptr, &size);
  if ((hr != S_OK && hr != S_FALSE) || size == 0 || size > 32767) return {};
  std::wstring command(size, L'\0');
  hr = ::AssocQueryStringW(ASSOCF_IS_PROTOCOL | ASSOCF_NOTRUNCATE, ASSOCSTR_COMMAND, L"http", L"open",
                           command.data(), &size);
  if (hr != S_OK) return {};
  command.resize(::wcsnlen(command.c_str(), command.size()));
  const DWORD n = ::ExpandEnvironmentStringsW(command.c_str(), nullptr, 0);
  if (n == 0 || n > 32767) return {};
  std::wstring expanded(n, L'\0');
  if (::ExpandEnvironmentStringsW(command.c_str(), expanded.data(), n) != n) return {};
  expanded.resize(n - 1);
  return expanded;
}

// The browser's program: the command's first word, quoted or not, when it
// is an executable of its own with a full path.
std::wstring browser_program(const std::wstring& command) {
  std::wstring program;
  if (!command.empty() && command[0] == L'"') {
    const auto end = command.find(L'"', 1);
    if (end == std::wstring::npos) return {};
    program = command.substr(1, end - 1);
  } else {
    program = command.substr(0, command.find_first_of(L" \t"));
  }
  const std::filesystem::path p(program);
  if (!p.is_absolute() || lower_extension(p) != L".exe") return {};
  const DWORD attrs = ::GetFileAttributesW(p.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY)) return {};
  return program;
}

// A page of this computer (the page's launcher) goes to the program that
// opens web addresses, so that it opens in the browser even where HTML files
// are set to open in an editor; to the program of HTML files where no
// browser is registered so.
void open_local_page(const std::string& url, OpenVerdict verdict) {
  const std::filesystem::path file = local_html_file(url);
  std::wstring command = web_browser_command();
  const std::wstring program = browser_program(command);
  if (program.empty()) return shell_open(file.wstring(), url, std::move(verdict));
  // The address holds no quote, space or other character a command line
  // would read, so it takes the place of the placeholder as it is.
  const std::wstring address = win::wide(url);
  bool placed = false;
  for (const wchar_t* mark : {L"%1", L"%L", L"%l"}) {
    for (auto at = command.find(mark); at != std::wstring::npos; at = command.find(mark, at + address.size())) {
      command.replace(at, 2, address);
      placed = true;
    }
  }
  for (auto at = command.find(L"%*"); at != std::wstring::npos; at = command.find(L"%*", at)) command.erase(at, 2);
  if (!placed) command += L" " + address;
  if (command.size() >= 32767) throw Error("cannot open " + url + ": the command line is too long");
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE,
                        CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &si, &pi))
    throw BrowserNotOpened(BrowserNotOpened::Why::browser_failed,
                           win::last_error("cannot open " + url + " in the browser").what());
  ::CloseHandle(pi.hThread);
  watch_browser(pi.hProcess, url, std::move(verdict));
}

}  // namespace

void open_url(const std::string& url, OpenVerdict verdict) {
  if (url.empty()) throw Error("cannot open an empty URL");
  if (url.find_first_of("\r\n\"") != std::string::npos) throw Error("cannot open " + url + ": not a web address");
  // The shell opens anything it is given, programs and files included: only
  // web addresses go to it, and the page's launcher to the browser.
  if (is_web_url(url)) return shell_open(win::wide(url), url, std::move(verdict));
  open_local_page(url, std::move(verdict));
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
  // No destructors, atexit handlers or DLL detach routines (ExitProcess would
  // run those while other threads may hold their locks); what the standard
  // streams hold is pushed out first, so the last log lines are not lost.
  std::fflush(stdout);
  std::fflush(stderr);
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(status));
  ::_exit(status);  // not reached
}

std::string host_name() {
  DWORD size = 0;
  ::GetComputerNameExW(ComputerNameDnsHostname, nullptr, &size);
  std::wstring buf(size ? size : 256, L'\0');
  if (!::GetComputerNameExW(ComputerNameDnsHostname, buf.data(), &size))
    throw win::last_error("cannot read the host name");
  buf.resize(size);
  return win::narrow(buf);
}

int usable_cores() {
  DWORD_PTR process = 0, system = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) && process != 0) {
    const int n = static_cast<int>(std::bitset<sizeof(DWORD_PTR) * 8>(process).count());
    if (n > 0) return n;
  }
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

void release_free_memory() {
  _heapmin();
  ::HeapCompact(::GetProcessHeap(), 0);
}

}  // namespace tarvelo::platform
