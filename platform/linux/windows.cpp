// Windows by title and the display scale, on X11.
//
// find_windows walks the whole window tree from the root (a reparenting window
// manager puts the client windows below its frames) and reads each window's
// _NET_WM_NAME (UTF-8), else its WM_NAME. Windows come and go during the walk:
// every request runs under an error trap, and a window that vanished is
// skipped with its subtree.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xresource.h>
#include <X11/Xutil.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/common/desktop_rules.h"
#include "platform/linux/x11_common.h"
#include "platform/platform.h"

namespace tarvelo::platform {

namespace {

constexpr int MAX_DEPTH = 8;

std::mutex walk_hook_mu;
std::function<void(std::uint64_t)> walk_hook;

// A text property of a window; nothing when it is missing or the window went.
std::optional<std::string> text_property(Display* d, Window w, Atom prop, Atom type,
                                         long max_longs = 4096) {
  x11::ErrorTrap trap(d);
  Atom actual = None;
  int format = 0;
  unsigned long n = 0, rest = 0;
  unsigned char* data = nullptr;
  const int rc = XGetWindowProperty(d, w, prop, 0, max_longs, False, type, &actual, &format, &n, &rest, &data);
  std::optional<std::string> out;
  if (rc == Success && !trap.sync_failed() && data != nullptr && actual != None && format == 8) {
    out = std::string(reinterpret_cast<const char*>(data), n);
  }
  if (data != nullptr) XFree(data);
  return out;
}

std::string window_title(Display* d, Window w) {
  if (auto t = text_property(d, w, x11::atom(d, "_NET_WM_NAME"), x11::atom(d, "UTF8_STRING"))) {
    if (!t->empty()) return *t;
  }
  // WM_NAME: STRING, UTF8_STRING or COMPOUND_TEXT (older toolkits with
  // non-Latin titles), converted to UTF-8.
  x11::ErrorTrap trap(d);
  XTextProperty tp{};
  std::string out;
  if (XGetWMName(d, w, &tp) && !trap.sync_failed() && tp.value != nullptr && tp.nitems > 0) {
    if (tp.encoding == XA_STRING || tp.encoding == x11::atom(d, "UTF8_STRING")) {
      const std::string raw(reinterpret_cast<const char*>(tp.value), tp.nitems);
      out = tp.encoding == XA_STRING ? x11::latin1_to_utf8(raw) : raw;
    } else {
      char** list = nullptr;
      int count = 0;
      if (Xutf8TextPropertyToTextList(d, &tp, &list, &count) >= Success && list != nullptr) {
        for (int i = 0; i < count; ++i) out += list[i];
        XFreeStringList(list);
      }
    }
  }
  if (tp.value != nullptr) XFree(tp.value);
  return out;
}

using WalkHook = std::function<void(std::uint64_t)>;

void walk(Display* d, Window w, int depth, const std::string& needle, std::vector<WindowInfo>* out,
          const WalkHook& hook) {
  if (depth > MAX_DEPTH) return;
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int n = 0;
  bool ok = false;
  {
    x11::ErrorTrap trap(d);
    ok = XQueryTree(d, w, &root, &parent, &children, &n) != 0 && !trap.sync_failed();
  }
  if (!ok) {
    if (children != nullptr) XFree(children);
    return;  // the window vanished meanwhile
  }
  std::vector<Window> kids(children, children + n);
  if (children != nullptr) XFree(children);
  for (Window c : kids) {
    if (hook) hook(static_cast<std::uint64_t>(c));
    const std::string title = window_title(d, c);
    if (!title.empty() && rules::title_matches(title, needle)) {
      out->push_back(WindowInfo{static_cast<std::uint64_t>(c), title});
    }
    walk(d, c, depth + 1, needle, out, hook);
  }
}

}  // namespace

void x11::set_window_walk_hook(std::function<void(std::uint64_t)> hook) {
  std::lock_guard<std::mutex> g(walk_hook_mu);
  walk_hook = std::move(hook);
}

// Titles match when they contain `title_part`, ASCII letters compared without
// regard to case.
std::vector<WindowInfo> find_windows(const std::string& title_part) {
  x11::SharedDisplay d;
  x11::check_connection(d);
  WalkHook hook;
  {
    std::lock_guard<std::mutex> g(walk_hook_mu);
    hook = walk_hook;
  }
  std::vector<WindowInfo> out;
  walk(d, d.root(), 0, title_part, &out, hook);
  x11::check_connection(d);
  return out;
}

namespace {

// The window named by a WINDOW property of `w` (_NET_ACTIVE_WINDOW), or None.
Window window_property(Display* d, Window w, Atom prop) {
  x11::ErrorTrap trap(d);
  Atom actual = None;
  int format = 0;
  unsigned long n = 0, rest = 0;
  unsigned char* data = nullptr;
  Window out = None;
  if (XGetWindowProperty(d, w, prop, 0, 1, False, XA_WINDOW, &actual, &format, &n, &rest, &data) == Success &&
      !trap.sync_failed() && data != nullptr && actual == XA_WINDOW && format == 32 && n == 1)
    out = static_cast<Window>(*reinterpret_cast<unsigned long*>(data));
  if (data != nullptr) XFree(data);
  return out;
}

bool has_wm_state(Display* d, Window w) {
  x11::ErrorTrap trap(d);
  Atom actual = None;
  int format = 0;
  unsigned long n = 0, rest = 0;
  unsigned char* data = nullptr;
  const Atom wm_state = x11::atom(d, "WM_STATE");
  const bool ok = XGetWindowProperty(d, w, wm_state, 0, 0, False, AnyPropertyType, &actual, &format, &n, &rest,
                                     &data) == Success &&
                  !trap.sync_failed() && actual != None;
  if (data != nullptr) XFree(data);
  return ok;
}

// The first window at or below `w` that carries WM_STATE (a frame's client).
Window client_below(Display* d, Window w, int depth) {
  if (has_wm_state(d, w)) return w;
  if (depth > MAX_DEPTH) return None;
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int n = 0;
  bool ok = false;
  {
    x11::ErrorTrap trap(d);
    ok = XQueryTree(d, w, &root, &parent, &children, &n) != 0 && !trap.sync_failed();
  }
  std::vector<Window> kids;
  if (ok && children != nullptr) kids.assign(children, children + n);
  if (children != nullptr) XFree(children);
  for (auto it = kids.rbegin(); it != kids.rend(); ++it)  // topmost first
    if (Window c = client_below(d, *it, depth + 1); c != None) return c;
  return None;
}

// The top-level client window of `w`: the nearest window at or above it that
// carries WM_STATE; else, below the child of the root that holds `w`, the
// first one that does (the window manager's frame held the focus); else that
// child of the root itself.
Window top_level_client(Display* d, Window w) {
  const Window root_window = DefaultRootWindow(d);
  Window cur = w, below_root = None;
  for (int depth = 0; cur != None && cur != root_window && depth < 64; ++depth) {
    if (has_wm_state(d, cur)) return cur;
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int n = 0;
    bool ok = false;
    {
      x11::ErrorTrap trap(d);
      ok = XQueryTree(d, cur, &root, &parent, &children, &n) != 0 && !trap.sync_failed();
    }
    if (children != nullptr) XFree(children);
    if (!ok) return None;  // vanished meanwhile
    if (parent == root_window) below_root = cur;
    cur = parent;
  }
  if (below_root == None) return None;
  Window c = client_below(d, below_root, 0);
  return c != None ? c : below_root;
}

std::string class_of(Display* d, Window w) {
  x11::ErrorTrap trap(d);
  XClassHint hint{};
  std::string out;
  if (XGetClassHint(d, w, &hint) != 0 && !trap.sync_failed()) {
    if (hint.res_class != nullptr && *hint.res_class) out = hint.res_class;
    else if (hint.res_name != nullptr) out = hint.res_name;
  }
  if (hint.res_class != nullptr) XFree(hint.res_class);
  if (hint.res_name != nullptr) XFree(hint.res_name);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

// _NET_ACTIVE_WINDOW when the window manager keeps it, else the input focus.
std::optional<FocusedWindow> focused_window() {
  x11::SharedDisplay d;
  x11::check_connection(d);
  Window w = window_property(d, d.root(), x11::atom(d, "_NET_ACTIVE_WINDOW"));
  if (w == None) {
    x11::ErrorTrap trap(d);
    Window focus = None;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    if (trap.sync_failed()) return std::nullopt;
    w = focus;
  }
  if (w == None || w == PointerRoot || w == d.root()) return std::nullopt;
  const Window client = top_level_client(d, w);
  if (client == None) return std::nullopt;

  FocusedWindow out;
  {
    x11::ErrorTrap trap(d);
    XWindowAttributes attrs{};
    const bool got = XGetWindowAttributes(d, client, &attrs) != 0 && !trap.sync_failed();
    if (!got || attrs.map_state != IsViewable) return std::nullopt;
    int rx = 0, ry = 0;
    Window child = None;
    if (!XTranslateCoordinates(d, client, d.root(), 0, 0, &rx, &ry, &child) || trap.sync_failed())
      return std::nullopt;
    out.x = rx;
    out.y = ry;
    out.width = attrs.width;
    out.height = attrs.height;
  }
  out.id = static_cast<std::uint64_t>(client);
  out.title = window_title(d, client);
  out.app = class_of(d, client);
  x11::check_connection(d);
  return out;
}

namespace {

// Whether the window manager offers _NET_ACTIVE_WINDOW: it names a live
// window in _NET_SUPPORTING_WM_CHECK and lists the atom in _NET_SUPPORTED.
bool wm_activates(Display* d, Window root) {
  const Window check = window_property(d, root, x11::atom(d, "_NET_SUPPORTING_WM_CHECK"));
  if (check == None) return false;
  {
    x11::ErrorTrap trap(d);
    XWindowAttributes attrs{};
    if (XGetWindowAttributes(d, check, &attrs) == 0 || trap.sync_failed()) return false;  // a stale check window
  }
  x11::ErrorTrap trap(d);
  Atom actual = None;
  int format = 0;
  unsigned long n = 0, rest = 0;
  unsigned char* data = nullptr;
  bool found = false;
  const Atom wanted = x11::atom(d, "_NET_ACTIVE_WINDOW");
  if (XGetWindowProperty(d, root, x11::atom(d, "_NET_SUPPORTED"), 0, 4096, False, XA_ATOM, &actual, &format, &n,
                         &rest, &data) == Success &&
      !trap.sync_failed() && data != nullptr && actual == XA_ATOM && format == 32) {
    const auto* atoms = reinterpret_cast<const unsigned long*>(data);
    for (unsigned long i = 0; i < n && !found; ++i) found = atoms[i] == wanted;
  }
  if (data != nullptr) XFree(data);
  return found;
}

}  // namespace

// With a window manager: the request a pager or a task bar sends
// (_NET_ACTIVE_WINDOW, source 2, the current server time unknown to us so
// CurrentTime), which also raises and de-iconifies it; the manager decides.
// Without one: map it if need be, raise it and give it the input focus.
bool activate_window(std::uint64_t id) {
  x11::SharedDisplay d;
  x11::check_connection(d);
  const Window w = static_cast<Window>(id);
  {
    x11::ErrorTrap trap(d);
    XWindowAttributes attrs{};
    if (w == None || XGetWindowAttributes(d, w, &attrs) == 0 || trap.sync_failed()) return false;
  }
  if (wm_activates(d, d.root())) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.serial = 0;
    e.xclient.send_event = True;
    e.xclient.display = d;
    e.xclient.window = w;
    e.xclient.message_type = x11::atom(d, "_NET_ACTIVE_WINDOW");
    e.xclient.format = 32;
    e.xclient.data.l[0] = 2;  // from a pager: the user asked for it
    e.xclient.data.l[1] = CurrentTime;
    e.xclient.data.l[2] = 0;
    x11::ErrorTrap trap(d);
    XSendEvent(d, d.root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    if (trap.sync_failed()) return false;
  } else {
    x11::ErrorTrap trap(d);
    XMapRaised(d, w);
    XSetInputFocus(d, w, RevertToParent, CurrentTime);
    if (trap.sync_failed()) return false;
  }
  x11::check_connection(d);
  return true;
}

// Xft.dpi of the resource database (read fresh from the root window, so a
// change made with xrdb counts) divided by 96; 1.0 when it is unset or odd.
double display_scale() {
  try {
    x11::SharedDisplay d;
    auto db_text = text_property(d, d.root(), XA_RESOURCE_MANAGER, XA_STRING, 1L << 22);
    if (!db_text) return 1.0;
    static std::once_flag once;
    std::call_once(once, [] { XrmInitialize(); });
    XrmDatabase db = XrmGetStringDatabase(db_text->c_str());
    if (db == nullptr) return 1.0;
    char* type = nullptr;
    XrmValue value{};
    double scale = 1.0;
    if (XrmGetResource(db, "Xft.dpi", "Xft.Dpi", &type, &value) && value.addr != nullptr) {
      const double dpi = std::strtod(value.addr, nullptr);
      if (dpi > 0 && dpi < 10000) scale = dpi / 96.0;
    }
    XrmDestroyDatabase(db);
    return scale;
  } catch (const Error&) {
    return 1.0;
  }
}

}  // namespace tarvelo::platform
