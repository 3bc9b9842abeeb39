#include "tray/bridge_token.h"

#include <openssl/rand.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "lib/b64.h"
#include "lib/files.h"
#include "platform/platform.h"

namespace tarvelo::bridge_token {

namespace {

std::string fresh_token() {
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) throw std::runtime_error("no secure random bytes for the bridge token");
  std::string t = b64::encode_url(std::string(reinterpret_cast<const char*>(raw), sizeof raw));
  while (!t.empty() && t.back() == '=') t.pop_back();
  return t;
}

// The token a file holds: its first line, without white space around it.
std::optional<std::string> read_token(const std::filesystem::path& p) {
  if (!files::exists(p)) return std::nullopt;
  std::string text = files::read_file(p);
  const auto end = text.find_first_of("\r\n");
  if (end != std::string::npos) text.resize(end);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
  if (!is_well_formed(text)) return std::nullopt;
  return text;
}

std::string load_or_make() {
  const std::filesystem::path p = files::path_from_utf8(token_path());
  if (auto t = read_token(p)) return *t;
  const std::string made = fresh_token();
  if (files::create_file_exclusive(p, made + "\n", /*secret=*/true)) return made;
  // Another instance made it first, or the file holds no token: take what is
  // there when it is a token, else replace it.
  if (auto t = read_token(p)) return *t;
  files::write_file_atomic(p, made + "\n", /*secret=*/true);
  return made;
}

std::mutex g_mu;
std::optional<std::string> g_token;

}  // namespace

std::string token_path() { return files::path_to_utf8(platform::user_private_dir() / TOKEN_FILE); }

std::string token() {
  std::lock_guard<std::mutex> lk(g_mu);
  if (!g_token) g_token = load_or_make();
  return *g_token;
}

std::string write_launcher(int port, const std::string& link) {
  // The link holds nothing but the address and a token of the URL-safe
  // alphabet, so it goes into the page as it is.
  const std::string page =
      "<!doctype html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\">\n"
      "<meta name=\"referrer\" content=\"no-referrer\">\n"
      "<meta http-equiv=\"refresh\" content=\"0;url=" + link + "\">\n"
      "<title>正在打开 Tarvelo…</title></head>\n"
      "<body><p>正在打开 Tarvelo…</p>\n"
      "<script>location.replace(\"" + link + "\");</script></body></html>\n";
  const std::filesystem::path p = platform::user_runtime_dir() / ("open-" + std::to_string(port) + ".html");
  files::write_file_atomic(p, page, /*secret=*/true);
  // file:///path, with every byte beyond the unreserved ones (and "/") escaped.
  std::string path = files::path_to_utf8(p), url = "file://";
  for (char& c : path)
    if (c == '\\') c = '/';
  if (path.empty() || path[0] != '/') url += '/';  // C:/Users/...
  static const char* hex = "0123456789ABCDEF";
  for (unsigned char c : path) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~' || c == '/' || c == ':')
      url += static_cast<char>(c);
    else
      url += std::string("%") + hex[c >> 4] + hex[c & 15];
  }
  return url;
}

}  // namespace tarvelo::bridge_token
