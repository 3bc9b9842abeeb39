// The real X11 desktop layer and the human-like input on top of it, under
// Xvfb with fluxbox: pointer, buttons, wheel, keys and text as a real
// Chromium page receives them; the clipboard through xclip, a separate
// client; windows by title; the display scale; the corner fail-safe.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <X11/Xlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "core/click_reliability.h"
#include "core/humanize.h"
#include "lib/clock.h"
#include "lib/json_text.h"
#include "platform/linux/x11_watch.h"
#include "platform/platform.h"
#include "tests/support/desktop.h"
#include "tests/support/program.h"

namespace tarvelo {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using platform::Point;

constexpr int W = 1280, H = 800;

// One X desktop for the whole test program: the platform layer keeps one
// connection to the display of the process.
class DesktopEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    if (auto why = test::desktop_unavailable()) {
      unavailable = *why;
      return;
    }
    session = new test::DesktopSession();
    app_dir = new test::TempDir("tarvelo-x11-app-");
    platform::set_env("TARVELO_APP_DIR", app_dir->str());  // no trajectory library there
    platform::set_auto_pause(0);
    platform::set_fail_safe(true);
  }
  void TearDown() override {
    delete session;
    session = nullptr;
    delete app_dir;
    app_dir = nullptr;
  }
  static inline test::DesktopSession* session = nullptr;
  static inline test::TempDir* app_dir = nullptr;
  static inline std::string unavailable;
};
[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(new DesktopEnv);

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

int run(const std::vector<std::string>& argv, std::string* out = nullptr) {
  return test::run_in_session(*DesktopEnv::session, argv, out, 30);
}

extern "C" char** environ;

// A small X client of the tests, killed when this object goes.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv) {
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    if (::posix_spawnp(&pid_, a[0], nullptr, nullptr, a.data(), environ) != 0) pid_ = -1;
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

 private:
  pid_t pid_ = -1;
};

// Moves the pointer somewhere safe whatever the fail-safe says.
void park(int x = W / 2, int y = H / 2) {
  const bool fs = platform::fail_safe();
  platform::set_fail_safe(false);
  platform::move_to(x, y);
  platform::set_fail_safe(fs);
}

class X11 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!DesktopEnv::session) GTEST_SKIP() << "no X desktop here: " << DesktopEnv::unavailable;
    platform::set_auto_pause(0);
    platform::set_fail_safe(true);
    park();
  }
  void TearDown() override {
    if (DesktopEnv::session) park();
  }
};

// ------------------------------------------------------------ pointer

TEST_F(X11, PointerMovesReadBackExactly) {
  EXPECT_EQ(platform::screen_size(), (Point{W, H}));
  for (Point p : {Point{1, 1}, Point{640, 400}, Point{W - 2, 3}, Point{17, H - 2}, Point{1000, 777}}) {
    platform::move_to(p.x, p.y);
    EXPECT_EQ(platform::pointer_position(), p);
  }
  // Off-screen targets are held at the edge.
  platform::move_to(5000, 300);
  EXPECT_EQ(platform::pointer_position(), (Point{W - 1, 300}));
  platform::move_to(300, -50);
  EXPECT_EQ(platform::pointer_position(), (Point{300, 0}));
}

TEST_F(X11, MoveOverADurationGlidesToTheTarget) {
  platform::move_to(100, 100);
  std::vector<Point> seen;
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    while (!done) {
      seen.push_back(platform::pointer_position());
      sleep_ms(5);
    }
  });
  const auto t0 = std::chrono::steady_clock::now();
  platform::move_to(700, 400, 0.2);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  done = true;
  watcher.join();
  EXPECT_EQ(platform::pointer_position(), (Point{700, 400}));
  EXPECT_GE(took, 0.2);
  EXPECT_LT(took, 3.0);
  int between = 0;
  for (Point p : seen) between += p.x > 100 && p.x < 700;
  EXPECT_GE(between, 3) << "the pointer passed through points on the way";
}

