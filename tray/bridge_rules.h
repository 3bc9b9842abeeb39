// The rules that every request to the bridge passes before any route runs,
// as one pure function of the request's method, path and headers (so that it
// can be tested and fuzzed without a server).
//
// - exactly one Host, naming the bridge itself (127.0.0.1:<port> or
//   localhost:<port>): no DNS rebinding;
// - at most one Origin, Sec-Fetch-Site and X-Tarvelo-Token;
// - everything but the page itself ("/"), the third-party notices (public
//   texts that the page opens in a tab of their own) and the page's chart
//   library (public code that it loads as a script) is for the user's own page and tools
//   only: an Origin must be the bridge's own (an empty one is refused),
//   Sec-Fetch-Site, when the browser sends it, must be same-origin or none
//   (a page of another port on 127.0.0.1 is same-site, not same-origin), and
//   the X-Tarvelo-Token header must carry the bridge token or a page key
//   (tray/bridge_keys.h) -- except on the two routes that check a secret of
//   their own: a second start's challenge (GET HELLO_PATH) and the page's
//   one-time code (POST PAGE_KEY_PATH);
// - a POST must carry a JSON content type, whether its route reads the body
//   or not: no HTML form can send one, so no form of another site can run a
//   route.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvelo::bridge_rules {

using Headers = std::vector<std::pair<std::string, std::string>>;

inline constexpr const char* HELLO_PATH = "/api/bridge/hello";
inline constexpr const char* PAGE_KEY_PATH = "/api/bridge/page-key";

struct Verdict {
  int status = 0;          // 0: the request goes on to its route
  std::string error;       // the message of the error object otherwise
  bool missing_token = false;
  bool ok() const { return status == 0; }
};

// `path` is the request's path as routed (decoded, without the query).
Verdict check(const std::string& method, const std::string& path, const Headers& headers, int port,
              const std::string& token);

// Whether two header names are the same, in any case of their ASCII letters.
bool same_name(std::string_view a, std::string_view b);
// Every value of the header `name` (any case), in order.
std::vector<std::string> header_values(const Headers& headers, const std::string& name);

// True when the request's X-Tarvelo-Token header holds `token` or a page key
// made under it for `port`. Cookies count for nothing: a browser sends the
// cookies of 127.0.0.1 to every port of it.
bool presents_token(const Headers& headers, int port, const std::string& token);

// application/json, or any application/...+json, parameters allowed.
bool is_json_content_type(const std::string& content_type);

}  // namespace tarvelo::bridge_rules
