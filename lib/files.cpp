#include "lib/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace tarvelo::files {
namespace {

std::runtime_error sys_error(const std::string& what, const fs::path& p, int err) {
  return std::runtime_error(what + " " + p.string() + ": " + std::strerror(err));
}

// Length of the valid UTF-8 sequence at s[i], or the length of its maximal
// invalid prefix negated (at least 1) when it is not valid.
int utf8_seq(const std::string& s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  if (c < 0x80) return 1;
  int len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;        // no overlongs
    else if (c == 0xED) hi = 0x9F;   // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;        // no overlongs
    else if (c == 0xF4) hi = 0x8F;   // nothing above U+10FFFF
  } else {
    return -1;
  }
  for (int k = 1; k < len; ++k) {
    if (i + k >= s.size()) return -k;
    unsigned char b = byte(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) return -k;
  }
  return len;
}

}  // namespace

std::string read_file(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw sys_error("cannot open", p, errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      throw sys_error("cannot read", p, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

void write_file_atomic(const fs::path& p, const std::string& bytes, bool secret) {
  static std::atomic<unsigned long> counter{0};
  fs::path dir = p.parent_path();
  if (dir.empty()) dir = ".";
  // Secrets are created 0600 from the start, so they are never readable by
  // others, not even for a moment; other files get 0666 less the umask.
  mode_t mode = secret ? 0600 : 0666;
  int fd = -1;
  fs::path tmp;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    tmp = dir / ("." + p.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                 std::to_string(counter++) + "-" + std::to_string(stamp & 0xFFFFFF));
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) throw sys_error("cannot create", tmp, errno);
  }
  if (fd < 0) throw sys_error("cannot create", tmp, EEXIST);

  auto fail = [&](const char* what, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    throw sys_error(what, p, err);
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
    ::unlink(tmp.c_str());
    throw sys_error("cannot close", p, err);
  }
  if (::rename(tmp.c_str(), p.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw sys_error("cannot replace", p, err);
  }
  // Make the rename itself durable; a failure here loses nothing written.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

bool exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

void remove_file(const fs::path& p) {
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) throw sys_error("cannot remove", p, errno);
}

void make_dirs(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) throw std::runtime_error("cannot create folder " + p.string() + ": " + ec.message());
  if (!fs::is_directory(p, ec))
    throw std::runtime_error("cannot create folder " + p.string() + ": not a folder");
}

bool is_utf8(const std::string& bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    int n = utf8_seq(bytes, i);
    if (n < 0) return false;
    i += static_cast<std::size_t>(n);
  }
  return true;
}

std::string utf8_replace_invalid(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    int n = utf8_seq(bytes, i);
    if (n > 0) {
      out.append(bytes, i, static_cast<std::size_t>(n));
      i += static_cast<std::size_t>(n);
    } else {
      out += "\xEF\xBF\xBD";
      i += static_cast<std::size_t>(-n);
    }
  }
  return out;
}

}  // namespace tarvelo::files

namespace tarvelo {

namespace {

bool path_within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  auto o = outer.lexically_normal();
  auto i = inner.lexically_normal();
  auto oi = o.begin(), ii = i.begin();
  for (; oi != o.end(); ++oi, ++ii) {
    if (oi->empty()) continue;  // trailing separator
    if (ii == i.end() || *oi != *ii) return false;
  }
  return true;
}

}  // namespace

std::filesystem::path app_dir_for_exe(const std::filesystem::path& exe) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path exe_dir = exe.parent_path();
  fs::path build = fs::weakly_canonical(fs::path(TARVELO_BINARY_DIR), ec);
  if (ec) build = fs::path(TARVELO_BINARY_DIR);
  if (path_within(exe_dir, build)) return fs::path(TARVELO_SOURCE_DIR);
  fs::path share = (exe_dir / ".." / "share" / "tarvelo").lexically_normal();
  if (fs::is_directory(share, ec)) return share;
  return exe_dir;
}

std::filesystem::path app_dir() {
  namespace fs = std::filesystem;
  if (const char* env = std::getenv("TARVELO_APP_DIR"); env && *env) return fs::path(env);
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return fs::path(TARVELO_SOURCE_DIR);
  return app_dir_for_exe(exe);
}

std::filesystem::path state_dir() { return app_dir(); }

}  // namespace tarvelo