TEST_F(X11, FailSafeInEachCorner) {
  for (Point c : {Point{0, 0}, Point{W - 1, 0}, Point{0, H - 1}, Point{W - 1, H - 1}}) {
    platform::move_to(c.x, c.y);  // the pointer was not in a corner before this move
    ASSERT_EQ(platform::pointer_position(), c);
    EXPECT_THROW(platform::move_to(500, 500), platform::FailSafe);
    EXPECT_THROW(platform::move_to(500, 500, 0.1), platform::FailSafe);
    EXPECT_THROW(platform::button_down(), platform::FailSafe);
    EXPECT_THROW(platform::button_up(platform::Button::right), platform::FailSafe);
    EXPECT_THROW(platform::wheel_notch(-1), platform::FailSafe);
    EXPECT_THROW(platform::key_press("a"), platform::FailSafe);
    EXPECT_THROW(platform::key_down("ctrl"), platform::FailSafe);
    EXPECT_THROW(platform::key_combo({"ctrl", "v"}), platform::FailSafe);
    EXPECT_THROW(platform::type_text("你好"), platform::FailSafe);
    EXPECT_THROW(humanize::human_click(500, 500), platform::FailSafe);
    EXPECT_EQ(platform::pointer_position(), c) << "nothing moved";
    // Off: the same actions work.
    platform::set_fail_safe(false);
    platform::move_to(c.x == 0 ? 1 : c.x - 1, c.y);
    platform::set_fail_safe(true);
    EXPECT_NO_THROW(platform::move_to(600, 300));
  }
}

TEST_F(X11, BadArgumentsAreErrors) {
  EXPECT_THROW(platform::wheel_notch(2), platform::Error);
  EXPECT_THROW(platform::key_press("nosuchkey"), platform::Error);
  EXPECT_THROW(platform::key_combo({"ctrl", "bogus"}), platform::Error);
}

// ------------------------------------------------------------ keymap

std::string keymap_dump() {
  std::string out;
  EXPECT_EQ(run({"xmodmap", "-pke"}, &out), 0);
  return out;
}

TEST_F(X11, TypingRestoresTheKeymapAlsoWhenStopped) {
  const std::string before = keymap_dump();
  platform::type_text("中文输入法测试一二三四五六七八九十");
  EXPECT_EQ(keymap_dump(), before);

  // The fail-safe stops the typing midway (another client puts the pointer in
  // a corner): the keymap is restored all the same.
  std::thread corner([] {
    sleep_ms(60);
    run({"xdotool", "mousemove", "0", "0"});
  });
  // Long enough that the other client's start, slow on a busy machine, comes
  // well before the end; the typing stops at the corner anyway.
  std::string long_text;
  for (int i = 0; i < 1000; ++i) long_text += "汉字测试";
  EXPECT_THROW(platform::type_text(long_text), platform::FailSafe);
  corner.join();
  EXPECT_EQ(keymap_dump(), before);
}

// ------------------------------------------------------------ clipboard

TEST_F(X11, ClipboardSetIsReadByAnotherClient) {
  for (const std::string& text : {std::string("plain text"), std::string("中文 and ASCII ✓"),
                                  std::string("line one\nline two\n")}) {
    platform::clipboard_set(text);
    std::string out;
    ASSERT_EQ(run({"xclip", "-o", "-selection", "clipboard"}, &out), 0);
    EXPECT_EQ(out, text);
    // Our own reader gets it back too.
    EXPECT_EQ(platform::clipboard_get(), text);
  }
  std::string targets;
  ASSERT_EQ(run({"xclip", "-o", "-selection", "clipboard", "-t", "TARGETS"}, &targets), 0);
  EXPECT_THAT(targets, HasSubstr("UTF8_STRING"));
  EXPECT_THAT(targets, HasSubstr("STRING"));
  EXPECT_THAT(targets, HasSubstr("text/plain;charset=utf-8"));
  platform::clipboard_set("café");
  std::string latin1;
  ASSERT_EQ(run({"xclip", "-o", "-selection", "clipboard", "-t", "STRING"}, &latin1), 0);
  EXPECT_EQ(latin1, "caf\xe9");
  // Bytes that are not UTF-8 read as U+FFFD, which Latin-1 has not: each
  // maximal invalid prefix is one '?', and nothing after it is lost.
  platform::clipboard_set("\xc3(caf\xc3\xa9 \xe4\xb8z");
  ASSERT_EQ(run({"xclip", "-o", "-selection", "clipboard", "-t", "STRING"}, &latin1), 0);
  EXPECT_EQ(latin1, "?(caf\xe9 ?z");
}

