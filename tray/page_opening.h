// Opening the page in the user's browser: through the launcher, whose
// address carries a fresh one-time code; saying in the log and in a balloon
// of the tray icon when no browser takes it; never while another program
// holds this run's port. And where this run's bridge stands, which decides
// that last part and whether a run without a tray icon goes on.
#pragma once

#include <functional>
#include <string>

namespace tarvelo::tray_app {

// Where the bridge of a run stands. Each start-up is a run of its own (tests
// run main() many times in one process).
enum class Bridge { starting, serving, failed };
// A new run, whose bridge is starting; its number.
int begin_run();
int current_run();
// Sets the state of run `run` (nothing when a later run has begun).
void set_bridge(Bridge state, int run);
Bridge bridge_state();
// Blocks until the bridge of the current run has failed.
void wait_until_the_bridge_fails();

// Whether this run shows a tray icon, and so balloons (until told, it does).
void set_tray_wanted(bool wanted);

// The Chinese message for a port that another program holds.
std::string port_taken_text(int port);

// The page's address on this run's port with a fresh one-time code. Raises
// when the token can be neither read nor made.
std::string page_link();

// Shows a balloon from the tray icon once it is shown (the icon appears only
// after start-up has run); gives up after a while when none appears.
void notify_once_the_tray_shows(const std::string& title, const std::string& message);

// Opens the page through its launcher file: neither the code nor the token
// shows on a command line. `settled`, when given, is called once it is known
// what the browser made of it (at once when it could not be started). With
// `view`, at that view of the page ("autosend").
void open_page(std::function<void()> settled = {}, const std::string& view = "");
// open_page, then waits (a little longer than the browser is watched) until
// that is known, so that a run that ends right after still logs a failure.
void open_page_and_wait();

}  // namespace tarvelo::tray_app
