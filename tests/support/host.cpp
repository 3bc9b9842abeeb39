// Loopback ports, the places of the build, child programs, access rules of
// files, whole-file reads and polling, for every test program (Linux, and the
// Windows build of the tests under Wine).
#include "tests/support/host.h"

#include "tests/support/sockets.h"

#ifdef _WIN32
#include <aclapi.h>
#include <sddl.h>
#else
#include <sys/stat.h>
#include <sys/wait.h>
#endif

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "lib/files.h"
#include "tests/support/program.h"

namespace tarvelo::test {

namespace net {

socket_t bind_loopback(int& port, int receive_buffer) {
  start();
  socket_t s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s == invalid_socket) throw std::runtime_error("socket: " + last_error());
  if (receive_buffer > 0) set_option(s, SOL_SOCKET, SO_RCVBUF, receive_buffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::string why = last_error();
    close_socket(s);
    throw std::runtime_error("bind: " + why);
  }
  socklen len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return s;
}

}  // namespace net

int free_port() {
  int port = 0;
  net::close_socket(net::bind_loopback(port));
  return port;
}

bool port_open(int port) {
  net::start();
  net::socket_t s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s == net::invalid_socket) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  net::close_socket(s);
  return ok;
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool eventually(const std::function<bool()>& cond, double seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

std::string program_path() {
  const char* p = std::getenv("TARVELO_EXE");
  if (p && *p) return p;
  return std::string(TARVELO_BINARY_DIR) + "/tarvelo";
}

std::vector<std::string> program_emulator() {
  std::vector<std::string> words;
  const char* e = std::getenv("TARVELO_EXE_EMULATOR");
  if (!e || !*e) return words;
  std::string w;
  for (const char* c = e;; ++c) {
    if (*c == '|' || *c == '\0') {
      if (!w.empty()) words.push_back(w);
      w.clear();
      if (*c == '\0') break;
    } else {
      w += *c;
    }
  }
  return words;
}

bool program_is_emulated() { return !program_emulator().empty(); }

std::string source_dir() { return TARVELO_SOURCE_DIR; }

namespace {

#ifdef _WIN32
// Quoted as the C runtime's reading of a command line expects.
std::wstring quoted(const std::string& utf8) {
  std::wstring w = files::path_from_utf8(utf8).wstring(), out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : w) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}
#else
std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}
#endif

}  // namespace

int run_command(const std::string& program, const std::vector<std::string>& args, const std::string& output_file) {
#ifdef _WIN32
  // cmd.exe drops the first and the last quote of a line that starts with
  // one: the whole line goes in one more pair.
  std::wstring line = L"\"" + quoted(program);
  for (const auto& a : args) line += L" " + quoted(a);
  if (!output_file.empty()) line += L" > " + quoted(output_file);
  line += L"\"";
  return _wsystem(line.c_str());
#else
  std::string line = quoted(program);
  for (const auto& a : args) line += " " + quoted(a);
  if (!output_file.empty()) line += " > " + quoted(output_file);
  int st = std::system(line.c_str());
  if (st == -1) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
#endif
}

void let_others_read(const std::filesystem::path& p, bool allow) {
#ifdef _WIN32
  // Everyone gets an entry that lets it read, or loses every entry it has.
  // The new list is built here rather than by SetEntriesInAcl, whose
  // REVOKE_ACCESS Wine ignores; it is set as protected when others lose
  // their access, so that nothing comes back from the folder.
  PACL old_acl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetNamedSecurityInfoW(p.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &old_acl,
                              nullptr, &sd) != ERROR_SUCCESS)
    throw std::runtime_error("cannot read the ACL of " + files::path_to_utf8(p));
  PSID everyone = nullptr;
  ::ConvertStringSidToSidW(L"S-1-1-0", &everyone);
  ACL_SIZE_INFORMATION info{};
  if (old_acl) ::GetAclInformation(old_acl, &info, sizeof info, AclSizeInformation);
  const DWORD size = info.AclBytesInUse + sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + ::GetLengthSid(everyone) + 16;
  std::vector<unsigned char> buf(size);
  PACL new_acl = reinterpret_cast<PACL>(buf.data());
  BOOL ok = ::InitializeAcl(new_acl, size, ACL_REVISION);
  for (DWORD i = 0; ok && old_acl && i < info.AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(old_acl, i, &ace)) {
      ok = FALSE;
      break;
    }
    auto* header = static_cast<ACE_HEADER*>(ace);
    if ((header->AceType == ACCESS_ALLOWED_ACE_TYPE || header->AceType == ACCESS_DENIED_ACE_TYPE) &&
        ::EqualSid(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart, everyone))
      continue;
    ok = ::AddAce(new_acl, ACL_REVISION, MAXDWORD, ace, header->AceSize);
  }
  if (ok && allow) ok = ::AddAccessAllowedAce(new_acl, ACL_REVISION, GENERIC_READ, everyone);
  DWORD rc = ok ? ERROR_SUCCESS : ::GetLastError();
  if (rc == ERROR_SUCCESS) {
    // SetFileSecurityW sets the list as given (SetNamedSecurityInfoW merges
    // in what the folder passes down, under Wine even into a protected one).
    SECURITY_DESCRIPTOR abs_sd{};
    const SECURITY_INFORMATION what =
        DACL_SECURITY_INFORMATION | (allow ? 0 : PROTECTED_DACL_SECURITY_INFORMATION);
    if (!::InitializeSecurityDescriptor(&abs_sd, SECURITY_DESCRIPTOR_REVISION) ||
        !::SetSecurityDescriptorDacl(&abs_sd, TRUE, new_acl, FALSE) || !::SetFileSecurityW(p.c_str(), what, &abs_sd))
      rc = ::GetLastError();
  }
  ::LocalFree(everyone);
  ::LocalFree(sd);
  if (rc != ERROR_SUCCESS) throw std::runtime_error("cannot change the ACL of " + files::path_to_utf8(p));
#else
  namespace fs = std::filesystem;
  fs::permissions(p, fs::perms::group_read | fs::perms::others_read,
                  allow ? fs::perm_options::add : fs::perm_options::remove);
#endif
}

bool make_link(const std::filesystem::path& target, const std::filesystem::path& link, bool folder) {
#ifdef _WIN32
  const DWORD flags = (folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  if (!::CreateSymbolicLinkW(link.c_str(), target.c_str(), flags)) return false;
  // A system that says yes and makes nothing, or something else than a link.
  const DWORD attrs = ::GetFileAttributesW(link.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT);
#else
  if (folder)
    std::filesystem::create_directory_symlink(target, link);
  else
    std::filesystem::create_symlink(target, link);
  return true;
#endif
}

}  // namespace tarvelo::test
