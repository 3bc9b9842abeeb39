// Whole-file reads, atomic replacement and owner-only files on Windows.
//
// Owner-only files get a protected DACL that grants the current user alone
// full access, set when the temporary file is created, so the content is
// never readable by anyone else, not even for a moment. The folder's
// inherited rules are not relied on: the program lives wherever the user
// unpacked it (another drive's folders let every signed-in user change what
// is in them), and a folder under the profile may have been shared.
#include "platform/windows/text.h"

#include <aclapi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/files.h"
#include "lib/text.h"
#include "platform/windows/security.h"

namespace tarvelo::platform {

namespace fs = std::filesystem;

namespace {

Error file_error(const std::string& what, const fs::path& p, DWORD code) {
  return win::error(what + " " + win::path_text(p), code);
}

// A virus scanner or an indexer may hold a file open for a moment; the
// replacement waits for it a little instead of failing at once. A refusal
// that no wait ends (a folder or a read-only file of that name) fails at
// once: the user is not kept waiting ten seconds for it.
bool is_transient(DWORD code, const fs::path& target) {
  if (code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION) return true;
  if (code != ERROR_ACCESS_DENIED) return false;
  const DWORD attributes = ::GetFileAttributesW(target.c_str());
  return attributes == INVALID_FILE_ATTRIBUTES ||
         (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) == 0;
}

}  // namespace

namespace {

// Our own readers step aside for a replacement. Where a rename replaces only
// a file nobody has open (FAT and exFAT drives, Windows before 10, Wine),
// sharing the file for deletion is not enough: a thread of ours that reads
// the file over and over (the page reading the settings while they are
// saved) would hold it at every try of the rename. A read holds the gate
// from its open to its close; a replacement closes it for one try of the
// rename at a time, and readers that come while one waits wait behind it.
class ReplaceGate {
 public:
  void enter_read() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !replacing_ && waiting_ == 0; });
    ++readers_;
  }
  void leave_read() {
    std::lock_guard lk(mu_);
    if (--readers_ == 0) cv_.notify_all();
  }
  void enter_replace() {
    std::unique_lock lk(mu_);
    ++waiting_;
    cv_.wait(lk, [&] { return !replacing_ && readers_ == 0; });
    --waiting_;
    replacing_ = true;
  }
  void leave_replace() {
    std::lock_guard lk(mu_);
    replacing_ = false;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int readers_ = 0;
  int waiting_ = 0;
  bool replacing_ = false;
};

ReplaceGate& gate() {
  static ReplaceGate g;
  return g;
}

struct Reading {
  Reading() { gate().enter_read(); }
  ~Reading() { gate().leave_read(); }
  Reading(const Reading&) = delete;
  Reading& operator=(const Reading&) = delete;
};

struct Replacing {
  Replacing() { gate().enter_replace(); }
  ~Replacing() { gate().leave_replace(); }
  Replacing(const Replacing&) = delete;
  Replacing& operator=(const Replacing&) = delete;
};

// Opened for reading without keeping others from writing, renaming or
// removing it meanwhile (as on Linux). The caller holds a Reading for as
// long as the handle is open.
win::Handle open_for_reading(const fs::path& p) {
  win::Handle h(::CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) throw file_error("cannot open", p, ::GetLastError());
  return h;
}

}  // namespace

std::string read_file(const fs::path& p) {
  Reading reading;
  win::Handle h = open_for_reading(p);
  std::string out;
  LARGE_INTEGER size{};
  if (::GetFileSizeEx(h.get(), &size) && size.QuadPart > 0) out.reserve(static_cast<std::size_t>(size.QuadPart));
  std::vector<char> buf(65536);
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h.get(), buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr))
      throw file_error("cannot read", p, ::GetLastError());
    if (n == 0) break;
    out.append(buf.data(), n);
  }
  return out;
}

std::string read_file_range(const fs::path& p, std::uint64_t offset, std::size_t size) {
  Reading reading;
  win::Handle h = open_for_reading(p);
  std::string out(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    OVERLAPPED at{};
    const std::uint64_t where = offset + got;
    at.Offset = static_cast<DWORD>(where & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(where >> 32);
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size - got, 1u << 20));
    DWORD n = 0;
    if (!::ReadFile(h.get(), out.data() + got, chunk, &n, &at)) {
      const DWORD code = ::GetLastError();
      if (code == ERROR_HANDLE_EOF) break;
      throw file_error("cannot read", p, code);
    }
    if (n == 0) break;
    got += n;
  }
  out.resize(got);
  return out;
}