TEST_F(X11, LargeTextsTravelInPieces) {
  std::string big;
  while (big.size() < 3 * 1024 * 1024) big += "第" + std::to_string(big.size()) + "行 some text\n";
  platform::clipboard_set(big);
  std::string out;
  ASSERT_EQ(run({"xclip", "-o", "-selection", "clipboard"}, &out), 0);
  EXPECT_EQ(out.size(), big.size());
  EXPECT_TRUE(out == big);

  // And the other way: another client owns a large text.
  test::TempDir dir;
  const auto file = dir.path() / "big.txt";
  std::ofstream(file, std::ios::binary) << big;
  ASSERT_EQ(run({"xclip", "-i", "-selection", "clipboard", file.string()}), 0);
  const auto got = platform::clipboard_get();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), big.size());
  EXPECT_TRUE(*got == big);
}

TEST_F(X11, ClipboardOfAnotherClientAndEmptying) {
  ASSERT_EQ(run({"sh", "-c", "printf '%s' '别的程序' | xclip -i -selection clipboard"}), 0);
  EXPECT_EQ(platform::clipboard_get(), std::string("别的程序"));

  platform::clipboard_set("");
  EXPECT_FALSE(platform::clipboard_get().has_value());
  std::string out;
  EXPECT_NE(run({"xclip", "-o", "-selection", "clipboard"}, &out), 0) << out;
}

// A bare X client (Python on libX11) that asks for CLIPBOARD at the given
// request times and prints "answered" or "refused" for each.
const char* SELECTION_PROBE = R"PY(import ctypes, sys, time
x = ctypes.CDLL("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
d = x.XOpenDisplay(None)
if not d: print("nodisplay"); sys.exit(2)
x.XDefaultRootWindow.restype = ctypes.c_ulong; x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x.XCreateSimpleWindow.restype = ctypes.c_ulong
x.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint, ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_ulong]
x.XInternAtom.restype = ctypes.c_ulong; x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x.XConvertSelection.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong]
x.XCheckTypedWindowEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_void_p]
x.XFlush.argtypes = [ctypes.c_void_p]
w = x.XCreateSimpleWindow(d, x.XDefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0)
clip = x.XInternAtom(d, b"CLIPBOARD", 0); utf8 = x.XInternAtom(d, b"UTF8_STRING", 0); prop = x.XInternAtom(d, b"PYSEL", 0)
out = []
for t in [int(a) for a in sys.argv[1:]]:
    x.XConvertSelection(d, clip, utf8, prop, w, t); x.XFlush(d)
    ev = (ctypes.c_long * 24)()
    for _ in range(300):
        if x.XCheckTypedWindowEvent(d, w, 31, ctypes.byref(ev)): break
        time.sleep(0.01)
    else:
        out.append("noanswer"); continue
    out.append("refused" if ev[7] == 0 else "answered")
print(" ".join(out))
)PY";

TEST_F(X11, RequestsOlderThanTheOwnershipAreRefused) {
  test::TempDir dir;
  std::ofstream(dir.path() / "probe.py") << SELECTION_PROBE;
  platform::clipboard_set("owned now");
  std::string out;
  ASSERT_EQ(run({"python3", (dir.path() / "probe.py").string(), "0", "1"}, &out), 0) << out;
  EXPECT_EQ(out, "answered refused\n");  // CurrentTime, then a time before we owned it
}

