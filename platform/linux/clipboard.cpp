// CLIPBOARD text on X11.
//
// Setting: an owner thread with a connection and an unmapped window of its own
// owns CLIPBOARD and answers every SelectionRequest (TARGETS, TIMESTAMP,
// UTF8_STRING, STRING, TEXT, text/plain;charset=utf-8), large texts through
// the INCR protocol. Requests made before our ownership began are refused, as
// ICCCM asks. Setting the empty text clears CLIPBOARD (owner None).
//
// Getting: XConvertSelection to a window of a reader connection, then the
// SelectionNotify and the property (INCR included). Nothing when no one owns
// CLIPBOARD, when the owner offers no text or refuses, or does not answer.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <list>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/utf8.h"
#include "platform/linux/x11_common.h"
#include "platform/platform.h"

namespace tarvelo::platform {

namespace {

using steady = std::chrono::steady_clock;

constexpr double ANSWER_TIMEOUT = 3.0;     // s, for the owner's answer and each INCR chunk
constexpr double TRANSFER_IDLE_LIMIT = 10.0;  // s, an INCR requestor that stopped reading

// UTF-8 to Latin-1 for the STRING target; characters beyond U+00FF (and
// invalid bytes, read as U+FFFD) become '?'.
std::string utf8_to_latin1(const std::string& s) {
  std::string out;
  for (char32_t cp : utf8::code_points(s)) out.push_back(cp <= 0xFF ? static_cast<char>(cp) : '?');
  return out;
}

// Waits until `d` has input or `deadline` passes; false on time-out.
bool wait_input(Display* d, steady::time_point deadline, int extra_fd = -1) {
  if (XPending(d) > 0) return true;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now());
  if (left.count() <= 0) return false;
  pollfd p[2] = {{ConnectionNumber(d), POLLIN, 0}, {extra_fd, POLLIN, 0}};
  ::poll(p, extra_fd >= 0 ? 2 : 1, static_cast<int>(left.count()));
  return true;
}

steady::time_point after(double seconds) {
  return steady::now() + std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(seconds));
}

// ------------------------------------------------------------ the owner

class Owner {
 public:
  static Owner& instance() {
    static Owner* o = new Owner();  // lives as long as the process; its thread too
    return *o;
  }

  void set(const std::string& text) {
    std::promise<void> done;
    auto fut = done.get_future();
    {
      std::lock_guard<std::mutex> lk(mu_);
      start_locked();
      commands_.push_back(Command{text, std::move(done)});
    }
    const char b = 1;
    [[maybe_unused]] auto n = ::write(wake_[1], &b, 1);
    if (fut.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      throw Error("the clipboard owner did not answer");
    }
    fut.get();
  }

 private:
  struct Command {
    std::string text;
    std::promise<void> done;
  };
  struct Transfer {
    Window requestor;
    Atom property;
    Atom type;
    std::string data;
    std::size_t offset = 0;
    steady::time_point last;
  };

