// The bridge's request rules on any method, path and headers: whatever they
// let through to a route carries the token or a page key (but on the two
// routes that check a secret of their own), names the bridge as its one Host
// and, for a POST, a JSON content type.
//
// Input: a first line "METHOD PATH", then one header per line "Name: value".
#include <cstddef>
#include <cstdint>
#include <string>

#include "tray/bridge_rules.h"
#include "tray/bridge_token.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace br = tarvelo::bridge_rules;
  static const std::string TOKEN = "Qk9SSU5HLXRva2VuLWZvci10aGUtZnV6emVyLTAwMDA";
  constexpr int PORT = 17890;
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::string method, path;
  br::Headers headers;
  std::size_t at = 0;
  bool first = true;
  while (at <= input.size()) {
    std::size_t end = input.find('\n', at);
    if (end == std::string::npos) end = input.size();
    const std::string line = input.substr(at, end - at);
    at = end + 1;
    if (first) {
      const auto space = line.find(' ');
      method = line.substr(0, space);
      path = space == std::string::npos ? "" : line.substr(space + 1);
      first = false;
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    if (!value.empty() && value[0] == ' ') value.erase(0, 1);
    headers.emplace_back(line.substr(0, colon), value);
  }
  const br::Verdict v = br::check(method, path, headers, PORT, TOKEN);
  if (v.ok() == (v.status != 0)) __builtin_trap();
  if (!v.ok()) {
    if (v.status != 400 && v.status != 403 && v.status != 415) __builtin_trap();
    if (v.error.empty()) __builtin_trap();
    return 0;
  }
  const auto hosts = br::header_values(headers, "Host");
  if (hosts.size() != 1) __builtin_trap();
  const bool own_secret = (method == "GET" && path == br::HELLO_PATH) || (method == "POST" && path == br::PAGE_KEY_PATH);
  if (path != "/" && path != "/third-party-notices.txt") {
    if (!own_secret && !br::presents_token(headers, PORT, TOKEN)) __builtin_trap();
    if (method == "POST") {
      const auto types = br::header_values(headers, "Content-Type");
      if (types.size() != 1 || !br::is_json_content_type(types[0])) __builtin_trap();
    }
    for (const auto& o : br::header_values(headers, "Origin"))
      if (o.find_first_not_of(" \t") == std::string::npos) __builtin_trap();
  }
  // A wrong token of the right shape never matches.
  std::string wrong = TOKEN;
  wrong[static_cast<std::size_t>(size) % wrong.size()] ^= 1;
  if (tarvelo::bridge_token::matches(wrong, TOKEN)) __builtin_trap();
  return 0;
}