TEST_F(X11, OwnerWatchSeesTheNextOwner) {
  platform::x11::ClipboardOwnerWatch watch;
  EXPECT_FALSE(watch.wait(0.1));
  ASSERT_EQ(run({"sh", "-c", "printf x | xclip -i -selection clipboard"}), 0);
  EXPECT_TRUE(watch.wait(5.0));
  EXPECT_FALSE(watch.wait(0.1));
  platform::clipboard_set("ours");
  EXPECT_TRUE(watch.wait(5.0));
}

// ------------------------------------------------------------ windows and scale

TEST_F(X11, WindowsByTitleSurviveVanishingWindows) {
  Child probe({"xmessage", "-title", "Tarvelo Probe 打开", "hello"});
  bool found = false;
  for (int i = 0; i < 200 && !found; ++i) {
    for (const auto& w : platform::find_windows("tarvelo probe")) {
      found = found || w.title == "Tarvelo Probe 打开";
    }
    if (!found) sleep_ms(50);
  }
  EXPECT_TRUE(found);
  EXPECT_FALSE(platform::find_windows("打开").empty());
  EXPECT_TRUE(platform::find_windows("no window is called like this").empty());

  // Windows vanish while the tree is walked: the X errors are survived. A
  // second client makes windows of its own and destroys each one just before
  // the walk reads its title, so a vanished window is met every time.
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  std::vector<Window> doomed;
  for (int i = 0; i < 5; ++i) {
    Window w = XCreateSimpleWindow(other, DefaultRootWindow(other), 0, 0, 10, 10, 0, 0, 0);
    XStoreName(other, w, "doomed");
    doomed.push_back(w);
  }
  XSync(other, False);
  std::vector<Window> destroyed;
  platform::x11::set_window_walk_hook([&](std::uint64_t id) {
    for (Window w : doomed) {
      if (w == id && std::find(destroyed.begin(), destroyed.end(), w) == destroyed.end()) {
        XDestroyWindow(other, w);
        XSync(other, False);
        destroyed.push_back(w);
      }
    }
  });
  const unsigned long errors_before = platform::x11::trapped_errors();
  std::vector<platform::WindowInfo> seen;
  EXPECT_NO_THROW(seen = platform::find_windows(""));
  platform::x11::set_window_walk_hook(nullptr);
  XCloseDisplay(other);
  EXPECT_EQ(destroyed.size(), doomed.size());
  EXPECT_GE(platform::x11::trapped_errors(), errors_before + doomed.size())
      << "each vanished window is one survived X error";
  for (const auto& w : seen) EXPECT_NE(w.title, "doomed");
  EXPECT_FALSE(platform::find_windows("Tarvelo Probe").empty()) << "still working";
}

// The window manager brings the window asked for to the front with the
// focus, whichever had it; a window that is gone is refused.
TEST_F(X11, ActivateWindowGivesTheWindowTheFocus) {
  Child first({"xmessage", "-geometry", "300x120+40+40", "-title", "Tarvelo Front 甲", "甲"});
  Child second({"xmessage", "-geometry", "300x120+400+40", "-title", "Tarvelo Front 乙", "乙"});
  auto id_of = [](const std::string& title) -> std::uint64_t {
    for (int i = 0; i < 200; ++i) {
      for (const auto& w : platform::find_windows(title))
        if (w.title == title) return w.id;
      sleep_ms(50);
    }
    return 0;
  };
  const std::uint64_t a = id_of("Tarvelo Front 甲"), b = id_of("Tarvelo Front 乙");
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  auto focused_becomes = [](std::uint64_t id) {
    for (int i = 0; i < 100; ++i) {
      if (auto f = platform::focused_window(); f && f->id == id) return true;
      sleep_ms(30);
    }
    return false;
  };
  for (std::uint64_t id : {a, b, a}) {
    EXPECT_TRUE(platform::activate_window(id));
    EXPECT_TRUE(focused_becomes(id)) << "window " << id;
  }
  const auto f = platform::focused_window();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->title, "Tarvelo Front 甲");
  EXPECT_GE(f->width, 300);

  // A window that never was, or went: false, and the focus stays.
  EXPECT_FALSE(platform::activate_window(0));
  EXPECT_FALSE(platform::activate_window(0x7ffffff0));
  EXPECT_EQ(platform::focused_window()->id, a);
}

