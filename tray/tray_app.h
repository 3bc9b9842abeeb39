// The program's shell: log, the tray, the bridge server and restart.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "lib/json_text.h"

#include "platform/platform.h"

namespace httplib {
class Server;
}

namespace tarvelo::api {
class BridgeAPI;
}

namespace tarvelo::tray_app {

// The program's version, from CMake's project(VERSION).
inline constexpr const char* VERSION = TARVELO_VERSION;
inline constexpr int PORT = 17890;
inline constexpr const char* BIND_ADDRESS = "127.0.0.1";
// Request bodies beyond this are refused with 413.
inline constexpr std::size_t MAX_BODY_BYTES = 8u * 1024u * 1024u;
// A kept-alive connection serves this many requests before it is closed: the
// page's few connections are reused for good (opening one costs more than
// answering most routes).
inline constexpr std::size_t KEEP_ALIVE_MAX_REQUESTS = 100000;
// An idle kept-alive connection is closed after this many seconds. It holds a
// thread and one of the server's connection places while it waits; browsers
// open at most six connections to the page's origin and reconnect at once
// when one was closed, so a short wait costs them nothing.
inline constexpr int KEEP_ALIVE_IDLE_SECONDS = 5;

// The port in use: TARVELO_PORT when set (tests only), else PORT.
int port();
// "http://127.0.0.1:<port>/"
std::string page_url();

// "[Tarvelo] " + msg, one line on standard output, flushed.
void log(const std::string& msg);

// The icon file when it exists and can be read, else a transparent 64x64.
platform::TrayIcon make_icon();

// ---- The bridge's request rules, in one place for every route.

// A request refused before any operation runs, or by an operation for what
// the client sent: 415 (not JSON), 400 (does not parse, is not an object,
// lacks a field, a value of the wrong kind), with a Chinese message. The
// answer is the status and the message; nothing is logged as a failure.
class RequestError : public std::runtime_error {
 public:
  RequestError(int status, const std::string& msg) : std::runtime_error(msg), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

// application/json, or any application/...+json, parameters allowed.
bool is_json_content_type(const std::string& content_type);
// The request body as JSON; RequestError 415 or 400.
json read_json_body(const std::string& content_type, const std::string& body);

struct Field {
  std::string name;
  std::optional<json> default_value;  // none: required
};
// The named fields of a JSON body, each as sent (whatever its JSON type) or
// its default. Raises RequestError 400 for a body that is not an object or a
// required field that is absent.
json body_fields(const json& body, const std::vector<Field>& fields);
// The `count` query parameter: a whole decimal number, else 200.
std::int64_t parse_count(const std::optional<std::string>& text);
// The name of a setting that save-setting stores: a key that is not text
// raises RequestError 400.
std::string setting_key(const json& key);

// The route table bound to `api`; does not listen yet.
std::unique_ptr<httplib::Server> create_app(api::BridgeAPI& api);

// Waits 0.5 s, starts a new instance, ends this process with status 0.
// Returns (raising) only when starting the new instance fails. The new
// instance finds RESTART_VARIABLE set, and so waits for this one's port
// instead of taking it for a second start.
void _restart();
inline constexpr const char* RESTART_VARIABLE = "TARVELO_RESTARTED";

// Who answers on 127.0.0.1:`port` before the bridge starts: nobody, a
// Tarvelo of this user (it proves that it holds the user's bridge token for a
// fresh challenge: GET /api/bridge/hello?challenge=<challenge> answers
// {"proof": …}, see tray/bridge_keys.h), or another program (anything else,
// another user's Tarvelo included). The token itself is never sent.
enum class PortHolder { none, tarvelo, other };
PortHolder probe_port(int port);

// The update check thread's body.
void _check_update_bg();

// Serves `app` on 127.0.0.1:port() until the process ends; on failure logs
// the two failure lines and returns.
void serve(httplib::Server& app);

// Start-up; returns when the tray loop ends.
// What the tray shows of the send loop, told its every status (as the page
// sees it): the menu follows the run (pause, go on; "批准并发送…" while an
// opener waits, which opens the page at 自动投递), and so does the tooltip;
// each opener that waits gets one balloon.
inline constexpr const char* APPROVE_ITEM = "批准并发送…";
inline constexpr const char* APPROVAL_TOOLTIP = "Tarvelo · 有一条开场白等你确认";
std::function<void(const json&)> send_loop_tray_listener(api::BridgeAPI* api);

int main(int argc, char** argv);

}  // namespace tarvelo::tray_app
