// Processes, the browser and the host; the cores and the allocator.
#include "platform/windows/text.h"

#include <objbase.h>
#include <shellapi.h>

#include <malloc.h>

#include <algorithm>
#include <bitset>
#include <cstdio>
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

// Only executables: a batch file would be run by cmd.exe, whose reading of
// the command line no quoting makes safe for every argument.
void refuse_scripts(const std::wstring& path, const std::string& program) {
  std::wstring ext = std::filesystem::path(path).extension().wstring();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](wchar_t c) { return static_cast<wchar_t>(::towlower(c)); });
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

}  // namespace

void open_url(const std::string& url) {
  if (url.empty()) throw Error("cannot open an empty URL");
  // The shell opens anything it is given, programs and files included: only
  // web addresses go to it, and it hands them to the default browser.
  if (!is_web_url(url) || url.find_first_of("\r\n\"") != std::string::npos)
    throw Error("cannot open " + url + ": not a web address");
  const std::wstring w = win::wide(url);
  // Called from threads that may not have COM set up; the shell needs it for
  // some browsers' handlers.
  const HRESULT co = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  SHELLEXECUTEINFOW sei{};
  sei.cbSize = sizeof sei;
  sei.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  sei.lpVerb = L"open";
  sei.lpFile = w.c_str();
  sei.nShow = SW_SHOWNORMAL;
  const BOOL ok = ::ShellExecuteExW(&sei);
  const DWORD code = ok ? 0 : ::GetLastError();
  if (SUCCEEDED(co)) ::CoUninitialize();
  if (!ok) throw win::error("cannot open " + url, code);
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