TEST_F(X11, DisplayScaleFollowsXftDpi) {
  run({"xrdb", "-remove"});
  EXPECT_DOUBLE_EQ(platform::display_scale(), 1.0);
  EXPECT_DOUBLE_EQ(humanize::get_screen_scale(), 1.0);
  ASSERT_EQ(run({"sh", "-c", "echo 'Xft.dpi: 144' | xrdb -merge"}), 0);
  EXPECT_DOUBLE_EQ(platform::display_scale(), 1.5);
  EXPECT_DOUBLE_EQ(humanize::get_screen_scale(), 1.5);
  EXPECT_EQ(humanize::browser_to_screen(100.0, 200.0, 10, 20), (std::pair<int, int>{160, 410}));
  ASSERT_EQ(run({"sh", "-c", "echo 'Xft.dpi: 120' | xrdb -merge"}), 0);
  EXPECT_DOUBLE_EQ(platform::display_scale(), 1.25);
  run({"xrdb", "-remove"});
}

TEST_F(X11, LostServerIsAnErrorNotAnExit) {
  test::DesktopSession::Options o;
  o.window_manager = false;
  o.dbus = false;
  o.export_env = false;
  auto other = std::make_unique<test::DesktopSession>(o);
  const auto saved = platform::env("DISPLAY");
  platform::set_env("DISPLAY", other->display());
  auto watch = std::make_unique<platform::x11::ClipboardOwnerWatch>();
  platform::set_env("DISPLAY", saved);
  EXPECT_FALSE(watch->wait(0.05));
  other.reset();  // the server goes away under the open connection
  EXPECT_THROW(
      {
        for (int i = 0; i < 50; ++i) watch->wait(0.1);
      },
      platform::Error);
  watch.reset();
  // The process goes on, and so does the shared connection to our desktop.
  platform::move_to(400, 300);
  EXPECT_EQ(platform::pointer_position(), (Point{400, 300}));
}

// ------------------------------------------------------------ a real page

const char* PAGE = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>rec</title>
<style>
  body { margin: 0; height: 8000px; font: 16px sans-serif; }
  #btn { position: absolute; left: 300px; top: 150px; width: 200px; height: 80px; }
  #inp { position: absolute; left: 300px; top: 300px; width: 500px; height: 40px; font-size: 20px; }
</style></head>
<body><button id="btn">Press</button><input id="inp" autocomplete="off">
<script>
history.scrollRestoration = 'manual';
const btn = document.getElementById('btn'), inp = document.getElementById('inp');
const st = {off: null, clicks: [], downs: [], keys: [], wheel: 0, value: '', scroll: 0, btn: null, inp: null};
function rect(el) {
  if (!st.off) return null;
  const r = el.getBoundingClientRect();
  return [r.left + st.off[0], r.top + st.off[1], r.width, r.height];
}
function pub() {
  st.value = inp.value; st.scroll = window.scrollY; st.btn = rect(btn); st.inp = rect(inp);
  if (st.keys.length > 40) st.keys = st.keys.slice(-40);
  document.title = 'rec ' + JSON.stringify(st);
}
addEventListener('mousemove', e => { st.off = [e.screenX - e.clientX, e.screenY - e.clientY]; pub(); });
btn.addEventListener('click', e => { st.clicks.push([e.screenX, e.screenY]); pub(); });
addEventListener('mousedown', e => { st.downs.push(e.button); if (e.button === 1) e.preventDefault(); pub(); });
addEventListener('auxclick', e => e.preventDefault());
addEventListener('contextmenu', e => e.preventDefault());
addEventListener('keydown', e => { st.keys.push('d:' + e.key); pub(); });
addEventListener('keyup', e => { st.keys.push('u:' + e.key); pub(); });
addEventListener('wheel', e => { st.wheel += e.deltaY; pub(); }, {passive: true});
addEventListener('scroll', pub);
inp.addEventListener('input', pub);
pub();
</script></body></html>
)";

