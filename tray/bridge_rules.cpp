#include "tray/bridge_rules.h"

#include <algorithm>
#include <cctype>

#include "tray/bridge_keys.h"
#include "tray/bridge_token.h"
#include "tray/static_files.h"

namespace tarvelo::bridge_rules {

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string trim(const std::string& s) {
  const char* ws = " \t\r\n";
  auto a = s.find_first_not_of(ws);
  if (a == std::string::npos) return "";
  auto b = s.find_last_not_of(ws);
  return s.substr(a, b - a + 1);
}

// Only the token refusal sets missing_token, which lets the caller tell it from the other 403
// answers.
Verdict refuse(int status, std::string why, bool missing_token = false) { return {status, std::move(why), missing_token}; }

}  // namespace

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x != y && (x | 0x20) != (y | 0x20)) return false;
    if (x != y && !((x | 0x20) >= 'a' && (x | 0x20) <= 'z')) return false;
  }
  return true;
}

std::vector<std::string> header_values(const Headers& headers, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers)
    if (same_name(k, name)) out.push_back(v);
  return out;
}

bool is_json_content_type(const std::string& content_type) {
  // Parameters and case do not count: "Application/JSON; charset=utf-8" becomes
  // "application/json". Without a ";" find gives npos and the whole text is taken.
  std::string mime = lower(trim(content_type.substr(0, content_type.find(';'))));
  if (mime == "application/json") return true;
  // "application/" has 12 characters and "+json" has 5, so more than 17 demands a name between
  // them: "application/problem+json" passes, "application/+json" does not.
  return mime.rfind("application/", 0) == 0 && mime.size() > 17 && mime.compare(mime.size() - 5, 5, "+json") == 0;
}

bool presents_token(const Headers& headers, int port, const std::string& token) {
  for (const auto& v : header_values(headers, bridge_token::HEADER)) {
    const std::string presented = trim(v);
    if (bridge_token::matches(presented, token) || bridge_keys::is_page_key(presented, token, port)) return true;
  }
  return false;
}

Verdict check(const std::string& method, const std::string& path, const Headers& headers, int port,
              const std::string& token) {
  const std::string p = std::to_string(port);
  const auto hosts = header_values(headers, "Host");
  if (hosts.size() > 1) return refuse(400, "bad request: more than one Host header");
  const std::string host = hosts.empty() ? "" : lower(trim(hosts[0]));
  if (host != "127.0.0.1:" + p && host != "localhost:" + p)
    return refuse(403, "forbidden: the bridge answers only http://127.0.0.1:" + p);
  const auto origins = header_values(headers, "Origin");
  if (origins.size() > 1) return refuse(400, "bad request: more than one Origin header");
  const auto sites = header_values(headers, "Sec-Fetch-Site");
  if (sites.size() > 1) return refuse(400, "bad request: more than one Sec-Fetch-Site header");
  if (header_values(headers, bridge_token::HEADER).size() > 1)
    return refuse(400, std::string("bad request: more than one ") + bridge_token::HEADER + " header");

  // The page itself is open to a plain navigation; it decides what to show.
  // So are the third-party notices, which hold nothing of the user's: the
  // page opens them in a tab of their own, and a navigation carries no
  // header (and no cookie counts). The page's chart library is public code
  // that the page loads as a script, which carries no header either.
  if (path == "/" || path == static_files::NOTICES_ROUTE || path == static_files::CHART_ROUTE) return {};

  if (!origins.empty()) {
    const std::string origin = lower(trim(origins[0]));
    if (origin.empty()) return refuse(403, "forbidden: empty Origin");
    if (origin != "http://127.0.0.1:" + p && origin != "http://localhost:" + p)
      return refuse(403, "forbidden: request from another origin");
  }
  if (!sites.empty()) {
    const std::string site = lower(trim(sites[0]));
    if (site != "same-origin" && site != "none") return refuse(403, "forbidden: " + site + " request");
  }
  const bool own_secret = (method == "GET" && path == HELLO_PATH) || (method == "POST" && path == PAGE_KEY_PATH);
  if (!own_secret && !presents_token(headers, port, token))
    // The page knows this message: it then says where to open Tarvelo from.
    return refuse(403, "forbidden: the bridge token is missing or wrong; open Tarvelo from its tray icon",
                  /*missing_token=*/true);
  if (method == "POST") {
    const auto types = header_values(headers, "Content-Type");
    if (types.size() != 1 || !is_json_content_type(types[0]))
      return refuse(415, "请求内容必须是 JSON（Content-Type: application/json）");
  }
  return {};
}

}  // namespace tarvelo::bridge_rules

// The token's own rules, pure like the ones above (declared in bridge_token.h).
namespace tarvelo::bridge_token {

bool is_well_formed(const std::string& candidate) {
  if (candidate.size() != TOKEN_CHARS) return false;
  for (unsigned char c : candidate)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  return true;
}

bool matches(const std::string& candidate, const std::string& token) {
  // An empty expected token matches nothing, not even an empty candidate. Equal sizes also keep
  // the indexing below in range.
  if (candidate.size() != token.size() || token.empty()) return false;
  unsigned char diff = 0;
  // Goes through all the bytes even after a difference, so the time taken does not tell how many
  // leading characters were right.
  for (std::size_t i = 0; i < token.size(); ++i)
    diff |= static_cast<unsigned char>(candidate[i] ^ token[i]);
  return diff == 0;
}

}  // namespace tarvelo::bridge_token
