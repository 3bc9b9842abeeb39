// The program's shell: log, the tray, the bridge server and restart.
#pragma once

#include <memory>
#include <string>

#include "platform/platform.h"

namespace httplib {
class Server;
}

namespace tarvelo::api {
class BridgeAPI;
}

namespace tarvelo::tray_app {

inline constexpr const char* VERSION = "2.2.2";
inline constexpr int PORT = 17890;
inline constexpr const char* BIND_ADDRESS = "127.0.0.1";
// Request bodies beyond this are refused with 413.
inline constexpr std::size_t MAX_BODY_BYTES = 8u * 1024u * 1024u;

// The port in use: TARVELO_PORT when set (tests only), else PORT.
int port();
// "http://127.0.0.1:<port>/"
std::string page_url();

// "[Tarvelo] " + msg, one line on standard output, flushed.
void log(const std::string& msg);

// The icon file when it exists and can be read, else a transparent 64x64.
platform::TrayIcon make_icon();

// The route table bound to `api`; does not listen yet.
std::unique_ptr<httplib::Server> create_app(api::BridgeAPI& api);

// Waits 0.5 s, starts a new instance, ends this process with status 0.
// Returns (raising) only when starting the new instance fails.
void _restart();

// The update check thread's body.
void _check_update_bg();

// Start-up; returns when the tray loop ends.
int main(int argc, char** argv);

}  // namespace tarvelo::tray_app