class Page : public X11 {
 protected:
  void SetUp() override {
    X11::SetUp();
    if (IsSkipped()) return;
    std::ofstream(dir_.path() / "page.html") << PAGE;
    test::Chromium::Options o;
    o.extra_args = {"--disable-smooth-scrolling", "--force-device-scale-factor=1"};
    chromium_ = std::make_unique<test::Chromium>(*DesktopEnv::session,
                                                 "file://" + (dir_.path() / "page.html").string(), o);
    ASSERT_TRUE(chromium_->wait_window(60).has_value()) << "Chromium did not show";
    // Until the page knows where its content sits on the screen.
    ASSERT_TRUE(wait_for([](const json& s) { return !s["btn"].is_null(); }, [] {
      static int k = 0;
      park(640 + (++k % 2), 400);
    }));
  }
  void TearDown() override {
    chromium_.reset();
    X11::TearDown();
  }

  // The page's state from its window title.
  std::optional<json> state() {
    for (const auto& w : platform::find_windows("rec {")) {
      const auto b = w.title.find("rec {");
      const auto e = w.title.rfind('}');
      if (b == std::string::npos || e == std::string::npos || e < b) continue;
      try {
        return json_text::parse(w.title.substr(b + 4, e - b - 3));
      } catch (const std::exception&) {
      }
    }
    return std::nullopt;
  }

  bool wait_for(const std::function<bool(const json&)>& ok, const std::function<void()>& poke = nullptr,
                double seconds = 30) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
      if (poke) poke();
      if (auto s = state(); s && ok(*s)) {
        last_ = *s;
        return true;
      }
      sleep_ms(50);
    }
    if (auto s = state()) last_ = *s;
    return false;
  }

  Point centre(const char* what) {
    const json r = last_[what];
    return Point{static_cast<int>(r[0].get<double>() + r[2].get<double>() / 2),
                 static_cast<int>(r[1].get<double>() + r[3].get<double>() / 2)};
  }

  // Focus the input with a plain click.
  void focus_input() {
    const Point c = centre("inp");
    platform::move_to(c.x, c.y);
    platform::button_down(platform::Button::left);
    platform::button_up(platform::Button::left);
    sleep_ms(200);
  }

  test::TempDir dir_{"tarvelo-page-"};
  std::unique_ptr<test::Chromium> chromium_;
  json last_;
};

// Human pacing for real, but at a fifth of its length.
struct QuickPacing {
  clock::ScopedClock scoped{nullptr,  // the real wall clock stays
                            [](double s) {
                              if (s > 0) std::this_thread::sleep_for(std::chrono::duration<double>(s / 5));
                            }};
};

