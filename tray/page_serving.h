// Serving the page: its file read afresh at every request (an update may
// replace it while the program runs), gzipped once per change of the file
// for a browser that takes it, under the page's own Content-Security-Policy
// narrowed to the bridge's port and with frame-ancestors 'none'.
#pragma once

#include <string>

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace tarvelo::tray_app {

// The page itself, to every plain navigation: it holds nothing of the
// user's. What it shows depends on the page key that it got for its one-time
// code (tray/bridge_keys.h); without one it says where to open Tarvelo from.
// Neither the token nor a key is in any address or cookie.
void serve_page(const httplib::Request& req, httplib::Response& res);
// The page's own Content-Security-Policy (its meta element), with
// frame-ancestors 'none', which only a header can carry.
std::string page_policy(const std::string& page);
// Whether the client takes gzip: "gzip" in Accept-Encoding without q=0.
bool accepts_gzip(const std::string& accept_encoding);

}  // namespace tarvelo::tray_app
