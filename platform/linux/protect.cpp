// Per-user data protection: AES-256-GCM under a master key kept outside the
// program's folder (the Secret Service, or a private key file). See protect.h.
#include "platform/linux/protect.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>


#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/linux/keyring_module.h"
#include "platform/linux/modules.h"
#include "platform/platform.h"

namespace tarvelo::platform {

namespace {

constexpr std::uint8_t VERSION = 1;
constexpr std::size_t KEY_LEN = 32;
constexpr std::size_t NONCE_LEN = 12;
constexpr std::size_t TAG_LEN = 16;
// How long the Secret Service may take to answer before the key file is used.
constexpr auto SECRET_SERVICE_TIMEOUT = std::chrono::seconds(5);

using Key = keyring_module::Key;

std::mutex g_key_mu;
std::optional<Key> g_key;
std::string g_key_source;

std::string errno_text(int e) { return std::strerror(e); }

using keyring_module::from_hex;
using keyring_module::to_hex;

Key random_key() {
  Key k{};
  if (RAND_bytes(k.data(), static_cast<int>(k.size())) != 1) throw Error("no secure random source for the master key");
  return k;
}

std::string home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  struct passwd pw {};
  struct passwd* res = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_dir)
    return res->pw_dir;
  throw Error("cannot find the home folder for the master key");
}

std::string config_home() {
  // Only an absolute XDG_CONFIG_HOME counts.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && x[0] == '/') return x;
  return home_dir() + "/.config";
}

// Creates `dir` (and missing parents) with mode 0700.
void make_private_dir(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) throw Error("cannot store the master key: " + dir + " is not a folder");
    return;
  }
  auto slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) make_private_dir(dir.substr(0, slash));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    throw Error("cannot create " + dir + " for the master key: " + errno_text(errno));
}

std::optional<Key> read_key_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw Error("cannot read the master key " + path + ": " + errno_text(errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) == 0 && (st.st_mode & 077)) ::fchmod(fd, 0600);  // keep it private
  std::string text;
  char buf[256];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      throw Error("cannot read the master key " + path + ": " + errno_text(e));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > 4096) break;
  }
  ::close(fd);
  auto k = from_hex(text);
  // A damaged key is never replaced silently: that would lose every secret.
  if (!k) throw Error("the master key file " + path + " is damaged");
  return k;
}

// Stores `key` as the key file unless one appeared meanwhile; returns the key
// that the file holds afterwards.
Key create_key_file(const std::string& path, const Key& key) {
  const std::string dir = path.substr(0, path.find_last_of('/'));
  make_private_dir(dir);
  const std::string tmp = path + ".tmp." + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw Error("cannot write the master key " + path + ": " + errno_text(errno));
  const std::string text = to_hex(key) + "\n";
  bool ok = ::fchmod(fd, 0600) == 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
            ::fsync(fd) == 0;
  int e = errno;
  ::close(fd);
  if (!ok) {
    ::unlink(tmp.c_str());
    throw Error("cannot write the master key " + path + ": " + errno_text(e));
  }
  // link() never replaces: when another process made the key first, use its.
  int rc = ::link(tmp.c_str(), path.c_str());
  e = errno;
  ::unlink(tmp.c_str());
  if (rc != 0 && e != EEXIST) throw Error("cannot write the master key " + path + ": " + errno_text(e));
  if (rc != 0) {
    auto theirs = read_key_file(path);
    if (theirs) return *theirs;
  }
  return key;
}

#ifdef TARVELO_HAVE_LIBSECRET
// What the Secret Service answered.
struct KeyringAnswer {
  enum Kind { unavailable, found, locked } kind = unavailable;
  Key key{};
};

// The Secret Service, through the keyring module (loaded only now, and only
// with a session bus: without one libsecret would try to start one). A new
// key goes into the default collection when it is open and holds none.
KeyringAnswer secret_service_key() {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!bus || !*bus) return {};
  static const keyring_module::Entry* entry = [] {
    std::string why;
    auto* e = static_cast<const keyring_module::Entry*>(
        detail::load_module(keyring_module::FILE_NAME, keyring_module::ENTRY_SYMBOL, why));
    if (e && e->version != keyring_module::VERSION) e = nullptr, why = "it is not of this version of the program";
    if (!e) std::fprintf(stderr, "keyring: %s (the master key stays in its file)\n", why.c_str());
    return e;
  }();
  KeyringAnswer answer;
  if (!entry) return answer;
  const Key fresh = random_key();
  const int kind = entry->master_key(answer.key.data(), fresh.data(),
                                     std::chrono::duration<double>(SECRET_SERVICE_TIMEOUT).count());
  answer.kind = kind == keyring_module::FOUND    ? KeyringAnswer::found
                : kind == keyring_module::LOCKED ? KeyringAnswer::locked
                                                 : KeyringAnswer::unavailable;
  return answer;
}
#endif

