#include "platform/linux/x11_common.h"

#include <X11/Xatom.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "lib/utf8.h"

namespace tarvelo::platform::x11 {

namespace {

std::once_flag g_init_once;

// Connections whose server link broke. Never destroyed: the clipboard's owner
// thread asks about its connection until the very end of the process, after
// static objects have been torn down.
struct LostConnections {
  std::mutex mu;
  std::set<Display*> displays;
};
LostConnections& lost() {
  static auto* l = new LostConnections();
  return *l;
}
std::atomic<unsigned long> g_untrapped{0};
std::atomic<unsigned long> g_trapped{0};
thread_local ErrorTrap* t_trap = nullptr;

void mark_lost(Display* d) {
  std::lock_guard<std::mutex> lk(lost().mu);
  lost().displays.insert(d);
}

// Called by Xlib when the connection breaks. Xlib does not let this handler
// return normally; the exit handler below (per connection) is what keeps the
// process alive. Here we only note the loss.
int on_io_error(Display* d) {
  mark_lost(d);
  std::fprintf(stderr, "[x11] connection to the X server lost\n");
  return 0;
}

// Replaces Xlib's default "exit the program" after a broken connection: the
// Display is marked as lost and every later request on it fails quietly.
void on_io_error_exit(Display* d, void*) { mark_lost(d); }

std::recursive_mutex g_shared_mu;
Display* g_shared = nullptr;

}  // namespace

std::string describe_error(Display* d, const XErrorEvent& e) {
  char text[256] = {0};
  XGetErrorText(d, e.error_code, text, sizeof text);
  return std::string(text) + " in request " + std::to_string(static_cast<int>(e.request_code)) +
         "." + std::to_string(static_cast<int>(e.minor_code)) + " (resource 0x" +
         [&] {
           char b[32];
           std::snprintf(b, sizeof b, "%lx", e.resourceid);
           return std::string(b);
         }() +
         ")";
}

int on_x_error(Display* d, XErrorEvent* e) {
  for (ErrorTrap* t = t_trap; t != nullptr; t = t->outer_) {
    if (t->dpy_ == d) {
      ++g_trapped;
      if (t->error_code_ == 0) {
        t->error_code_ = e->error_code;
        t->message_ = describe_error(d, *e);
      }
      return 0;
    }
  }
  ++g_untrapped;
  std::fprintf(stderr, "[x11] ignored X error: %s\n", describe_error(d, *e).c_str());
  return 0;
}

void init() {
  std::call_once(g_init_once, [] {
    XInitThreads();
    XSetErrorHandler(on_x_error);
    XSetIOErrorHandler(on_io_error);
  });
}

Display* open_display() {
  init();
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') throw Error("no X display: DISPLAY is not set");
  Display* d = XOpenDisplay(name);
  if (d == nullptr) throw Error(std::string("cannot open X display ") + name);
  XSetIOErrorExitHandler(d, on_io_error_exit, nullptr);
  return d;
}

void close_display(Display* d) {
  if (d == nullptr) return;
  if (connection_lost(d)) return;  // Xlib's state is unusable; leave it be
  XCloseDisplay(d);
}

bool connection_lost(Display* d) {
  std::lock_guard<std::mutex> lk(lost().mu);
  return lost().displays.count(d) != 0;
}

void check_connection(Display* d) {
  if (d == nullptr || connection_lost(d)) throw Error("the connection to the X server was lost");
}

SharedDisplay::SharedDisplay() : lock_(g_shared_mu) {
  if (g_shared != nullptr && connection_lost(g_shared)) g_shared = nullptr;  // never reused
  if (g_shared == nullptr) g_shared = open_display();
  dpy_ = g_shared;
}

SharedDisplay::~SharedDisplay() = default;

Window SharedDisplay::root() const { return DefaultRootWindow(dpy_); }
int SharedDisplay::screen() const { return DefaultScreen(dpy_); }

ErrorTrap::ErrorTrap(Display* d) : dpy_(d), outer_(t_trap) {
  init();
  if (!connection_lost(d)) XSync(d, False);  // earlier requests' errors are not ours
  t_trap = this;
}

ErrorTrap::~ErrorTrap() {
  if (!connection_lost(dpy_)) XSync(dpy_, False);
  t_trap = outer_;
}

bool ErrorTrap::sync_failed() {
  if (!connection_lost(dpy_)) XSync(dpy_, False);
  return failed();
}

void ErrorTrap::clear() {
  error_code_ = 0;
  message_.clear();
}

unsigned long untrapped_errors() { return g_untrapped.load(); }
unsigned long trapped_errors() { return g_trapped.load(); }

Atom atom(Display* d, const char* name) { return XInternAtom(d, name, False); }

Point query_pointer(Display* d) {
  check_connection(d);
  Window root_ret = 0, child_ret = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned int mask = 0;
  if (!XQueryPointer(d, DefaultRootWindow(d), &root_ret, &child_ret, &rx, &ry, &wx, &wy, &mask)) {
    // The pointer is on another screen of this display; its root coordinates
    // are still reported.
  }
  check_connection(d);
  return Point{rx, ry};
}

struct ClipboardOwnerWatch::Impl {
  Display* dpy = nullptr;
  int event_base = 0;
};

ClipboardOwnerWatch::ClipboardOwnerWatch() : impl_(std::make_unique<Impl>()) {
  Display* d = open_display();
  int error_base = 0;
  if (!XFixesQueryExtension(d, &impl_->event_base, &error_base)) {
    close_display(d);
    throw Error("the X server has no XFixes extension");
  }
  impl_->dpy = d;
  XFixesSelectSelectionInput(d, DefaultRootWindow(d), atom(d, "CLIPBOARD"),
                             XFixesSetSelectionOwnerNotifyMask |
                                 XFixesSelectionWindowDestroyNotifyMask |
                                 XFixesSelectionClientCloseNotifyMask);
  XSync(d, False);
}

ClipboardOwnerWatch::~ClipboardOwnerWatch() { close_display(impl_->dpy); }

bool ClipboardOwnerWatch::wait(double timeout_seconds) {
  using clk = std::chrono::steady_clock;
  Display* d = impl_->dpy;
  const auto deadline =
      clk::now() + std::chrono::duration_cast<clk::duration>(
                       std::chrono::duration<double>(timeout_seconds < 0 ? 0 : timeout_seconds));
  for (;;) {
    check_connection(d);
    while (XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type == impl_->event_base + XFixesSelectionNotify) return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clk::now());
    if (left.count() <= 0) return false;
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left.count()));
  }
}

std::string latin1_to_utf8(const std::string& s) {
  std::string out;
  for (unsigned char c : s) utf8::append(out, c);  // Latin-1 bytes are the code points
  return out;
}

}  // namespace tarvelo::platform::x11