void append_file(const fs::path& p, std::string_view bytes, bool owner_only) {
  std::unique_ptr<win::SecurityDescriptor> sd;
  SECURITY_ATTRIBUTES sa{};
  if (owner_only) {
    sd = std::make_unique<win::SecurityDescriptor>(win::SecurityDescriptor::user_only());
    sa.nLength = sizeof sa;
    sa.lpSecurityDescriptor = sd->get();
  }
  // Append access alone: every write lands at the end as one piece, so
  // appenders in other processes never split each other's bytes.
  win::Handle h(::CreateFileW(p.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, owner_only ? &sa : nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) throw file_error("cannot open", p, ::GetLastError());
  const bool existed = ::GetLastError() == ERROR_ALREADY_EXISTS;
  if (owner_only && existed) {
    // A file made by an older version, or by hand, is narrowed too.
    try {
      if (!win::grants_only_user_and_system(p)) make_owner_only(p);
    } catch (const Error&) {
      // A file system without access rules: the line is still written.
    }
  }
  if (bytes.size() > 0x7fffffffu) throw file_error("cannot write", p, ERROR_INVALID_PARAMETER);
  DWORD n = 0;
  if (!::WriteFile(h.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr))
    throw file_error("cannot write", p, ::GetLastError());
  if (n != bytes.size()) throw file_error("cannot write", p, ERROR_DISK_FULL);
}

namespace {

// FILE_RENAME_INFO as the Ex class reads it: its first member holds the flags.
struct RenameInfoEx {
  DWORD flags;
  HANDLE root;
  DWORD name_bytes;
  WCHAR name[1];
};
static_assert(offsetof(RenameInfoEx, name) == offsetof(FILE_RENAME_INFO, FileName));
constexpr auto FILE_RENAME_INFO_EX = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);  // FileRenameInfoEx

// Renames the open file `h` over `p` with POSIX semantics (NTFS on Windows 10
// from 1607 on): the name is replaced even while others have the old file
// open, as long as they share it for deletion, as every reader of ours does.
// False where the system or the drive cannot; the classic rename follows.
bool rename_over_open_file(HANDLE h, const fs::path& p) {
  std::error_code ec;
  const std::wstring target = fs::absolute(p, ec).wstring();
  if (ec || target.empty()) return false;
  const std::size_t name_bytes = target.size() * sizeof(WCHAR);
  std::vector<unsigned char> buf(sizeof(RenameInfoEx) + name_bytes);
  auto* info = reinterpret_cast<RenameInfoEx*>(buf.data());
  info->flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
  info->root = nullptr;
  info->name_bytes = static_cast<DWORD>(name_bytes);
  std::memcpy(info->name, target.data(), name_bytes);
  return ::SetFileInformationByHandle(h, FILE_RENAME_INFO_EX, info, static_cast<DWORD>(buf.size())) != 0;
}

}  // namespace

