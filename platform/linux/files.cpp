// Whole-file reads, atomic replacement and owner-only files on POSIX.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "lib/text.h"
#include "platform/platform.h"

namespace tarvelo::platform {

namespace fs = std::filesystem;

namespace {

Error sys_error(const std::string& what, const fs::path& p, int err) {
  return Error(what + " " + p.string() + ": " + std::strerror(err));
}

// One read of up to `n` bytes at `offset` (-1: where the file stands), past
// interruptions; 0 at the end. Raises Error (and closes `fd`) on failure.
std::size_t read_chunk(int fd, char* buf, std::size_t n, off_t offset, const fs::path& p) {
  for (;;) {
    ssize_t got = offset < 0 ? ::read(fd, buf, n) : ::pread(fd, buf, n, offset);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    int err = errno;
    ::close(fd);
    throw sys_error("cannot read", p, err);
  }
}

}  // namespace

std::string read_file(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw sys_error("cannot open", p, errno);
  std::string out;
  char buf[65536];
  while (std::size_t n = read_chunk(fd, buf, sizeof buf, -1, p)) out.append(buf, n);
  ::close(fd);
  return out;
}

std::string read_file_range(const fs::path& p, std::uint64_t offset, std::size_t size) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw sys_error("cannot open", p, errno);
  std::string out(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    const std::size_t n = read_chunk(fd, out.data() + got, size - got, static_cast<off_t>(offset + got), p);
    if (n == 0) break;
    got += n;
  }
  ::close(fd);
  out.resize(got);
  return out;
}

void append_file(const fs::path& p, std::string_view bytes, bool owner_only) {
  int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, owner_only ? 0600 : 0666);
  if (fd < 0) throw sys_error("cannot open", p, errno);
  if (owner_only) {
    // A file made by an older version, or by hand, is narrowed too.
    struct stat st {};
    if (::fstat(fd, &st) == 0 && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) ::fchmod(fd, st.st_mode & 0700);
  }
  // O_APPEND puts each write at the end as one piece, so appenders in other
  // processes never split each other's bytes (short of a short write, when
  // the disk is full).
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      throw sys_error("cannot write", p, err);
    }
    off += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Writes `name` in the open folder `dirfd` through a temporary file of the
// same folder: flushed, renamed over the target, the rename made durable.
// `shown` names the target in errors.
void replace_in_folder(int dirfd, const std::string& name, std::string_view bytes, bool owner_only,
                       const fs::path& shown) {
  static std::atomic<unsigned long> counter{0};
  // Owner-only files are created 0600 from the start, so they are never
  // readable by others, not even for a moment; other files get 0666 less the
  // umask.
  mode_t mode = owner_only ? 0600 : 0666;
  int fd = -1;
  std::string tmp;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    tmp = "." + name + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
          std::to_string(stamp & 0xFFFFFF);
    fd = ::openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0 && errno != EEXIST) throw sys_error("cannot create", shown.parent_path() / tmp, errno);
  }
  if (fd < 0) throw sys_error("cannot create", shown.parent_path() / tmp, EEXIST);

  auto fail = [&](const char* what, int err) {
    ::close(fd);
    ::unlinkat(dirfd, tmp.c_str(), 0);
    throw sys_error(what, shown, err);
  };
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write", errno);
    }
    off += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) fail("cannot flush", errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlinkat(dirfd, tmp.c_str(), 0);
    throw sys_error("cannot close", shown, err);
  }
  if (::renameat(dirfd, tmp.c_str(), dirfd, name.c_str()) != 0) {
    int err = errno;
    ::unlinkat(dirfd, tmp.c_str(), 0);
    throw sys_error("cannot replace", shown, err);
  }
  // Make the rename itself durable; a failure here loses nothing written.
  ::fsync(dirfd);
}

}  // namespace

void replace_file(const fs::path& p, std::string_view bytes, bool owner_only) {
  fs::path dir = p.parent_path();
  if (dir.empty()) dir = ".";
  Fd d{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (d.fd < 0) throw sys_error("cannot create", p, errno);
  replace_in_folder(d.fd, p.filename().string(), bytes, owner_only, p);
}

void replace_file_beneath(const fs::path& root, std::string_view rel_view, std::string_view bytes, bool owner_only) {
  const std::string rel(rel_view);
  const std::vector<std::string> parts = text::split(rel, '/');
  for (const auto& part : parts)
    if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string::npos)
      throw Error("not a plain relative path: \"" + rel + "\"");
  const fs::path shown = root / rel;
  Fd dir{::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd < 0) throw sys_error("cannot open folder", root, errno);
  std::string walked;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    walked += (walked.empty() ? "" : "/") + parts[i];
    int next = ::openat(dir.fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT) {
      if (::mkdirat(dir.fd, parts[i].c_str(), 0777) != 0 && errno != EEXIST)
        throw sys_error("cannot create folder", root / walked, errno);
      next = ::openat(dir.fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) {
      const int err = errno;
      struct stat st {};
      const bool link = ::fstatat(dir.fd, parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
      if (link || err == ELOOP || err == ENOTDIR)
        throw LinkRefused(walked + (link ? " is a symbolic link" : " is not a folder") + ", refusing to write " + rel,
                          walked);
      throw sys_error("cannot open folder", root / walked, err);
    }
    ::close(dir.fd);
    dir.fd = next;
  }
  replace_in_folder(dir.fd, parts.back(), bytes, owner_only, shown);
}

bool create_file(const fs::path& p, std::string_view bytes, bool owner_only) {
  static std::atomic<unsigned long> counter{0};
  fs::path dir = p.parent_path();
  if (dir.empty()) dir = ".";
  const fs::path tmp = dir / ("." + p.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                              std::to_string(counter++) + "-0");
  replace_file(tmp, bytes, owner_only);
  // link() never replaces an existing name, unlike rename().
  const int rc = ::link(tmp.c_str(), p.c_str());
  const int err = errno;
  ::unlink(tmp.c_str());
  if (rc == 0) return true;
  if (err == EEXIST) return false;
  throw sys_error("cannot create", p, err);
}

void remove_file(const fs::path& p) {
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) throw sys_error("cannot remove", p, errno);
}

bool is_owner_only(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) throw sys_error("cannot examine", p, errno);
  return (st.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

void make_owner_only(const fs::path& p) {
  if (::chmod(p.c_str(), 0600) != 0) throw sys_error("cannot make private", p, errno);
}

std::string_view text_line_break() { return "\n"; }

}  // namespace tarvelo::platform