TEST_F(Page, HumanClickTypeAndScrollReachThePage) {
  QuickPacing pacing;
  // A click lands on the button within the jitter.
  const Point b = centre("btn");
  humanize::human_click(b.x, b.y);
  ASSERT_TRUE(wait_for([](const json& s) { return s["clicks"].size() == 1; })) << last_.dump();
  const int cx = last_["clicks"][0][0].get<int>(), cy = last_["clicks"][0][1].get<int>();
  EXPECT_LE(std::abs(cx - b.x), humanize::CLICK_JITTER_PX + 1) << cx << " vs " << b.x;
  EXPECT_LE(std::abs(cy - b.y), humanize::CLICK_JITTER_PX + 1) << cy << " vs " << b.y;

  // The reliable click lands within a pixel of its point.
  EXPECT_TRUE(click_reliability::safe_click(b.x + 20, b.y - 10, "jd_expand"));
  ASSERT_TRUE(wait_for([](const json& s) { return s["clicks"].size() == 2; })) << last_.dump();
  EXPECT_LE(std::abs(last_["clicks"][1][0].get<int>() - (b.x + 20)), 1);
  EXPECT_LE(std::abs(last_["clicks"][1][1].get<int>() - (b.y - 10)), 1);

  // Typing, Chinese included, goes into the focused input.
  const Point i = centre("inp");
  humanize::human_click(i.x, i.y);
  humanize::human_type("你好, Tarvelo");
  EXPECT_TRUE(wait_for([](const json& s) { return s["value"] == "你好, Tarvelo"; })) << last_["value"];

  // One notch, then three more by the human scroll: the page scrolls by four.
  platform::wheel_notch(-1);
  ASSERT_TRUE(wait_for([](const json& s) { return s["scroll"].get<double>() > 0; })) << last_.dump();
  sleep_ms(300);
  wait_for([](const json&) { return true; });
  const double one = last_["scroll"].get<double>();
  const double one_delta = last_["wheel"].get<double>();
  EXPECT_GT(one_delta, 0);
  humanize::human_scroll(-3);
  EXPECT_TRUE(wait_for([&](const json& s) { return s["scroll"].get<double>() >= 4 * one - 0.5; })) << last_.dump();
  sleep_ms(300);
  wait_for([](const json&) { return true; });
  EXPECT_NEAR(last_["scroll"].get<double>(), 4 * one, 0.5);
  EXPECT_NEAR(last_["wheel"].get<double>(), 4 * one_delta, 0.5);

  // With the pointer in a corner, all of it stops with the fail-safe error
  // and the page receives nothing.
  const json before = last_;
  platform::move_to(W - 1, H - 1);
  EXPECT_THROW(humanize::human_click(b.x, b.y), platform::FailSafe);
  EXPECT_THROW(humanize::human_type("x"), platform::FailSafe);
  EXPECT_THROW(humanize::human_scroll(-3), platform::FailSafe);
  sleep_ms(300);
  wait_for([](const json&) { return true; });
  EXPECT_EQ(last_["clicks"], before["clicks"]);
  EXPECT_EQ(last_["value"], before["value"]);
  EXPECT_EQ(last_["wheel"], before["wheel"]);
}

