// Shared plumbing of the X11 desktop layer: thread-safe Xlib start-up, the one
// input connection and its lock, error trapping that never ends the program,
// and a watcher for new CLIPBOARD owners.
//
// Rules for every X11 unit of this layer:
// - call x11::init() (or open_display(), which calls it) before any Xlib call;
// - use the shared connection only through SharedDisplay, which holds its lock;
// - wrap requests that may fail (a window that vanished) in an ErrorTrap and
//   check it after XSync: an X error is recorded, never fatal;
// - a lost server connection marks its Display as lost (see connection_lost);
//   every later call on it fails with platform::Error instead of exiting.
#pragma once

#include <X11/Xlib.h>

#include <memory>
#include <mutex>
#include <string>

#include "platform/linux/x11_watch.h"
#include "platform/platform.h"

namespace tarvelo::platform::x11 {

// XInitThreads() once per process and the error handlers installed. Cheap
// after the first call; safe from any thread.
void init();

// A new connection of its own to $DISPLAY, with the error handlers installed.
// Raises platform::Error when DISPLAY is unset or the server cannot be reached.
Display* open_display();
// Closes a connection from open_display(); a lost one is left alone.
void close_display(Display* d);

// True once the connection to the server broke. Xlib then refuses further
// requests on it; such a Display is never used again.
bool connection_lost(Display* d);
// Raises platform::Error when the connection is lost.
void check_connection(Display* d);

// A Latin-1 text (the X STRING type) as UTF-8.
std::string latin1_to_utf8(const std::string& s);

// The one connection for input and screen capture, locked while this object
// lives (recursive: nesting on one thread is fine). Opens the connection on
// first use and again after a lost one. Raises platform::Error without a
// display.
class SharedDisplay {
 public:
  SharedDisplay();
  ~SharedDisplay();
  SharedDisplay(const SharedDisplay&) = delete;
  SharedDisplay& operator=(const SharedDisplay&) = delete;

  Display* get() const { return dpy_; }
  operator Display*() const { return dpy_; }
  Window root() const;
  int screen() const;

 private:
  std::unique_lock<std::recursive_mutex> lock_;
  Display* dpy_ = nullptr;
};

// Records the X errors of requests made on `d` from this thread while it
// lives, instead of reporting them. Nesting is allowed (the innermost trap
// records). Requests are asynchronous: call sync() before asking.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* d);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;

  // XSync, then whether an error was recorded (or the connection broke).
  bool sync_failed();
  bool failed() const { return error_code_ != 0 || connection_lost(dpy_); }
  int error_code() const { return error_code_; }
  // The first recorded error as text ("BadWindow (invalid Window parameter)
  // in request 20"), or empty.
  const std::string& message() const { return message_; }
  // Forget what was recorded so far.
  void clear();

 private:
  friend int on_x_error(Display*, XErrorEvent*);
  Display* dpy_;
  ErrorTrap* outer_;
  int error_code_ = 0;
  std::string message_;
};

// An interned atom.
Atom atom(Display* d, const char* name);

// The current position of the pointer on `d`'s root window.
Point query_pointer(Display* d);

}  // namespace tarvelo::platform::x11