void replace_file(const fs::path& p, std::string_view bytes, bool owner_only) {
  static std::atomic<unsigned long> counter{0};
  fs::path dir = p.parent_path();
  if (dir.empty()) dir = L".";

  std::unique_ptr<win::SecurityDescriptor> sd;
  SECURITY_ATTRIBUTES sa{};
  SECURITY_ATTRIBUTES* psa = nullptr;
  if (owner_only) {
    sd = std::make_unique<win::SecurityDescriptor>(win::SecurityDescriptor::user_only());
    sa.nLength = sizeof sa;
    sa.lpSecurityDescriptor = sd->get();
    sa.bInheritHandle = FALSE;
    psa = &sa;
  }

  win::Handle h;
  fs::path tmp;
  for (int attempt = 0; attempt < 100 && !h.valid(); ++attempt) {
    auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    tmp = dir / (L"." + p.filename().wstring() + L".tmp-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                 std::to_wstring(counter++) + L"-" + std::to_wstring(stamp & 0xFFFFFF));
    // Shared for reading and deleting: once renamed, the handle is the file's
    // until it is closed, and readers must not find it locked meanwhile.
    h.reset(::CreateFileW(tmp.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE, psa, CREATE_NEW,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid() && ::GetLastError() != ERROR_FILE_EXISTS && ::GetLastError() != ERROR_ALREADY_EXISTS)
      throw file_error("cannot create", tmp, ::GetLastError());
  }
  if (!h.valid()) throw file_error("cannot create", tmp, ERROR_FILE_EXISTS);

  auto fail = [&](const char* what, DWORD code) {
    h.reset();
    ::DeleteFileW(tmp.c_str());
    throw file_error(what, p, code);
  };
  std::size_t off = 0;
  while (off < bytes.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - off, 1u << 20));
    DWORD n = 0;
    if (!::WriteFile(h.get(), bytes.data() + off, chunk, &n, nullptr)) fail("cannot write", ::GetLastError());
    off += n;
  }
  if (!::FlushFileBuffers(h.get())) fail("cannot flush", ::GetLastError());

  // The rename replaces the old file in one step; the new file keeps its own
  // ACL. With POSIX semantics no reader holds it up; the file's new name is
  // flushed to the disk with it.
  if (rename_over_open_file(h.get(), p)) {
    ::FlushFileBuffers(h.get());
    return;
  }
  h.reset();

  // The classic rename, written through to the disk before it returns,
  // replaces only a file nobody has open. Our own readers step aside for
  // it (ReplaceGate); another program's reader (a virus scanner, an
  // indexer) may hold the file at every try on a loaded machine: short
  // waits first, up to 10 s in all.
  DWORD code = 0;
  for (int attempt = 0; attempt < 120; ++attempt) {
    {
      Replacing replacing;
      if (::MoveFileExW(tmp.c_str(), p.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return;
      code = ::GetLastError();
    }
    if (!is_transient(code, p)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(attempt < 20 ? 5 : 100));
  }
  ::DeleteFileW(tmp.c_str());
  throw file_error("cannot replace", p, code);
}

namespace {

// A folder held open while a file is written beneath it: opened as itself,
// never through a reparse point, and shared for reading and writing but not
// for deleting, so it cannot be renamed, removed or swapped for a link until
// the write is done.
win::Handle open_folder_as_is(const fs::path& p) {
  return win::Handle(::CreateFileW(p.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

}  // namespace

void replace_file_beneath(const fs::path& root, std::string_view rel_view, std::string_view bytes, bool owner_only) {
  const std::string rel(rel_view);
  const std::vector<std::string> parts = text::split(rel, '/');
  // Windows reads a backslash, ":" (a drive or a stream), and a name ending
  // in a dot or a space as something else than the plain name asked for.
  static const std::string not_in_a_name("\\:\0", 3);
  for (const auto& part : parts)
    if (part.empty() || part == "." || part == ".." || part.find_first_of(not_in_a_name) != std::string::npos ||
        part.back() == '.' || part.back() == ' ')
      throw Error("not a plain relative path: \"" + rel + "\"");

  // The root may be reached through links; it is held open like the folders
  // below it.
  std::vector<win::Handle> held;
  win::Handle top(::CreateFileW(root.c_str(), FILE_LIST_DIRECTORY | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!top.valid()) throw file_error("cannot open folder", root, ::GetLastError());
  held.push_back(std::move(top));

  fs::path dir = root;
  std::string walked;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    walked += (walked.empty() ? "" : "/") + parts[i];
    dir /= files::path_from_utf8(parts[i]);
    win::Handle h = open_folder_as_is(dir);
    if (!h.valid() && (::GetLastError() == ERROR_FILE_NOT_FOUND || ::GetLastError() == ERROR_PATH_NOT_FOUND)) {
      if (!::CreateDirectoryW(dir.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS)
        throw file_error("cannot create folder", dir, ::GetLastError());
      h = open_folder_as_is(dir);
    }
    if (!h.valid()) throw file_error("cannot open folder", dir, ::GetLastError());
    // Asked of the open folder and of its name: a file system that opens a
    // link's target whatever it is told (Wine, for links of the host) still
    // shows the name as a link.
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h.get(), &info)) throw file_error("cannot examine", dir, ::GetLastError());
    const DWORD by_name = ::GetFileAttributesW(dir.c_str());
    const bool link = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
                      (by_name != INVALID_FILE_ATTRIBUTES && (by_name & FILE_ATTRIBUTE_REPARSE_POINT));
    if (link || !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
      throw LinkRefused(walked + (link ? " is a link" : " is not a folder") + ", refusing to write " + rel, walked);
    held.push_back(std::move(h));
  }

  // The file itself is replaced by name, as replace_file does: a link of
  // that name is replaced, never followed.
  replace_file(dir / files::path_from_utf8(parts.back()), bytes, owner_only);
}

bool create_file(const fs::path& p, std::string_view bytes, bool owner_only) {
  static std::atomic<unsigned long> counter{0};
  fs::path dir = p.parent_path();
  if (dir.empty()) dir = L".";
  // Named as replace_file's temporaries, so that one a killed writer left
  // is swept like theirs.
  const fs::path tmp = dir / (L"." + p.filename().wstring() + L".tmp-" + std::to_wstring(::GetCurrentProcessId()) +
                              L"-" + std::to_wstring(counter++) + L"-0");
  replace_file(tmp, bytes, owner_only);
  // A move without MOVEFILE_REPLACE_EXISTING never replaces a file of that
  // name: of two processes that race, one makes it and the other is told.
  DWORD code = 0;
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (::MoveFileExW(tmp.c_str(), p.c_str(), MOVEFILE_WRITE_THROUGH)) return true;
    code = ::GetLastError();
    if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) break;
    if (!is_transient(code, p)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::DeleteFileW(tmp.c_str());
  if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) return false;
  throw file_error("cannot create", p, code);
}

void remove_file(const fs::path& p) {
  if (::DeleteFileW(p.c_str())) return;
  const DWORD code = ::GetLastError();
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return;
  throw file_error("cannot remove", p, code);
}

bool is_owner_only(const fs::path& p) {
  DWORD attrs = ::GetFileAttributesW(p.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) throw file_error("cannot examine", p, ::GetLastError());
  return win::grants_only_user_and_system(p);
}

void make_owner_only(const fs::path& p) {
  win::SecurityDescriptor sd = win::SecurityDescriptor::user_only();
  // SetFileSecurityW rather than SetNamedSecurityInfoW: a file's DACL is
  // replaced as given, with nothing merged in from the folder.
  if (!::SetFileSecurityW(p.c_str(), DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, sd.get()))
    throw file_error("cannot make private", p, ::GetLastError());
}

std::string_view text_line_break() { return "\r\n"; }

}  // namespace tarvelo::platform