  // Starts the owner thread. Its connection is opened and used on that thread
  // alone, from the first Xlib call to the last: nothing of it crosses
  // threads, so Xlib's own display lock is only ever taken by its thread.
  void start_locked() {
    if (started_) return;
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) throw Error("cannot create the clipboard wake pipe");
    std::promise<void> ready;
    auto opened = ready.get_future();
    std::thread([this, ready = std::move(ready)]() mutable {
      try {
        open_connection();
      } catch (...) {
        ready.set_exception(std::current_exception());
        return;
      }
      ready.set_value();
      run();
    }).detach();
    try {
      opened.get();
    } catch (...) {
      ::close(wake_[0]);
      ::close(wake_[1]);
      wake_[0] = wake_[1] = -1;
      throw;
    }
    started_ = true;
  }

  void open_connection() {
    dpy_ = x11::open_display();
    win_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), -10, -10, 1, 1, 0, 0, 0);
    XSelectInput(dpy_, win_, PropertyChangeMask);
    a_clipboard_ = x11::atom(dpy_, "CLIPBOARD");
    a_targets_ = x11::atom(dpy_, "TARGETS");
    a_timestamp_ = x11::atom(dpy_, "TIMESTAMP");
    a_utf8_ = x11::atom(dpy_, "UTF8_STRING");
    a_text_ = x11::atom(dpy_, "TEXT");
    a_plain_utf8_ = x11::atom(dpy_, "text/plain;charset=utf-8");
    a_incr_ = x11::atom(dpy_, "INCR");
    a_stamp_prop_ = x11::atom(dpy_, "_TARVELO_CLIPBOARD_TIME");
    long max_req = XExtendedMaxRequestSize(dpy_);
    if (max_req == 0) max_req = XMaxRequestSize(dpy_);
    chunk_ = std::min<std::size_t>(static_cast<std::size_t>(max_req) * 4 - 256, 256 * 1024);
    XSync(dpy_, False);
  }

  // The server's current time, from a zero-length property append.
  Time server_time() {
    XChangeProperty(dpy_, win_, a_stamp_prop_, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XFlush(dpy_);
    const auto deadline = after(ANSWER_TIMEOUT);
    for (;;) {
      XEvent ev;
      if (XCheckTypedWindowEvent(dpy_, win_, PropertyNotify, &ev) && ev.xproperty.atom == a_stamp_prop_) {
        return ev.xproperty.time;
      }
      x11::check_connection(dpy_);
      if (!wait_input(dpy_, deadline)) return CurrentTime;
    }
  }

  void apply(const std::string& text) {
    x11::check_connection(dpy_);
    const Time t = server_time();
    if (text.empty()) {
      XSetSelectionOwner(dpy_, a_clipboard_, None, t);
      owned_ = false;
      data_.clear();
    } else {
      XSetSelectionOwner(dpy_, a_clipboard_, win_, t);
      if (XGetSelectionOwner(dpy_, a_clipboard_) != win_) {
        owned_ = false;
        throw Error("could not take ownership of the clipboard");
      }
      owned_ = true;
      own_time_ = t;
      data_ = text;
    }
    XSync(dpy_, False);
    x11::check_connection(dpy_);
  }

  void run() {
    for (;;) {
      std::deque<Command> cmds;
      {
        std::lock_guard<std::mutex> lk(mu_);
        cmds.swap(commands_);
      }
      for (auto& c : cmds) {
        try {
          apply(c.text);
          c.done.set_value();
        } catch (...) {
          c.done.set_exception(std::current_exception());
        }
      }
      if (x11::connection_lost(dpy_)) {
        // Keep answering commands with an error; nothing else can be done.
        char buf[64];
        pollfd p{wake_[0], POLLIN, 0};
        ::poll(&p, 1, 1000);
        while (::read(wake_[0], buf, sizeof buf) > 0) {
        }
        continue;
      }
      while (XPending(dpy_) > 0) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        handle(ev);
      }
      drop_idle_transfers();
      pollfd p[2] = {{ConnectionNumber(dpy_), POLLIN, 0}, {wake_[0], POLLIN, 0}};
      ::poll(p, 2, 1000);
      char buf[64];
      while (::read(wake_[0], buf, sizeof buf) > 0) {
      }
    }
  }

  void handle(const XEvent& ev) {
    x11::ErrorTrap trap(dpy_);  // requestors may vanish at any time
    if (ev.type == SelectionRequest) {
      answer(ev.xselectionrequest);
    } else if (ev.type == SelectionClear) {
      if (ev.xselectionclear.selection == a_clipboard_) {
        owned_ = false;
        data_.clear();
      }
    } else if (ev.type == PropertyNotify && ev.xproperty.state == PropertyDelete) {
      continue_transfer(ev.xproperty.window, ev.xproperty.atom);
    }
    trap.sync_failed();
  }

  void answer(const XSelectionRequestEvent& r) {
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.display = dpy_;
    reply.xselection.requestor = r.requestor;
    reply.xselection.selection = r.selection;
    reply.xselection.target = r.target;
    reply.xselection.property = None;
    reply.xselection.time = r.time;

    const Atom prop = r.property == None ? r.target : r.property;  // obsolete clients
    const bool valid = owned_ && r.selection == a_clipboard_ && r.owner == win_ &&
                       (r.time == CurrentTime || r.time >= own_time_);
    if (valid) {
      if (r.target == a_targets_) {
        const Atom targets[] = {a_targets_, a_timestamp_, a_utf8_, XA_STRING, a_text_, a_plain_utf8_};
        XChangeProperty(dpy_, r.requestor, prop, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(targets), 6);
        reply.xselection.property = prop;
      } else if (r.target == a_timestamp_) {
        const long t = static_cast<long>(own_time_);
        XChangeProperty(dpy_, r.requestor, prop, XA_INTEGER, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&t), 1);
        reply.xselection.property = prop;
      } else if (r.target == a_utf8_ || r.target == a_text_ || r.target == a_plain_utf8_ ||
                 r.target == XA_STRING) {
        const Atom type = r.target == XA_STRING ? XA_STRING : r.target == a_plain_utf8_ ? a_plain_utf8_ : a_utf8_;
        std::string bytes = r.target == XA_STRING ? utf8_to_latin1(data_) : data_;
        if (bytes.size() > chunk_) {
          XSelectInput(dpy_, r.requestor, PropertyChangeMask);
          const long size = static_cast<long>(bytes.size());
          XChangeProperty(dpy_, r.requestor, prop, a_incr_, 32, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(&size), 1);
          transfers_.push_back(Transfer{r.requestor, prop, type, std::move(bytes), 0, steady::now()});
        } else {
          XChangeProperty(dpy_, r.requestor, prop, type, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
        }
        reply.xselection.property = prop;
      }
    }
    XSendEvent(dpy_, r.requestor, False, NoEventMask, &reply);
    XFlush(dpy_);
  }

  void continue_transfer(Window w, Atom prop) {
    for (auto it = transfers_.begin(); it != transfers_.end(); ++it) {
      if (it->requestor != w || it->property != prop) continue;
      const std::size_t n = std::min(chunk_, it->data.size() - it->offset);
      XChangeProperty(dpy_, w, prop, it->type, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(it->data.data() + it->offset),
                      static_cast<int>(n));
      it->offset += n;
      it->last = steady::now();
      if (n == 0) {  // the zero-length property ends the transfer
        XSelectInput(dpy_, w, NoEventMask);
        transfers_.erase(it);
      }
      XFlush(dpy_);
      return;
    }
  }

  void drop_idle_transfers() {
    const auto now = steady::now();
    for (auto it = transfers_.begin(); it != transfers_.end();) {
      if (now - it->last > std::chrono::duration<double>(TRANSFER_IDLE_LIMIT)) {
        x11::ErrorTrap trap(dpy_);
        XSelectInput(dpy_, it->requestor, NoEventMask);
        trap.sync_failed();
        it = transfers_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::mutex mu_;
  bool started_ = false;
  std::deque<Command> commands_;
  int wake_[2] = {-1, -1};

  // Owned by the thread.
  Display* dpy_ = nullptr;
  Window win_ = 0;
  Atom a_clipboard_ = 0, a_targets_ = 0, a_timestamp_ = 0, a_utf8_ = 0, a_text_ = 0,
       a_plain_utf8_ = 0, a_incr_ = 0, a_stamp_prop_ = 0;
  std::size_t chunk_ = 65536;
  bool owned_ = false;
  Time own_time_ = 0;
  std::string data_;
  std::list<Transfer> transfers_;
};

// ------------------------------------------------------------ the reader

class Reader {
 public:
  std::optional<std::string> get() {
    std::lock_guard<std::mutex> lk(mu_);
    if (dpy_ != nullptr && x11::connection_lost(dpy_)) dpy_ = nullptr;
    if (dpy_ == nullptr) {
      dpy_ = x11::open_display();
      win_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), -10, -10, 1, 1, 0, 0, 0);
      XSelectInput(dpy_, win_, PropertyChangeMask);
      prop_ = x11::atom(dpy_, "_TARVELO_CLIPBOARD_READ");
    }
    const Atom clip = x11::atom(dpy_, "CLIPBOARD");
    if (XGetSelectionOwner(dpy_, clip) == None) return std::nullopt;
    if (auto t = convert(clip, x11::atom(dpy_, "UTF8_STRING"))) return t->empty() ? std::nullopt : t;
    if (auto t = convert(clip, XA_STRING)) {
      if (t->empty()) return std::nullopt;
      return x11::latin1_to_utf8(*t);
    }
    return std::nullopt;
  }

 private:
  // Drops events left over from an earlier, abandoned read.
  void drain() {
    XSync(dpy_, False);
    XEvent ev;
    while (XCheckWindowEvent(dpy_, win_, PropertyChangeMask, &ev)) {
    }
    while (XCheckTypedWindowEvent(dpy_, win_, SelectionNotify, &ev)) {
    }
  }

  std::optional<std::string> convert(Atom selection, Atom target) {
    XDeleteProperty(dpy_, win_, prop_);
    drain();
    XConvertSelection(dpy_, selection, target, prop_, win_, CurrentTime);
    XFlush(dpy_);
    XEvent ev;
    auto deadline = after(ANSWER_TIMEOUT);
    for (;;) {
      x11::check_connection(dpy_);
      if (XCheckTypedWindowEvent(dpy_, win_, SelectionNotify, &ev)) break;
      if (!wait_input(dpy_, deadline)) return std::nullopt;  // the owner does not answer
    }
    if (ev.xselection.property == None) return std::nullopt;  // refused: no such form

    Atom type = None;
    std::string first;
    if (!read_property(&type, &first)) return std::nullopt;
    if (type != x11::atom(dpy_, "INCR")) return first;

    // INCR: the deletion above asked for the first chunk; each new value is a
    // chunk, and a zero-length one ends the text.
    std::string out;
    deadline = after(ANSWER_TIMEOUT);
    for (;;) {
      x11::check_connection(dpy_);
      if (XCheckWindowEvent(dpy_, win_, PropertyChangeMask, &ev)) {
        if (ev.xproperty.atom != prop_ || ev.xproperty.state != PropertyNewValue) continue;
        // A notice may name a value already read (the INCR announcement, or
        // a chunk read on an earlier notice): then the property is gone.
        std::string chunk;
        if (!read_property(&type, &chunk)) continue;
        if (chunk.empty()) return out;
        out += chunk;
        deadline = after(ANSWER_TIMEOUT);
        continue;
      }
      if (!wait_input(dpy_, deadline)) return std::nullopt;  // the transfer stalled
    }
  }

  // Reads and deletes our property; false when it is missing.
  bool read_property(Atom* type, std::string* out) {
    int format = 0;
    unsigned long n = 0, rest = 0;
    unsigned char* data = nullptr;
    x11::ErrorTrap trap(dpy_);
    const int rc = XGetWindowProperty(dpy_, win_, prop_, 0, LONG_MAX / 4, True, AnyPropertyType,
                                      type, &format, &n, &rest, &data);
    if (rc != Success || trap.sync_failed()) {
      if (data) XFree(data);
      return false;
    }
    out->clear();
    if (data != nullptr && *type != x11::atom(dpy_, "INCR")) {
      const std::size_t unit = format == 16 ? 2 : format == 32 ? sizeof(long) : 1;
      out->assign(reinterpret_cast<const char*>(data), n * unit);
    }
    if (data) XFree(data);
    return *type != None;
  }

  std::mutex mu_;
  Display* dpy_ = nullptr;
  Window win_ = 0;
  Atom prop_ = 0;
};

Reader& reader() {
  static Reader* r = new Reader();
  return *r;
}

}  // namespace

void clipboard_set(const std::string& utf8) { Owner::instance().set(utf8); }

std::optional<std::string> clipboard_get() { return reader().get(); }

}  // namespace tarvelo::platform