// The master key, looked up once per process (call with g_key_mu held).
const Key& master_key() {
  if (g_key) return *g_key;
  const std::string path = detail::master_key_file();
  if (auto k = read_key_file(path)) {
    g_key = k;
    g_key_source = "file";
    return *g_key;
  }
#ifdef TARVELO_HAVE_LIBSECRET
  const KeyringAnswer a = secret_service_key();
  if (a.kind == KeyringAnswer::found) {
    g_key = a.key;
    g_key_source = "secret-service";
    return *g_key;
  }
  // The key is in the keyring but locked: a new key file now would make
  // everything protected so far unreadable for good, so this run fails.
  if (a.kind == KeyringAnswer::locked)
    throw Error("cannot read the master key: the keyring that holds it is locked; unlock it and try again");
#endif
  g_key = create_key_file(path, random_key());
  g_key_source = "file";
  return *g_key;
}

struct CipherCtx {
  EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
};

}  // namespace

namespace detail {

bool secret_service_supported() {
#ifdef TARVELO_HAVE_LIBSECRET
  return true;
#else
  return false;
#endif
}

std::string master_key_file() { return config_home() + "/tarvelo/master.key"; }

void forget_master_key() {
  std::lock_guard<std::mutex> lk(g_key_mu);
  if (g_key) OPENSSL_cleanse(g_key->data(), g_key->size());
  g_key.reset();
  g_key_source.clear();
}

std::string master_key_source() {
  std::lock_guard<std::mutex> lk(g_key_mu);
  return g_key_source;
}

}  // namespace detail

std::vector<std::uint8_t> protect(const std::vector<std::uint8_t>& clear) {
  Key key;
  {
    std::lock_guard<std::mutex> lk(g_key_mu);
    key = master_key();
  }
  std::vector<std::uint8_t> out(1 + NONCE_LEN + clear.size() + TAG_LEN);
  out[0] = VERSION;
  std::uint8_t* nonce = out.data() + 1;
  std::uint8_t* body = nonce + NONCE_LEN;
  if (RAND_bytes(nonce, NONCE_LEN) != 1) throw Error("no secure random source");
  CipherCtx ctx;
  int len = 0;
  bool ok = ctx.p && EVP_EncryptInit_ex(ctx.p, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_SET_IVLEN, NONCE_LEN, nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx.p, nullptr, nullptr, key.data(), nonce) == 1 &&
            EVP_EncryptUpdate(ctx.p, nullptr, &len, out.data(), 1) == 1 &&  // the version byte is authenticated
            (clear.empty() || EVP_EncryptUpdate(ctx.p, body, &len, clear.data(), static_cast<int>(clear.size())) == 1) &&
            EVP_EncryptFinal_ex(ctx.p, body + clear.size(), &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_GET_TAG, TAG_LEN, body + clear.size()) == 1;
  OPENSSL_cleanse(key.data(), key.size());
  if (!ok) throw Error("cannot protect the data: encryption failed");
  return out;
}

std::vector<std::uint8_t> unprotect(const std::vector<std::uint8_t>& sealed) {
  if (sealed.size() < 1 + NONCE_LEN + TAG_LEN) throw Error("cannot unprotect the data: it is too short");
  if (sealed[0] != VERSION)
    throw Error("cannot unprotect the data: unknown format " + std::to_string(sealed[0]));
  Key key;
  {
    std::lock_guard<std::mutex> lk(g_key_mu);
    key = master_key();
  }
  const std::uint8_t* nonce = sealed.data() + 1;
  const std::uint8_t* body = nonce + NONCE_LEN;
  const std::size_t body_len = sealed.size() - 1 - NONCE_LEN - TAG_LEN;
  std::vector<std::uint8_t> tag(body + body_len, body + body_len + TAG_LEN);
  std::vector<std::uint8_t> out(body_len);
  CipherCtx ctx;
  int len = 0;
  bool ok = ctx.p && EVP_DecryptInit_ex(ctx.p, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_SET_IVLEN, NONCE_LEN, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.p, nullptr, nullptr, key.data(), nonce) == 1 &&
            EVP_DecryptUpdate(ctx.p, nullptr, &len, sealed.data(), 1) == 1 &&
            (body_len == 0 || EVP_DecryptUpdate(ctx.p, out.data(), &len, body, static_cast<int>(body_len)) == 1) &&
            EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_SET_TAG, TAG_LEN, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx.p, out.data() + body_len, &len) == 1;
  OPENSSL_cleanse(key.data(), key.size());
  if (!ok) {
    OPENSSL_cleanse(out.data(), out.size());
    throw Error("cannot unprotect the data: it was protected by another user or is damaged");
  }
  return out;
}

std::filesystem::path user_private_dir() {
  const std::string dir = config_home() + "/tarvelo";
  make_private_dir(dir);
  return dir;
}

std::filesystem::path user_runtime_dir() {
  // Only the user's own runtime folder, closed to everyone else, will do: a
  // file there is out of other users' reach by its folder alone.
  if (const char* r = std::getenv("XDG_RUNTIME_DIR"); r && r[0] == '/') {
    struct stat st {};
    if (::lstat(r, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0) {
      const std::string dir = std::string(r) + "/tarvelo";
      make_private_dir(dir);
      return dir;
    }
  }
  return user_private_dir();
}

}  // namespace tarvelo::platform