TEST_F(Page, KeysCombinationsAndText) {
  focus_input();
  platform::type_text("Hello, World! ~`@#$%^&*()_+{}|:\"<>?-=[]\\;',./");
  EXPECT_TRUE(wait_for([](const json& s) { return s["value"] == "Hello, World! ~`@#$%^&*()_+{}|:\"<>?-=[]\\;',./"; }))
      << last_["value"];

  // Ctrl+A selects all; Backspace then empties the input.
  platform::key_combo({"ctrl", "a"});
  ASSERT_TRUE(wait_for([](const json& s) {
    const auto& k = s["keys"];
    return k.size() >= 4 && k[k.size() - 1] == "u:Control";
  })) << last_["keys"].dump();
  const auto& k = last_["keys"];
  EXPECT_EQ(k[k.size() - 4], "d:Control");
  EXPECT_EQ(k[k.size() - 3], "d:a");
  EXPECT_EQ(k[k.size() - 2], "u:a");
  platform::key_press("backspace");
  EXPECT_TRUE(wait_for([](const json& s) { return s["value"] == ""; })) << last_["value"];

  // More than eight different characters that no key types, in one text.
  const std::string many = "ÄÖÜß中文输入法测试ŁŻ€";
  platform::type_text(many);
  EXPECT_TRUE(wait_for([&](const json& s) { return s["value"] == many; })) << last_["value"];

  platform::key_down("shift");
  platform::key_press("x");
  platform::key_up("shift");
  platform::key_press("enter");
  platform::key_press("A");
  EXPECT_TRUE(wait_for([&](const json& s) { return s["value"] == many + "XA"; })) << last_["value"];

  // A character that the keymap lacks is typed through a temporary binding,
  // by key press, by key down and up, and by text.
  std::string keymap;
  ASSERT_EQ(run({"xmodmap", "-pke"}, &keymap), 0);
  const auto at = keymap.find(" = q Q");
  ASSERT_NE(at, std::string::npos);
  const auto line_start = keymap.rfind('\n', at) + 1;
  const std::string q_line = keymap.substr(line_start, keymap.find('\n', at) - line_start);
  const std::string keycode = q_line.substr(0, q_line.find(" ="));  // "keycode  24"
  ASSERT_EQ(run({"xmodmap", "-e", keycode + " ="}), 0);
  const std::string without_q = keymap_dump();
  platform::key_press("q");
  platform::key_down("q");
  platform::key_up("q");
  platform::type_text("q");
  const std::string after = keymap_dump();
  run({"xmodmap", "-e", q_line});
  EXPECT_EQ(after, without_q) << "the bindings were undone";
  EXPECT_TRUE(wait_for([&](const json& s) { return s["value"] == many + "XAqqq"; })) << last_["value"];
}

TEST_F(X11, AutomaticPauseWaitsAfterEachAction) {
  platform::set_auto_pause(0.15);
  EXPECT_DOUBLE_EQ(platform::auto_pause(), 0.15);
  const auto t0 = std::chrono::steady_clock::now();
  platform::move_to(300, 300);
  platform::move_to(310, 300);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  platform::set_auto_pause(0);
  EXPECT_GE(took, 0.3);
  const auto t1 = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) platform::move_to(320 + i, 300);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count(), 1.0);
}

TEST_F(Page, ButtonsAndTheLeftHandedMapping) {
  const Point p{640, 600};
  platform::move_to(p.x, p.y);
  // One click at a time, each seen by the page before the next (so that no
  // two make a double click).
  auto click = [&](platform::Button b) {
    const std::size_t n = last_["downs"].size();
    platform::button_down(b);
    platform::button_up(b);
    EXPECT_TRUE(wait_for([&](const json& s) { return s["downs"].size() == n + 1; })) << last_["downs"];
    sleep_ms(600);
  };
  click(platform::Button::left);
  click(platform::Button::primary);
  click(platform::Button::middle);
  click(platform::Button::right);
  EXPECT_EQ(last_["downs"], json::parse("[0, 0, 1, 2]"));

  // Swapped buttons: the primary button is the physical right one.
  ASSERT_EQ(run({"xmodmap", "-e", "pointer = 3 2 1"}), 0);
  click(platform::Button::primary);
  click(platform::Button::left);
  run({"xmodmap", "-e", "pointer = 1 2 3"});
  ASSERT_EQ(last_["downs"].size(), 6u);
  EXPECT_EQ(last_["downs"][4], 0) << "primary acts as the main button";
  EXPECT_EQ(last_["downs"][5], 2) << "the physical left button is the secondary one now";

  // Wheel notches in both directions.
  platform::wheel_notch(-1);
  platform::wheel_notch(-1);
  ASSERT_TRUE(wait_for([](const json& s) { return s["wheel"].get<double>() > 0; }));
  sleep_ms(300);
  wait_for([](const json&) { return true; });
  const double down2 = last_["wheel"].get<double>();
  platform::wheel_notch(1);
  EXPECT_TRUE(wait_for([&](const json& s) { return std::fabs(s["wheel"].get<double>() - down2 / 2) < 0.5; }))
      << last_["wheel"];
}

}  // namespace
}  // namespace tarvelo
