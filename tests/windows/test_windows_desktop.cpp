// The Win32 desktop layer against real Win32 (Wine with an X server): a
// window of the test receives the pointer, buttons, wheel, keys and text
// that the layer sends and reads them back; the fail-safe in each corner;
// captures of a window the test paints; the clipboard; windows by title and
// the focused window; the tray icon as the notification area shows it; the
// display scale; the PNG encoder.
//
// Input that Wine's SendInput makes reaches Wine's own windows only, hence a
// window of the test rather than a browser. The tests share one desktop and
// must not run at the same time as each other (ctest: one resource lock).
#include <gtest/gtest.h>

#include "platform/windows/desktop.h"  // windows.h, before the shell's headers

#include <dwmapi.h>
#include <shellapi.h>
#include <wincodec.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/windows/desktop_hooks.h"
#include "tests/windows/notification_area.h"

namespace tarvelo {
namespace {

namespace fs = std::filesystem;
using platform::Point;
using Clock = std::chrono::steady_clock;
using test::centre_of;
using test::icon_with_tooltip;
using test::shown_tooltip;
using test::tray_icon_windows;

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Polls `done` until it holds or `seconds` pass.
bool eventually(const std::function<bool()>& done, double seconds = 5) {
  // The end is fixed on the steady clock at the start, so the time that `done` itself takes counts
  // against the limit, and a change of the system time does not.
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    if (done()) return true;
    sleep_ms(10);
  }
  // One last check after the deadline, for a condition that came true during the final sleep. With
  // `seconds` at 0 the condition is tested exactly once.
  return done();
}

// Wine's ntdll exports wine_get_version and that of Windows does not. Looking it up by name at run
// time lets one binary tell the two apart.
bool under_wine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Wine draws its windows on an X server; without one it keeps an invisible
// desktop where windows are never shown.
std::optional<std::string> no_desktop() {
  if (!under_wine()) return std::nullopt;
  const auto display = platform::env("DISPLAY");
  if (!display || display->empty())
    return "no X server for Wine (DISPLAY is not set): the Windows desktop tests run under Xvfb";
  return std::nullopt;
}

// Wine without a window manager waits 2 s for one whenever a shown window is
// hidden or destroyed. Windows that it does not hand to a window manager go
// at once: the setting is read when the process makes its first window.
class WineWindowsUnmanaged : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!under_wine()) return;
    wchar_t exe[MAX_PATH];
    GetModuleFileNameW(nullptr, exe, MAX_PATH);
    // Settings under AppDefaults hold for one program name, so this reaches only the test's own
    // executable and not other programs in the same Wine prefix.
    const std::wstring key =
        L"Software\\Wine\\AppDefaults\\" + fs::path(exe).filename().wstring() + L"\\X11 Driver";
    // The size is in bytes and takes in the closing null: "N" is two UTF-16 units, 4 bytes.
    // RegSetKeyValueW makes the missing keys on the path itself.
    RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), L"Managed", REG_SZ, L"N", 2 * sizeof(wchar_t));
  }
};
// The variable exists so that the registration runs before main. GoogleTest takes ownership of the
// environment and calls its SetUp before the first test, hence before a test makes a window.
const auto* const unmanaged = ::testing::AddGlobalTestEnvironment(new WineWindowsUnmanaged);

// Sets the titles of this process apart from those of another test process, for example "#1234".
// It is the same for the whole process, so two windows alive at once need different words beside
// it.
std::wstring unique_marker() { return L"#" + std::to_wstring(GetCurrentProcessId()); }

// The colour that a painted test window shows at its client pixel (x, y).
std::uint32_t pattern_rgb(int x, int y) {
  // The red value changes with both x and y, so a picture that is shifted by one pixel differs
  // everywhere. At (10, 20): r = 70 + 60 = 130, g = 100 + 40 = 140, b = 110 ^ 20 = 122, which
  // gives 0x828C7A.
  const std::uint32_t r = (x * 7 + y * 3) & 0xFF, g = (y * 5 + 40) & 0xFF, b = ((x * 11) ^ y) & 0xFF;
  // The order 0x00RRGGBB is also that of a 32-bit BI_RGB pixel, so paint() can hand these values
  // to GDI unchanged.
  return (r << 16) | (g << 8) | b;
}

// ------------------------------------------------------------ a window of the test

// What reached the window.
struct Seen {
  UINT msg = 0;
  int x = 0, y = 0;    // client coordinates of a mouse message
  int delta = 0;       // of a wheel message
  unsigned key = 0;    // the virtual key of a key message, the UTF-16 unit of WM_CHAR
  bool ctrl = false;   // held while a key message was made
  bool shift = false;
};

// A message from the range that Windows leaves to applications. Its LPARAM carries a pointer to
// the function that run() wants called.
constexpr UINT WM_RUN = WM_APP + 7;

// A top-level window on a thread of its own, which runs its message loop and
// records what arrives.
class TestWindow {
 public:
  TestWindow(const std::wstring& title, int x, int y, int w, int h, DWORD style = WS_POPUP, bool paint = false)
      : paint_(paint) {
    // Windows delivers a window's messages to the thread that made it, so the window is made on
    // the thread that will run the loop. The promise brings its handle, or null on failure, back
    // to the constructor.
    std::promise<HWND> made;
    auto fut = made.get_future();
    thread_ = std::thread([&, title, x, y, w, h, style] {
      // The static makes the registration happen once per process, even when several windows start
      // together. Registering the same class name a second time would fail.
      static ATOM cls = [] {
        WNDCLASSW wc{};
        wc.lpfnWndProc = proc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        wc.lpszClassName = L"TarveloTestWindow";
        return RegisterClassW(&wc);
      }();
      (void)cls;
      // `this` travels as the creation parameter, and proc() picks it up in WM_NCCREATE.
      HWND hwnd = CreateWindowExW(0, L"TarveloTestWindow", title.c_str(), style, x, y, w, h, nullptr, nullptr,
                                  GetModuleHandleW(nullptr), this);
      made.set_value(hwnd);
      if (hwnd == nullptr) return;
      ShowWindow(hwnd, SW_SHOW);
      UpdateWindow(hwnd);
      SetForegroundWindow(hwnd);
      SetFocus(hwnd);
      MSG msg;
      // GetMessageW gives 0 for WM_QUIT and -1 for an error, so comparing with 0 ends the loop in
      // both cases. The WM_QUIT comes from the WM_DESTROY branch of proc().
      while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        // This call makes WM_CHAR out of the key messages. Without it typed() would stay empty.
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
    });
    hwnd_ = fut.get();
    if (hwnd_ == nullptr) {
      // The destructor does not run for an object whose constructor throws, and destroying a
      // std::thread that is still joinable ends the program. So the thread is joined before the
      // throw.
      thread_.join();
      throw platform::Error("the test window could not be made");
    }
    // Shown and in front before the test acts.
    eventually([&] { return IsWindowVisible(hwnd_) && GetForegroundWindow() == hwnd_; }, 5);
    // Showing and activating a window brings messages of its own, such as a mouse move when it
    // appears under the pointer. They get a moment to arrive and are then dropped, so a test
    // starts from an empty record.
    sleep_ms(50);
    clear();
  }
  ~TestWindow() {
    // DestroyWindow works only on the thread that made the window, hence the detour through run().
    // It leads to WM_DESTROY, which posts the quit message, which ends the loop, and only then can
    // the join return.
    run([this] { DestroyWindow(hwnd_); });
    thread_.join();
  }
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;

  HWND hwnd() const { return hwnd_; }
  std::uint64_t id() const { return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(hwnd_)); }

  // Runs `f` on the window's thread and waits for it.
  void run(const std::function<void()>& f) {
    // SendMessageW to another thread returns only after proc() has handled the message, so the
    // pointer to the caller's function stays valid throughout, and `f` may use the caller's locals
    // by reference.
    SendMessageW(hwnd_, WM_RUN, 0, reinterpret_cast<LPARAM>(&f));
  }
  void to_front() {
    // SetFocus acts only on windows that belong to the calling thread's message queue, so it has
    // to run on the window's thread.
    run([this] {
      SetForegroundWindow(hwnd_);
      SetFocus(hwnd_);
    });
    // The outcome of the wait is not reported. A test that depends on the window being in front
    // has to notice by what arrives.
    eventually([&] { return GetForegroundWindow() == hwnd_; }, 3);
  }

  // The client area's top-left corner on the screen.
  Point client_origin() const {
    POINT p{0, 0};
    ClientToScreen(hwnd_, &p);
    // The system's screen position is turned into the coordinates that the layer takes, so that a
    // result can go straight to move_to or capture_region.
    return platform::win::from_system(p.x, p.y);
  }

  // The copy is made under the lock, so the caller can walk through it while the window's thread
  // goes on recording.
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> lk(mu_);
    return seen_;
  }
  // The events of the given kinds, in order.
  std::vector<Seen> seen(std::initializer_list<UINT> kinds) {
    std::vector<Seen> out;
    for (const Seen& s : seen())
      if (std::find(kinds.begin(), kinds.end(), s.msg) != kinds.end()) out.push_back(s);
    return out;
  }
  // The characters typed into it (WM_CHAR units).
  std::wstring typed() {
    std::wstring out;
    // A character beyond U+FFFF arrives as two WM_CHAR messages. Both units are appended in order,
    // so they form a valid surrogate pair again.
    for (const Seen& s : seen({WM_CHAR})) out.push_back(static_cast<wchar_t>(s.key));
    return out;
  }
  void clear() {
    std::lock_guard<std::mutex> lk(mu_);
    seen_.clear();
  }
  // Waits until the events of the given kinds number at least `n`.
  bool wait_count(std::initializer_list<UINT> kinds, std::size_t n, double seconds = 5) {
    // More than `n` events also satisfy the wait. A test that needs an exact number checks the
    // size afterwards.
    return eventually([&] { return seen(kinds).size() >= n; }, seconds);
  }
  // Waits until every key that went down here has come up again: on a busy
  // machine the last releases may still be on their way when the test goes
  // on, and would be counted with what comes next.
  bool settle(double seconds = 5) {
    // Only the numbers are compared, not which key each event belongs to: after Ctrl+A, two downs
    // and two ups. A clear() between a press and its release leaves more ups than downs, and the
    // wait then holds at once.
    return eventually([&] { return seen({WM_KEYUP, WM_SYSKEYUP}).size() >= seen({WM_KEYDOWN, WM_SYSKEYDOWN}).size(); },
                      seconds);
  }
  // What arrived that a person's input makes: buttons, wheel, keys, characters.
  std::vector<Seen> input_seen() {
    // WM_MOUSEMOVE is left out, because Windows also sends it when a window merely appears or
    // changes under a resting pointer.
    return seen({WM_LBUTTONDOWN, WM_LBUTTONUP, WM_RBUTTONDOWN, WM_RBUTTONUP, WM_MBUTTONDOWN, WM_MBUTTONUP,
                 WM_MOUSEWHEEL, WM_KEYDOWN, WM_KEYUP, WM_SYSKEYDOWN, WM_SYSKEYUP, WM_CHAR});
  }

 private:
  static LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    // WM_NCCREATE carries the creation parameter. The pointer is stored with the window, so this
    // static function can find its object for every later message.
    if (msg == WM_NCCREATE) {
      auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    }
    auto* self = reinterpret_cast<TestWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    // A few messages, such as WM_GETMINMAXINFO, can come before WM_NCCREATE, when no object is
    // attached yet.
    if (self == nullptr) return DefWindowProcW(hwnd, msg, wp, lp);
    Seen s;
    s.msg = msg;
    switch (msg) {
      case WM_RUN:
        (*reinterpret_cast<const std::function<void()>*>(lp))();
        // Returns without recording, so run() leaves no trace among the events that a test counts.
        return 0;
      case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
      case WM_ERASEBKGND:
        // A non-zero answer says that the background is already erased. paint() covers the whole
        // client area, so nothing else needs to be drawn first.
        if (self->paint_) return 1;
        break;
      case WM_PAINT:
        if (self->paint_) {
          self->paint(hwnd);
          return 0;
        }
        break;
      case WM_MOUSEMOVE:
      case WM_LBUTTONDOWN:
      case WM_LBUTTONUP:
      case WM_RBUTTONDOWN:
      case WM_RBUTTONUP:
      case WM_MBUTTONDOWN:
      case WM_MBUTTONUP:
        // The coordinates are signed 16-bit values: a point left of or above the client area must
        // read as -1, not as 65535.
        s.x = static_cast<short>(LOWORD(lp));
        s.y = static_cast<short>(HIWORD(lp));
        self->record(s);
        break;
      case WM_MOUSEWHEEL:
        // A wheel message holds screen coordinates in its LPARAM, unlike the other mouse messages,
        // so x and y stay 0 here. The delta is signed: -120 for one notch towards the user.
        s.delta = GET_WHEEL_DELTA_WPARAM(wp);
        self->record(s);
        return 0;
      case WM_KEYDOWN:
      case WM_KEYUP:
      case WM_SYSKEYDOWN:
      case WM_SYSKEYUP:
      case WM_CHAR:
        s.key = static_cast<unsigned>(wp);
        // GetKeyState gives the state as of the message being handled, not as of now. The flag is
        // therefore right even if Ctrl has come up again by the time the window gets to this
        // message.
        s.ctrl = (GetKeyState(VK_CONTROL) & 0x8000) != 0;
        s.shift = (GetKeyState(VK_SHIFT) & 0x8000) != 0;
        self->record(s);
        // Keys with Alt, and F10, would open the (absent) window menu.
        if (msg == WM_SYSKEYDOWN || msg == WM_SYSKEYUP) return 0;
        break;
      default:
        break;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
  }

  // Runs on the window's thread while the test's thread may be reading or clearing the list, hence
  // the lock.
  void record(const Seen& s) {
    std::lock_guard<std::mutex> lk(mu_);
    seen_.push_back(s);
  }

  void paint(HWND hwnd) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(hwnd, &ps);
    RECT rc;
    GetClientRect(hwnd, &rc);
    const int w = rc.right, h = rc.bottom;
    std::vector<std::uint32_t> px(static_cast<std::size_t>(w) * h);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) px[static_cast<std::size_t>(y) * w + x] = pattern_rgb(x, y);
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    bi.bmiHeader.biWidth = w;
    // A negative height makes the bitmap top-down, so the first row of `px` is the top row of the
    // window. With a positive one the pattern would stand on its head.
    bi.bmiHeader.biHeight = -h;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    SetDIBitsToDevice(dc, 0, 0, w, h, 0, 0, 0, h, px.data(), &bi, DIB_RGB_COLORS);
    EndPaint(hwnd, &ps);
    // Set only after EndPaint, so a test that sees it knows that the whole pattern has been drawn
    // at least once.
    painted_ = true;
  }

 public:
  // Written by the window's thread and polled by the test's thread, hence atomic.
  std::atomic<bool> painted_{false};

 private:
  bool paint_;
  std::thread thread_;
  HWND hwnd_ = nullptr;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

class Desktop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = no_desktop()) GTEST_SKIP() << *why;
    // No pause after each action, so that tests which measure time see only what they set
    // themselves.
    platform::set_auto_pause(0);
    platform::set_fail_safe(true);
    park();
  }
  void TearDown() override {
    // GoogleTest calls TearDown even when SetUp skipped the test, so the desktop is checked again
    // before the pointer is touched.
    if (!no_desktop()) park();
    platform::set_fail_safe(true);
  }
  // Somewhere harmless: no corner, outside the test windows.
  static void park() {
    // The pointer may still stand in a corner, where move_to throws FailSafe. The fail-safe is
    // therefore off for this one move and then set back to what it was.
    const bool on = platform::fail_safe();
    platform::set_fail_safe(false);
    platform::move_to(40, 700);
    platform::set_fail_safe(on);
  }
};

// ------------------------------------------------------------ pointer

TEST_F(Desktop, PointerMovesReadBackExactlyAndReachTheWindow) {
  const Point screen = platform::screen_size();
  // The extra parentheses around Point{...} are needed: the preprocessor does not treat braces as
  // grouping and would split the macro's arguments at the comma.
  EXPECT_EQ(screen, (Point{GetSystemMetrics(SM_CXVIRTUALSCREEN), GetSystemMetrics(SM_CYVIRTUALSCREEN)}));
  ASSERT_GT(screen.x, 600);
  ASSERT_GT(screen.y, 500);
  // The points lie close to the edges but never in a corner, since with the fail-safe on the next
  // move_to would throw. (1, 1) is already far enough away.
  for (Point p : {Point{1, 1}, Point{640, 400}, Point{screen.x - 2, 3}, Point{17, screen.y - 2}}) {
    platform::move_to(p.x, p.y);
    EXPECT_EQ(platform::pointer_position(), p);
  }
  // Off-screen targets are held at the edge.
  platform::move_to(screen.x + 4000, 300);
  // The last column is screen.x - 1: on a screen 1280 wide, a target of 5280 ends at 1279. The
  // height of 300 keeps the pointer out of the corners, so the next move is allowed.
  EXPECT_EQ(platform::pointer_position(), (Point{screen.x - 1, 300}));
  platform::move_to(300, -50);
  EXPECT_EQ(platform::pointer_position(), (Point{300, 0}));

  TestWindow win(L"pointer " + unique_marker(), 100, 100, 500, 300);
  const Point o = win.client_origin();
  // Mouse messages count from the client area's corner. The offsets added here are thus the very
  // numbers that the window must report.
  platform::move_to(o.x + 123, o.y + 45);
  ASSERT_TRUE(eventually([&] {
    for (const Seen& s : win.seen({WM_MOUSEMOVE}))
      if (s.x == 123 && s.y == 45) return true;
    return false;
  })) << "the window never saw the pointer at (123, 45)";
}

TEST_F(Desktop, MoveOverADurationGlidesToTheTarget) {
  platform::move_to(100, 100);
  // Only the watcher writes this list, and the test reads it after the join, so it needs no lock.
  // The flag that stops the watcher is shared while both run and is atomic.
  std::vector<Point> seen;
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    while (!done) {
      seen.push_back(platform::pointer_position());
      sleep_ms(5);
    }
  });
  const auto t0 = Clock::now();
  platform::move_to(700, 400, 0.2);
  const double took = std::chrono::duration<double>(Clock::now() - t0).count();
  done = true;
  watcher.join();
  EXPECT_EQ(platform::pointer_position(), (Point{700, 400}));
  // The lower bound shows that the call blocks for the whole glide. The upper one is wide, so that
  // a busy machine does not fail the test.
  EXPECT_GE(took, 0.2);
  EXPECT_LT(took, 3.0);
  int between = 0;
  // Counts the samples strictly between start and target. A poll every 5 ms over 0.2 s gives up to
  // about 40 of them, while a pointer that jumped straight to the target would give none.
  for (Point p : seen) between += p.x > 100 && p.x < 700 && p.y > 100 && p.y < 400;
  EXPECT_GE(between, 3) << "the pointer passed through points on the way";
}

// ------------------------------------------------------------ buttons and wheel

// Restores the button setting however the test ends.
struct SwappedButtons {
  // Swapping the buttons is a setting of the whole session, not of this process, and would outlast
  // the test if the destructor did not undo it.
  SwappedButtons() { SwapMouseButton(TRUE); }
  ~SwappedButtons() { SwapMouseButton(FALSE); }
};

TEST_F(Desktop, ButtonsAtThePointerTheDefaultButtonAndWheelNotches) {
  TestWindow win(L"buttons " + unique_marker(), 100, 100, 500, 300);
  const Point o = win.client_origin();
  platform::move_to(o.x + 200, o.y + 150);
  // A failed ASSERT leaves only this lambda, so the remaining buttons are still tried. The offsets
  // (200, 150) of the move above come back as the click's client coordinates.
  auto click = [&](platform::Button b, UINT expect_down, UINT expect_up) {
    win.clear();
    platform::button_down(b);
    platform::button_up(b);
    ASSERT_TRUE(win.wait_count({expect_up}, 1)) << "no button message " << expect_up;
    // After the expected release has arrived, the messages of all three buttons are looked at, so
    // a wrong or additional button shows up as well.
    const auto got = win.seen({WM_LBUTTONDOWN, WM_LBUTTONUP, WM_RBUTTONDOWN, WM_RBUTTONUP, WM_MBUTTONDOWN,
                               WM_MBUTTONUP});
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].msg, expect_down);
    EXPECT_EQ(got[1].msg, expect_up);
    EXPECT_EQ(got[0].x, 200);
    EXPECT_EQ(got[0].y, 150);
  };
  // The first four clicks expect an unswapped mouse. On a desktop already set to left-handed use
  // they would fail for no fault of the layer.
  ASSERT_EQ(GetSystemMetrics(SM_SWAPBUTTON), 0);
  click(platform::Button::left, WM_LBUTTONDOWN, WM_LBUTTONUP);
  click(platform::Button::primary, WM_LBUTTONDOWN, WM_LBUTTONUP);
  click(platform::Button::right, WM_RBUTTONDOWN, WM_RBUTTONUP);
  click(platform::Button::middle, WM_MBUTTONDOWN, WM_MBUTTONUP);
  {
    // Left-handed: the default button is the physical right one. Windows
    // turns it into the main (left) button's messages; Wine passes the
    // buttons of SendInput on unswapped, so there the physical buttons show.
    SwappedButtons swapped;
    ASSERT_NE(GetSystemMetrics(SM_SWAPBUTTON), 0);
    if (under_wine()) {
      click(platform::Button::primary, WM_RBUTTONDOWN, WM_RBUTTONUP);
      click(platform::Button::left, WM_LBUTTONDOWN, WM_LBUTTONUP);
    } else {
      click(platform::Button::primary, WM_LBUTTONDOWN, WM_LBUTTONUP);
      click(platform::Button::left, WM_RBUTTONDOWN, WM_RBUTTONUP);
    }
  }

  win.clear();
  platform::wheel_notch(-1);
  platform::wheel_notch(-1);
  platform::wheel_notch(1);
  ASSERT_TRUE(win.wait_count({WM_MOUSEWHEEL}, 3));
  std::vector<int> deltas;
  for (const Seen& s : win.seen({WM_MOUSEWHEEL})) deltas.push_back(s.delta);
  // One notch is WHEEL_DELTA, 120, and negative means down: the two notches down and one up arrive
  // as -120, -120, 120, in that order and not added together.
  EXPECT_EQ(deltas, (std::vector<int>{-WHEEL_DELTA, -WHEEL_DELTA, WHEEL_DELTA}));
  // The function takes exactly one notch up or down. Other values are refused with an error rather
  // than rounded or ignored.
  EXPECT_THROW(platform::wheel_notch(2), platform::Error);
  EXPECT_THROW(platform::wheel_notch(0), platform::Error);
}

// ------------------------------------------------------------ keys and text

TEST_F(Desktop, NamedKeysAreTheirVirtualKeys) {
  TestWindow win(L"keys " + unique_marker(), 100, 100, 500, 300);
  // The capitals in "Return" and "F5" check that names are matched in any case. The last two
  // entries are control characters that stand for the Enter and Tab keys.
  const std::vector<std::pair<std::string, unsigned>> table = {
      {"enter", VK_RETURN}, {"Return", VK_RETURN}, {"tab", VK_TAB},         {"esc", VK_ESCAPE},
      {"backspace", VK_BACK}, {"ctrl", VK_CONTROL}, {"shift", VK_SHIFT},   {"up", VK_UP},
      {"down", VK_DOWN},    {"left", VK_LEFT},     {"right", VK_RIGHT},     {"home", VK_HOME},
      {"end", VK_END},      {"pageup", VK_PRIOR},  {"pagedown", VK_NEXT},   {"delete", VK_DELETE},
      {"space", VK_SPACE},  {"f1", VK_F1},         {"F5", VK_F5},           {"f12", VK_F12},
      {"alt", VK_MENU},     {"f10", VK_F10},       {"\n", VK_RETURN},       {"\t", VK_TAB},
  };
  for (const auto& [name, vk] : table) {
    win.clear();
    platform::key_press(name);
    // Alt and F10 arrive as WM_SYSKEYDOWN and WM_SYSKEYUP, the other keys as WM_KEYDOWN and
    // WM_KEYUP, so both kinds are counted together.
    ASSERT_TRUE(win.wait_count({WM_KEYUP, WM_SYSKEYUP}, 1)) << name;
    const auto downs = win.seen({WM_KEYDOWN, WM_SYSKEYDOWN});
    const auto ups = win.seen({WM_KEYUP, WM_SYSKEYUP});
    ASSERT_EQ(downs.size(), 1u) << name;
    ASSERT_EQ(ups.size(), 1u) << name;
    EXPECT_EQ(downs[0].key, vk) << name;
    EXPECT_EQ(ups[0].key, vk) << name;
  }
  EXPECT_THROW(platform::key_press("nosuchkey"), platform::Error);
  // An unknown name is an error even when a valid one stands before it.
  EXPECT_THROW(platform::key_combo({"ctrl", "bogus"}), platform::Error);
}

TEST_F(Desktop, CharactersCombinationsAndHeldKeys) {
  TestWindow win(L"chars " + unique_marker(), 100, 100, 500, 300);
  // Characters of the keyboard: the key, with Shift where the layout needs it.
  for (const char* key : {"a", "Z", "7", "!", " ", "@", "?", "~"}) {
    win.clear();
    platform::key_press(key);
    ASSERT_TRUE(win.wait_count({WM_CHAR}, 1)) << key;
    EXPECT_EQ(win.typed(), std::wstring(1, static_cast<wchar_t>(key[0]))) << key;
    const auto downs = win.seen({WM_KEYDOWN});
    ASSERT_FALSE(downs.empty()) << key;
    // VkKeyScanW gives the virtual key in its low byte and the Shift state in its high byte, both
    // for the current layout. The last key pressed must be that key, since a Shift, where one is
    // needed, goes down before it.
    EXPECT_EQ(downs.back().key, static_cast<unsigned>(LOBYTE(VkKeyScanW(static_cast<wchar_t>(key[0]))))) << key;
  }
  win.clear();
  platform::key_press("Z");
  ASSERT_TRUE(win.wait_count({WM_CHAR}, 1));
  {
    const auto downs = win.seen({WM_KEYDOWN});
    ASSERT_EQ(downs.size(), 2u);
    EXPECT_EQ(downs[0].key, static_cast<unsigned>(VK_SHIFT));
    EXPECT_TRUE(downs[1].shift) << "Shift is held while Z goes down";
  }
  // GetAsyncKeyState asks for the key's present state. GetKeyState would not do here, as it
  // follows the key messages of the calling thread, and this thread receives none.
  EXPECT_TRUE(eventually([] { return (GetAsyncKeyState(VK_SHIFT) & 0x8000) == 0; })) << "Shift is up again";

  // A combination: down in order, up in reverse, the modifier held meanwhile.
  ASSERT_TRUE(win.settle());
  win.clear();
  platform::key_combo({"ctrl", "a"});
  ASSERT_TRUE(win.wait_count({WM_KEYUP}, 2));
  {
    const auto keys = win.seen({WM_KEYDOWN, WM_KEYUP});
    ASSERT_EQ(keys.size(), 4u);
    EXPECT_EQ(keys[0].msg, static_cast<UINT>(WM_KEYDOWN));
    EXPECT_EQ(keys[0].key, static_cast<unsigned>(VK_CONTROL));
    EXPECT_EQ(keys[1].msg, static_cast<UINT>(WM_KEYDOWN));
    EXPECT_EQ(keys[1].key, static_cast<unsigned>('A'));
    EXPECT_TRUE(keys[1].ctrl);
    EXPECT_EQ(keys[2].msg, static_cast<UINT>(WM_KEYUP));
    EXPECT_EQ(keys[2].key, static_cast<unsigned>('A'));
    EXPECT_EQ(keys[3].msg, static_cast<UINT>(WM_KEYUP));
    EXPECT_EQ(keys[3].key, static_cast<unsigned>(VK_CONTROL));
    // With Ctrl held, TranslateMessage turns a letter into its control code. A is the first letter
    // and so gives 0x01.
    EXPECT_EQ(win.typed(), std::wstring(1, L'\x01')) << "Ctrl+A, not the letter";
  }
  // "ctrl", "A": the A key, without Shift.
  win.clear();
  platform::key_combo({"ctrl", "A"});
  ASSERT_TRUE(win.wait_count({WM_KEYUP}, 2));
  for (const Seen& s : win.seen({WM_KEYDOWN})) EXPECT_NE(s.key, static_cast<unsigned>(VK_SHIFT));

  // Held keys: Shift down, a letter, Shift up.
  win.clear();
  platform::key_down("shift");
  platform::key_press("b");
  platform::key_up("shift");
  // Two releases are awaited, that of B and that of Shift. The capital in typed() then shows that
  // Shift was still down when the letter was pressed.
  ASSERT_TRUE(win.wait_count({WM_KEYUP}, 2));
  EXPECT_EQ(win.typed(), L"B");
}

TEST_F(Desktop, TextOfAnyScriptIsTypedAsItsCharacters) {
  TestWindow win(L"text " + unique_marker(), 100, 100, 500, 300);
  // Chinese, a character beyond U+FFFF (two UTF-16 units), an emoji, and
  // the control characters that name keys.
  const std::string text = "Tarvelo 求职助理：前端工程师 𠀀😀\tok\n";
  // The newline is typed as the Enter key, whose WM_CHAR is a carriage return, so the expected
  // text ends in \r. The two characters written as \U escapes take two UTF-16 units each, which
  // the comparison of sizes below includes.
  const std::wstring expect = L"Tarvelo 求职助理：前端工程师 \U00020000\U0001F600\tok\r";
  platform::type_text(text);
  ASSERT_TRUE(eventually([&] { return win.typed().size() >= expect.size(); })) << platform::win::narrow(win.typed());
  EXPECT_EQ(win.typed(), expect);
  std::vector<unsigned> named;
  // VK_PACKET is the key that Windows reports for characters sent as Unicode rather than as keys.
  // Leaving those out shows which real keys were pressed: only Tab and Enter.
  for (const Seen& s : win.seen({WM_KEYDOWN}))
    if (s.key != VK_PACKET) named.push_back(s.key);
  EXPECT_EQ(named, (std::vector<unsigned>{VK_TAB, VK_RETURN}));

  // The empty text is typed into a window that has seen every release.
  ASSERT_TRUE(win.settle());
  win.clear();
  platform::type_text("");
  // That nothing arrives cannot be polled for, so the test gives stray input a fixed time to show
  // itself.
  sleep_ms(100);
  EXPECT_TRUE(win.input_seen().empty());
}

// ------------------------------------------------------------ fail-safe and pause

TEST_F(Desktop, FailSafeInEachCornerLetsNothingThrough) {
  TestWindow win(L"fail-safe " + unique_marker(), 100, 100, 500, 300);
  const Point s = platform::screen_size();
  // The last pixel is at size - 1: on a screen of 1920 by 1080 the corners are (0, 0), (1919, 0),
  // (0, 1079) and (1919, 1079).
  for (Point c : {Point{0, 0}, Point{s.x - 1, 0}, Point{0, s.y - 1}, Point{s.x - 1, s.y - 1}}) {
    platform::move_to(c.x, c.y);  // the pointer was not in a corner before this move
    ASSERT_EQ(platform::pointer_position(), c);
    // The window has to hold the keyboard, or keys that slipped through would go elsewhere and the
    // test would pass without proof. to_front() uses window calls and no input, so the fail-safe
    // does not stop it.
    win.to_front();
    win.clear();
    // Every kind of action is tried, both forms of move_to and the releases included. Each must
    // throw before it sends anything, which the pointer's place and the window's record show
    // below.
    EXPECT_THROW(platform::move_to(300, 300), platform::FailSafe);
    EXPECT_THROW(platform::move_to(300, 300, 0.1), platform::FailSafe);
    EXPECT_THROW(platform::button_down(), platform::FailSafe);
    EXPECT_THROW(platform::button_up(platform::Button::right), platform::FailSafe);
    EXPECT_THROW(platform::wheel_notch(-1), platform::FailSafe);
    EXPECT_THROW(platform::key_press("a"), platform::FailSafe);
    EXPECT_THROW(platform::key_down("ctrl"), platform::FailSafe);
    EXPECT_THROW(platform::key_up("ctrl"), platform::FailSafe);
    EXPECT_THROW(platform::key_combo({"ctrl", "v"}), platform::FailSafe);
    EXPECT_THROW(platform::type_text("你好"), platform::FailSafe);
    EXPECT_EQ(platform::pointer_position(), c) << "nothing moved";
    // Off: the same actions work (and reach the window in front).
    platform::set_fail_safe(false);
    platform::key_press("a");
    platform::set_fail_safe(true);
    // The "a" also serves as a marker. Input arrives in the order in which it was sent, so
    // anything that the refused calls had let through would be recorded before this character.
    ASSERT_TRUE(win.wait_count({WM_CHAR}, 1));
    const auto got = win.input_seen();
    EXPECT_EQ(win.typed(), L"a") << "only the key pressed with the fail-safe off arrived";
    // The release of the key may or may not have arrived by now, so the kinds of the events are
    // checked and not their number.
    for (const Seen& e : got) EXPECT_TRUE(e.msg == WM_KEYDOWN || e.msg == WM_KEYUP || e.msg == WM_CHAR) << e.msg;
    platform::set_fail_safe(false);
    // One pixel to the side is enough to leave the corner: (0, 0) becomes (1, 0), and (1919, 0)
    // becomes (1918, 0). The fail-safe is off for this step because the pointer starts in the
    // corner.
    platform::move_to(c.x == 0 ? 1 : c.x - 1, c.y);
    platform::set_fail_safe(true);
    // Besides showing that moves work again, this puts the pointer in open space, from where the
    // next round's move into a corner is allowed.
    EXPECT_NO_THROW(platform::move_to(600, 300));
  }
}

TEST_F(Desktop, AutomaticPauseWaitsAfterEachAction) {
  platform::set_auto_pause(0.15);
  EXPECT_DOUBLE_EQ(platform::auto_pause(), 0.15);
  const auto t0 = Clock::now();
  platform::move_to(300, 300);
  platform::move_to(310, 300);
  const double took = std::chrono::duration<double>(Clock::now() - t0).count();
  // A negative pause counts as none, so auto_pause() then reads 0.
  platform::set_auto_pause(-1);
  EXPECT_EQ(platform::auto_pause(), 0);
  // The pause follows each action, so both pauses fall inside the measured time: 2 x 0.15 s = 0.3
  // s.
  EXPECT_GE(took, 0.3);
  const auto t1 = Clock::now();
  for (int i = 0; i < 20; ++i) platform::move_to(320 + i, 300);
  // With the earlier pause still in force, these 20 moves would take at least 3 s.
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - t1).count(), 1.0);
}

// ------------------------------------------------------------ screen

TEST_F(Desktop, CaptureIsThePaintedWindowPixelForPixel) {
  // The odd width matters: a row of 321 pixels has 963 bytes, which a Windows bitmap with 24 bits
  // per pixel pads to 964. A capture that kept the padding would be skewed from the second row on.
  TestWindow win(L"capture " + unique_marker(), 150, 120, 321, 203, WS_POPUP, true);
  ASSERT_TRUE(eventually([&] { return win.painted_.load(); }));
  // The flag says that the drawing calls are done, not that the screen shows the result yet.
  sleep_ms(100);
  const Point o = win.client_origin();
  // Returns the number of wrong pixels, so a bad capture gives one failure with a count instead of
  // one per pixel. The image is packed with no gaps: pixel (2, 1) of an image 321 wide starts at
  // byte (321 + 2) * 3 = 969.
  auto expect_pattern = [](const platform::Image& img, int left, int top, int w, int h) {
    int wrong = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const std::uint8_t* p = &img.rgb[(static_cast<std::size_t>(top + y) * img.width + left + x) * 3];
        const std::uint32_t want = pattern_rgb(x, y);
        if (p[0] != (want >> 16 & 0xFF) || p[1] != (want >> 8 & 0xFF) || p[2] != (want & 0xFF)) ++wrong;
      }
    return wrong;
  };
  const platform::Image region = platform::capture_region(o.x, o.y, 321, 203);
  ASSERT_EQ(region.width, 321);
  ASSERT_EQ(region.height, 203);
  ASSERT_EQ(region.rgb.size(), 321u * 203u * 3u);
  EXPECT_EQ(expect_pattern(region, 0, 0, 321, 203), 0) << "pixels that differ";

  // In a capture of the whole screen the window stands where the pointer
  // says it does.
  const platform::Image whole = platform::capture_screen();
  EXPECT_EQ((Point{whole.width, whole.height}), platform::screen_size());
  platform::move_to(o.x + 10, o.y + 20);
  const Point p = platform::pointer_position();
  // The whole screen was captured before the pointer moved onto the window. Taking the offsets 10
  // and 20 off the pointer's position gives the window's corner, so pointer and capture must agree
  // on the coordinates.
  EXPECT_EQ(expect_pattern(whole, p.x - 10, p.y - 20, 321, 203), 0);

  // An empty region, one that starts left of the screen, one that runs 5 pixels over the right
  // edge, and one whose size in bytes, 10 x 2^30 x 3, does not fit in 32 bits. All are refused,
  // not cut to fit.
  EXPECT_THROW(platform::capture_region(0, 0, 0, 10), platform::Error);
  EXPECT_THROW(platform::capture_region(-1, 0, 10, 10), platform::Error);
  EXPECT_THROW(platform::capture_region(whole.width - 5, 0, 10, 10), platform::Error);
  EXPECT_THROW(platform::capture_region(0, 0, 10, 1 << 30), platform::Error);
}

TEST_F(Desktop, DisplayScaleIsTheSystemsScale) {
  // Wine's shcore answers 100 % at any DPI; Windows answers 125, 150, ...
  EXPECT_DOUBLE_EQ(platform::display_scale(), 1.0);
}

// ------------------------------------------------------------ clipboard

void raw_set(UINT format, const void* data, std::size_t bytes) {
  ASSERT_TRUE(OpenClipboard(nullptr));
  EmptyClipboard();
  // The clipboard wants movable global memory. Once SetClipboardData succeeds the system owns the
  // block, so it is not freed here.
  HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, bytes);
  std::memcpy(GlobalLock(h), data, bytes);
  GlobalUnlock(h);
  EXPECT_NE(SetClipboardData(format, h), nullptr);
  CloseClipboard();
}

std::optional<std::wstring> raw_get() {
  // A failed open returns a text that no test expects, so it cannot be mistaken for nullopt, which
  // means that the clipboard holds no text.
  if (!OpenClipboard(nullptr)) return L"<cannot open>";
  std::optional<std::wstring> out;
  if (HANDLE h = GetClipboardData(CF_UNICODETEXT)) {
    out = std::wstring(static_cast<const wchar_t*>(GlobalLock(h)));
    GlobalUnlock(h);
  }
  CloseClipboard();
  return out;
}

TEST_F(Desktop, ClipboardBothWays) {
  const std::string text = "职位描述：负责后端开发\r\n要求 3 年经验 😀𠀀";
  platform::clipboard_set(text);
  // Read back through plain Win32 calls and not through clipboard_get, so that matching mistakes
  // in the layer's two directions cannot cancel each other out.
  EXPECT_EQ(raw_get(), std::optional<std::wstring>(L"职位描述：负责后端开发\r\n要求 3 年经验 😀\U00020000"));
  EXPECT_EQ(platform::clipboard_get(), text);

  const std::wstring other = L"另一个程序复制的文字";
  // The size is in bytes and includes the closing null, which readers of CF_UNICODETEXT rely on to
  // find the end.
  raw_set(CF_UNICODETEXT, other.c_str(), (other.size() + 1) * sizeof(wchar_t));
  EXPECT_EQ(platform::clipboard_get(), platform::win::narrow(other));

  // Text in the older 8-bit form reads as text too.
  const char ansi[] = "plain ANSI text";
  // Windows offers CF_UNICODETEXT by itself when only CF_TEXT was stored. sizeof takes in the
  // closing null here as well.
  raw_set(CF_TEXT, ansi, sizeof ansi);
  EXPECT_EQ(platform::clipboard_get(), std::string(ansi));

  // The empty text empties it: no text at all, not "".
  platform::clipboard_set("");
  EXPECT_FALSE(IsClipboardFormatAvailable(CF_UNICODETEXT));
  EXPECT_EQ(platform::clipboard_get(), std::nullopt);

  // Something that is not text.
  const std::uint32_t dib_like[4] = {1, 2, 3, 4};
  // Windows makes no text out of a registered private format, so the clipboard is not empty and
  // yet has no text to give.
  raw_set(RegisterClipboardFormatW(L"Tarvelo test data"), dib_like, sizeof dib_like);
  EXPECT_EQ(platform::clipboard_get(), std::nullopt);
}

// Another program holds the clipboard open for `ms`.
class ClipboardHolder {
 public:
  explicit ClipboardHolder(int ms) {
    // The constructor returns only after the attempt to open the clipboard, so the test's next
    // call meets a clipboard that is already held.
    std::promise<void> opened;
    auto fut = opened.get_future();
    thread_ = std::thread([ms, &opened] {
      // The thread opens the clipboard in the name of a window of its own. That keeps other
      // windows out just as another program would, even though it runs in this process.
      HWND w = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
      const bool ok = OpenClipboard(w);
      // Reported even if the open failed, since the constructor would otherwise wait for ever.
      opened.set_value();
      if (ok) {
        sleep_ms(ms);
        // The clipboard must be closed by the thread that opened it, so the holding and the
        // closing stay together here.
        CloseClipboard();
      }
      DestroyWindow(w);
    });
    fut.wait();
  }
  ~ClipboardHolder() { thread_.join(); }

 private:
  std::thread thread_;
};

TEST_F(Desktop, ClipboardHeldByAnotherProgramIsWaitedForThenAnError) {
  {
    ClipboardHolder holder(300);
    const auto t0 = Clock::now();
    platform::clipboard_set("after the wait");
    // The bound is a little under the 300 ms of the holder, because the holder's time starts
    // running before the test takes t0.
    EXPECT_GE(std::chrono::duration<double>(Clock::now() - t0).count(), 0.25);
  }
  EXPECT_EQ(platform::clipboard_get(), "after the wait");
  {
    // Held for longer than clipboard_set is willing to wait, so the call must give up with an
    // error while the clipboard is still taken.
    ClipboardHolder holder(1600);
    try {
      platform::clipboard_set("never");
      FAIL() << "no error";
    } catch (const platform::Error& e) {
      EXPECT_NE(std::string(e.what()).find("clipboard"), std::string::npos) << e.what();
    }
  }
  // The holder's destructor has joined its thread at the end of the block, so the clipboard is
  // free again. The failed call must have left the earlier text in place.
  EXPECT_EQ(platform::clipboard_get(), "after the wait");
}

// ------------------------------------------------------------ windows

HWND plain_window(const std::wstring& title, bool visible = true) {
  return CreateWindowExW(WS_EX_TOOLWINDOW, L"STATIC", title.c_str(), WS_POPUP | (visible ? WS_VISIBLE : 0), 900,
                         600, 40, 30, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
}

std::uint64_t id_of(HWND h) { return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(h)); }

bool has(const std::vector<platform::WindowInfo>& ws, HWND h) {
  return std::any_of(ws.begin(), ws.end(), [&](const auto& w) { return w.id == id_of(h); });
}

TEST_F(Desktop, WindowsByTitleAndWindowsThatVanishMeanwhile) {
  const std::wstring m = unique_marker();
  const std::string m8 = platform::win::narrow(m);
  HWND job = plain_window(L"职位详情 - Tarvelo 测试 " + m);
  HWND open = plain_window(L"打开 " + m);
  HWND hidden = plain_window(L"职位详情 隐藏 " + m, false);
  ASSERT_TRUE(job && open && hidden);

  // This search goes without the marker and may also find windows of other programs, so the test
  // asks only whether its own are among the results.
  auto found = platform::find_windows("职位详情");
  EXPECT_TRUE(has(found, job));
  EXPECT_FALSE(has(found, open));
  EXPECT_FALSE(has(found, hidden)) << "a hidden window is no window to type into";
  for (const auto& w : found) {
    if (w.id == id_of(job)) {
      EXPECT_EQ(w.title, "职位详情 - Tarvelo 测试 " + m8);
    }
  }
  EXPECT_TRUE(has(platform::find_windows("tarVELO 测试 " + m8), job)) << "ASCII letters in any case";
  EXPECT_TRUE(has(platform::find_windows("打开"), open));
  // The empty text is part of every title and so finds the window too.
  EXPECT_TRUE(has(platform::find_windows(""), job));
  // The whole text has to occur in the title. Here only its beginning does, so nothing matches.
  EXPECT_FALSE(has(platform::find_windows("打开 " + m8 + " 不在"), open));

  // Windows that go while the list is read: the walk goes on without them.
  std::vector<HWND> vanishing;
  for (int i = 0; i < 12; ++i) vanishing.push_back(plain_window(L"消失 " + m + L" " + std::to_wstring(i)));
  bool destroyed = false;
  // The hook runs during the walk, with the id of a window. At the first of the twelve it destroys
  // them all, so the walk still has handles ahead of it that are no longer valid. The hook must
  // run on this thread, because only the thread that made the windows can destroy them.
  platform::win::set_window_walk_hook([&](std::uint64_t id) {
    if (destroyed || std::none_of(vanishing.begin(), vanishing.end(), [&](HWND h) { return id_of(h) == id; }))
      return;
    destroyed = true;
    for (HWND h : vanishing) DestroyWindow(h);
  });
  std::vector<platform::WindowInfo> during;
  EXPECT_NO_THROW(during = platform::find_windows(m8));
  // The hook refers to locals of this test, so it has to be taken out before they go.
  platform::win::set_window_walk_hook(nullptr);
  EXPECT_TRUE(destroyed);
  EXPECT_TRUE(has(during, job));
  EXPECT_TRUE(has(during, open));
  for (HWND h : vanishing) EXPECT_FALSE(has(during, h));

  DestroyWindow(job);
  DestroyWindow(open);
  DestroyWindow(hidden);
  EXPECT_TRUE(platform::find_windows(m8).empty());
}

TEST_F(Desktop, FocusedWindowItsProgramAndRectangle) {
  const std::wstring title = L"职位详情 - 测试浏览器 " + unique_marker();
  TestWindow win(title, 210, 130, 640, 420, WS_OVERLAPPEDWINDOW);
  // A control inside it takes the keyboard: the window is still the top-level one.
  HWND edit = nullptr;
  // The control is made on the window's thread, so that it shares that thread's message queue and
  // SetFocus can act on it. run() waits, so `edit` is set when it returns.
  win.run([&] {
    edit = CreateWindowExW(0, L"EDIT", L"", WS_CHILD | WS_VISIBLE, 10, 10, 200, 24, win.hwnd(), nullptr,
                           GetModuleHandleW(nullptr), nullptr);
    SetFocus(edit);
  });
  ASSERT_NE(edit, nullptr);
  ASSERT_TRUE(eventually([] { return platform::focused_window().has_value(); }));
  const auto f = platform::focused_window();
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->id, win.id());
  EXPECT_EQ(f->title, platform::win::narrow(title));

  wchar_t exe[MAX_PATH];
  GetModuleFileNameW(nullptr, exe, MAX_PATH);
  std::wstring name = fs::path(exe).filename().wstring();
  // The layer reports the program's file name in lower case. CharLowerBuffW takes a length and
  // needs no closing null.
  CharLowerBuffW(name.data(), static_cast<DWORD>(name.size()));
  EXPECT_EQ(f->app, platform::win::narrow(name));

  RECT r{};
  // On Windows 10 and later GetWindowRect includes invisible borders for resizing, while the DWM
  // attribute gives the frame that is seen. Where DWM does not answer, the plain rectangle is the
  // expected one.
  if (FAILED(DwmGetWindowAttribute(win.hwnd(), DWMWA_EXTENDED_FRAME_BOUNDS, &r, sizeof r))) GetWindowRect(win.hwnd(), &r);
  EXPECT_EQ(f->x, r.left);
  EXPECT_EQ(f->y, r.top);
  EXPECT_EQ(f->width, r.right - r.left);
  EXPECT_EQ(f->height, r.bottom - r.top);
  // The frame is around the client area.
  const Point o = win.client_origin();
  EXPECT_LE(f->x, o.x);
  EXPECT_LE(f->y, o.y);

  // Minimised or hidden: not the window with the focus any more.
  win.run([&] { ShowWindow(win.hwnd(), SW_MINIMIZE); });
  EXPECT_TRUE(eventually([&] {
    // No focused window at all is a valid answer too, since there may be no other window to take
    // over the foreground.
    const auto g = platform::focused_window();
    return !g || g->id != win.id();
  }));
  win.run([&] { ShowWindow(win.hwnd(), SW_RESTORE); });
  // The window has to be the focused one again, or the check after hiding it would hold from the
  // start and prove nothing.
  win.to_front();
  EXPECT_TRUE(eventually([&] {
    const auto g = platform::focused_window();
    return g && g->id == win.id();
  }));
  win.run([&] { ShowWindow(win.hwnd(), SW_HIDE); });
  EXPECT_TRUE(eventually([&] {
    const auto g = platform::focused_window();
    return !g || g->id != win.id();
  }));
}

// Another window in front (made on a thread of its own, as another program's
// would be): activate_window brings ours back, a minimised one restored.
TEST_F(Desktop, ActivateWindowBringsItToTheFront) {
  const std::wstring m = unique_marker();
  TestWindow site(L"招聘网站 " + m, 100, 100, 400, 300, WS_OVERLAPPEDWINDOW);
  TestWindow other(L"Tarvelo 页面 " + m, 300, 200, 400, 300, WS_OVERLAPPEDWINDOW);
  ASSERT_TRUE(eventually([&] { return GetForegroundWindow() == other.hwnd(); }));
  auto in_front = [](const TestWindow& w) {
    return eventually([&] {
      const auto f = platform::focused_window();
      return f && f->id == w.id();
    });
  };
  EXPECT_TRUE(platform::activate_window(site.id()));
  EXPECT_TRUE(in_front(site));
  EXPECT_TRUE(platform::activate_window(other.id()));
  EXPECT_TRUE(in_front(other));
  site.run([&] { ShowWindow(site.hwnd(), SW_MINIMIZE); });
  EXPECT_TRUE(platform::activate_window(site.id()));
  EXPECT_TRUE(in_front(site));
  EXPECT_FALSE(IsIconic(site.hwnd()));
  // No such window.
  EXPECT_FALSE(platform::activate_window(0));
}

// ------------------------------------------------------------ tray

void raw_click(POINT at, bool right = false) {
  // Clicks by plain Win32 calls, so the tray tests do not depend on the layer's pointer functions
  // or on its fail-safe.
  SetCursorPos(at.x, at.y);
  // Gives the window under the pointer time to notice the move before the click.
  sleep_ms(30);
  INPUT in[2] = {};
  in[0].type = in[1].type = INPUT_MOUSE;
  in[0].mi.dwFlags = right ? MOUSEEVENTF_RIGHTDOWN : MOUSEEVENTF_LEFTDOWN;
  in[1].mi.dwFlags = right ? MOUSEEVENTF_RIGHTUP : MOUSEEVENTF_LEFTUP;
  // Press and release go in one call, so no other input can come between them.
  SendInput(2, in, sizeof(INPUT));
}

// The pop-up menu of this process that is shown now.
std::optional<HMENU> shown_menu() {
  std::optional<HMENU> out;
  EnumWindows(
      [](HWND w, LPARAM lp) -> BOOL {
        wchar_t cls[16] = {0};
        GetClassNameW(w, cls, 16);
        DWORD pid = 0;
        GetWindowThreadProcessId(w, &pid);
        // "#32768" is the window class of pop-up menus. Other programs' menus have the same class,
        // so the process is compared too. A class name too long for the buffer is cut, and can
        // then not equal this one.
        if (std::wstring_view(cls) != L"#32768" || !IsWindowVisible(w) || pid != GetCurrentProcessId()) return TRUE;
        const auto menu = reinterpret_cast<HMENU>(SendMessageW(w, 0x01E1 /* MN_GETHMENU */, 0, 0));
        if (menu != nullptr) *reinterpret_cast<std::optional<HMENU>*>(lp) = menu;
        // FALSE ends the walk, so it stops at the first menu found and goes on past a window that
        // gives no menu.
        return menu == nullptr;
      },
      reinterpret_cast<LPARAM>(&out));
  return out;
}

std::string menu_text(HMENU menu, int pos) {
  wchar_t text[128] = {0};
  GetMenuStringW(menu, static_cast<UINT>(pos), text, 128, MF_BYPOSITION);
  return platform::win::narrow(text);
}

// The hidden window of this process that owns the icon.
HWND own_tray_window() {
  HWND found = nullptr;
  EnumWindows(
      [](HWND w, LPARAM lp) -> BOOL {
        wchar_t cls[64] = {0};
        GetClassNameW(w, cls, 64);
        DWORD pid = 0;
        GetWindowThreadProcessId(w, &pid);
        // Another process may have a window of the same class, hence the check of the process.
        // EnumWindows lists hidden top-level windows as well, so the window need not be visible.
        if (std::wstring_view(cls) == L"TarveloTrayWindow" && pid == GetCurrentProcessId()) {
          *reinterpret_cast<HWND*>(lp) = w;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found;
}

class Tray : public Desktop {
 protected:
  void SetUp() override {
    Desktop::SetUp();
    // GTEST_SKIP in the base SetUp leaves only that function, so without this check the code below
    // would go on with no desktop.
    if (IsSkipped()) return;
    // Windows keeps its icons in the task bar's own controls; these tests
    // find them as Wine shows them, in windows of its tray.
    if (!under_wine()) GTEST_SKIP() << "the tray tests read the notification area as Wine shows it";
    ASSERT_TRUE(platform::desktop_session());
    ASSERT_TRUE(eventually([] { return platform::tray_available(); }, 10)) << "no task bar on the test desktop";
  }

  // Runs the tray loop here (the main thread) while `drive` runs on another
  // thread; the loop is stopped when `drive` returns, whatever happened.
  void run_tray(const platform::TrayIcon& icon, const std::function<void()>& drive) {
    std::atomic<bool> done{false};
    std::thread driver([&] {
      drive();
      done = true;
      platform::tray_stop();
    });
    std::thread watchdog([&] {
      // 600 waits of 100 ms: after about 60 s the loop is stopped even if `drive` has not
      // returned. Normally `done` ends the wait within about 100 ms.
      for (int i = 0; i < 600 && !done; ++i) sleep_ms(100);
      platform::tray_stop();
    });
    platform::tray_run(icon);
    // The loop can end before `drive` does, for example when a menu item calls tray_stop(), so the
    // driver is waited for. Its results are safe to read only after this join.
    driver.join();
    done = true;
    watchdog.join();
  }

  platform::TrayIcon icon(std::function<void()> open, std::function<void()> quit) {
    platform::TrayIcon t;
    t.name = "Tarvelo";
    t.tooltip = platform::win::narrow(tip_);
    t.icon.width = 16;
    t.icon.height = 16;
    // Four bytes per pixel, 1024 in all. An alpha of 0 leaves only the tray's background visible,
    // which the picture test further down relies on.
    t.icon_rgba.assign(16 * 16 * 4, 0);  // fully transparent
    // An entry holds its text, whether it is the default item, and its action. The action may be
    // empty, as tests that click nothing pass {}.
    t.menu = {{"▶ 打开界面", true, std::move(open)}, {"退出 Tarvelo", false, std::move(quit)}};
    return t;
  }

  const std::wstring tip_ = L"Tarvelo · AI求职助理 v测试 " + unique_marker();
};

// A new tooltip while the icon is shown (the send loop's "an opener waits").
TEST_F(Tray, TheTooltipCanChangeWhileTheIconIsShown) {
  const std::wstring waiting = L"Tarvelo · 有一条开场白等你确认 " + unique_marker();
  std::optional<HWND> first, changed;
  auto t = icon([] {}, [] {});
  run_tray(t, [&] {
    first = icon_with_tooltip(tip_, 15);
    if (!first) return;
    platform::tray_set_tooltip(platform::win::narrow(waiting));
    changed = icon_with_tooltip(waiting, 10);
    platform::tray_stop();
  });
  ASSERT_TRUE(first.has_value()) << "no icon with the tooltip in the notification area";
  EXPECT_TRUE(changed.has_value()) << "the icon never showed the new tooltip";
}

TEST_F(Tray, IconWithItsTooltipAClickRunsTheDefaultItemTheMenuQuits) {
  std::atomic<int> opened{0}, quit{0};
  std::optional<HWND> shown;
  std::string item0, item1;
  // GetMenuDefaultItem answers -1 for a menu without a default, so -2 tells that the menu was
  // never read.
  int default_item = -2;
  auto t = icon([&] { ++opened; }, [&] {
    ++quit;
    platform::tray_stop();  // as the program's own item does
  });
  // The driver only gathers values and leaves early when something is missing. The checks follow
  // on the main thread, after run_tray has joined it.
  run_tray(t, [&] {
    shown = icon_with_tooltip(tip_, 15);
    if (!shown) return;
    raw_click(centre_of(*shown));
    eventually([&] { return opened > 0; }, 5);
    raw_click(centre_of(*shown), true);
    std::optional<HMENU> menu;
    if (!eventually([&] { return (menu = shown_menu()).has_value(); }, 5)) return;
    item0 = menu_text(*menu, 0);
    item1 = menu_text(*menu, 1);
    default_item = static_cast<int>(GetMenuDefaultItem(*menu, TRUE, 0));
    RECT r{};
    // The rectangle is in screen coordinates, so its middle can be clicked directly: an item from
    // 100 to 220 is hit at 160.
    GetMenuItemRect(nullptr, *menu, 1, &r);
    raw_click(POINT{(r.left + r.right) / 2, (r.top + r.bottom) / 2});
    eventually([&] { return quit > 0; }, 5);
  });
  ASSERT_TRUE(shown.has_value()) << "no icon with the tooltip in the notification area";
  EXPECT_EQ(opened, 1) << "a click on the icon runs the default item once";
  EXPECT_EQ(item0, "▶ 打开界面");
  EXPECT_EQ(item1, "退出 Tarvelo");
  EXPECT_EQ(default_item, 0) << "the default item is the menu's default (bold) one";
  EXPECT_EQ(quit, 1);
  EXPECT_EQ(opened, 1);
  // The loop ended, and the icon left the notification area with it.
  EXPECT_TRUE(eventually([&] { return !IsWindow(*shown) || !IsWindowVisible(*shown); }, 5));
  EXPECT_EQ(own_tray_window(), nullptr);
}

// All tooltip windows' texts shown now.
std::vector<std::wstring> shown_tooltips() {
  std::vector<std::wstring> out;
  EnumWindows(
      [](HWND w, LPARAM lp) -> BOOL {
        wchar_t cls[64] = {0};
        GetClassNameW(w, cls, 64);
        if (std::wstring_view(cls) != L"tooltips_class32" || !IsWindowVisible(w)) return TRUE;
        wchar_t text[512] = {0};
        DWORD_PTR got = 0;
        // The tooltip windows may belong to other processes, from whose controls GetWindowTextW
        // fetches no text, so the message is sent directly. The limit of 1000 ms keeps a window
        // that hangs from blocking the test.
        SendMessageTimeoutW(w, WM_GETTEXT, 512, reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG, 1000, &got);
        reinterpret_cast<std::vector<std::wstring>*>(lp)->push_back(text);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&out));
  return out;
}

TEST_F(Tray, ANewMenuAndABalloon) {
  // With no icon there is nowhere to show a message, so tray_notify throws, while a new menu is
  // accepted without effect.
  EXPECT_THROW(platform::tray_notify("Tarvelo", "no icon"), platform::Error);
  EXPECT_NO_THROW(platform::tray_set_menu({}));  // no icon: nothing happens

  std::atomic<int> opened{0}, paused{0};
  std::optional<HWND> shown;
  std::string item0;
  int default_item = -2;
  bool balloon = false;
  run_tray(icon([&] { ++opened; }, {}), [&] {
    shown = icon_with_tooltip(tip_, 15);
    if (!shown) return;
    // The menu is replaced from the driver's thread while the loop runs. The default is now the
    // second item, so a left click must follow the flag and not the position.
    platform::tray_set_menu({{"退出 Tarvelo", false, {}}, {"⏸ 暂停发送", true, [&] { ++paused; }}});
    sleep_ms(200);
    raw_click(centre_of(*shown));
    eventually([&] { return paused > 0; }, 5);
    raw_click(centre_of(*shown), true);
    std::optional<HMENU> menu;
    if (!eventually([&] { return (menu = shown_menu()).has_value(); }, 5)) return;
    item0 = menu_text(*menu, 0);
    default_item = static_cast<int>(GetMenuDefaultItem(*menu, TRUE, 0));
    // Escape closes the menu. While a pop-up menu is open it runs a message loop of its own, so
    // the balloon is asked for only once the menu has gone.
    INPUT esc[2] = {};
    esc[0].type = esc[1].type = INPUT_KEYBOARD;
    esc[0].ki.wVk = esc[1].ki.wVk = VK_ESCAPE;
    esc[1].ki.dwFlags = KEYEVENTF_KEYUP;
    SendInput(2, esc, sizeof(INPUT));
    eventually([] { return !shown_menu().has_value(); }, 5);
    SetCursorPos(600, 500);
    platform::tray_notify("Tarvelo 已暂停发送", "招聘网站提示了风险，今天的发送已暂停");
    // The balloon is looked for among the tooltip windows by a part of its message, so its title
    // and layout do not matter.
    balloon = eventually([] {
      for (const std::wstring& t : shown_tooltips())
        if (t.find(L"今天的发送已暂停") != std::wstring::npos) return true;
      return false;
    }, 5);
  });
  ASSERT_TRUE(shown.has_value()) << "no icon with the tooltip in the notification area";
  EXPECT_EQ(paused, 1) << "a click runs the new default item";
  EXPECT_EQ(opened, 0);
  EXPECT_EQ(item0, "退出 Tarvelo");
  EXPECT_EQ(default_item, 1);
  EXPECT_TRUE(balloon) << "no balloon with the message";
}

TEST_F(Tray, IconComesBackWhenTheTaskBarStartsAgain) {
  std::optional<HWND> first, again;
  run_tray(icon({}, {}), [&] {
    first = icon_with_tooltip(tip_, 15);
    if (!first) return;
    // The task bar forgets every icon when Explorer restarts: take ours away
    // as it would, then say what a new task bar says to every window.
    NOTIFYICONDATAW nid{};
    // An icon is identified by its window and its number. If these were not the ones that the
    // layer uses, nothing would be deleted, the wait below would run out and the test would fail.
    nid.cbSize = sizeof nid;
    nid.hWnd = own_tray_window();
    nid.uID = 1;
    Shell_NotifyIconW(NIM_DELETE, &nid);
    // The old icon has to be gone first, or the search below could find it again and take it for
    // the new one.
    if (!eventually([&] { return !IsWindow(*first) || !IsWindowVisible(*first); }, 5)) return;
    // The registered name gives the same message number in every process. The broadcast reaches
    // hidden top-level windows too, such as the one that owns the icon.
    PostMessageW(HWND_BROADCAST, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
    again = icon_with_tooltip(tip_, 15);
  });
  ASSERT_TRUE(first.has_value()) << "no icon with the tooltip in the notification area";
  EXPECT_TRUE(again.has_value()) << "the icon did not come back";
}

TEST_F(Tray, IconFromTheFileElseFromThePixels) {
  // The picture that the icon window shows: how many colours it has.
  auto colours = [](HWND icon) {
    RECT r{};
    GetWindowRect(icon, &r);
    const Point o = platform::win::from_system(r.left, r.top);
    const platform::Image img = platform::capture_region(o.x, o.y, r.right - r.left, r.bottom - r.top);
    std::vector<std::uint32_t> seen;
    for (std::size_t i = 0; i + 2 < img.rgb.size(); i += 3) {
      const std::uint32_t c = img.rgb[i] << 16 | img.rgb[i + 1] << 8 | img.rgb[i + 2];
      if (std::find(seen.begin(), seen.end(), c) == seen.end()) seen.push_back(c);
    }
    return seen.size();
  };
  // Zero stays if the icon is never found, and then both checks at the end fail.
  std::size_t from_file = 0, transparent = 0;
  platform::TrayIcon with_file = icon({}, {});
  // The transparent pixels stay set beside the path. If the file were not used, the icon would
  // show a single colour and the check for more than 4 would fail.
  with_file.icon_path = platform::win::narrow(
      (fs::path(TARVELO_SOURCE_DIR) / "assets" / "tarvelo.ico").wstring());
  run_tray(with_file, [&] {
    if (auto shown = icon_with_tooltip(tip_, 15)) {
      // Moves the pointer off the icon and waits, since a tooltip or a highlight would add colours
      // to the capture.
      SetCursorPos(600, 500);
      sleep_ms(300);
      from_file = colours(*shown);
    }
  });
  run_tray(icon({}, {}), [&] {
    if (auto shown = icon_with_tooltip(tip_, 15)) {
      SetCursorPos(600, 500);
      sleep_ms(300);
      transparent = colours(*shown);
    }
  });
  EXPECT_GT(from_file, 4u) << "the picture of assets/tarvelo.ico";
  EXPECT_EQ(transparent, 1u) << "a fully transparent icon shows only the tray behind it";
}

TEST_F(Tray, StopBeforeRunIsNotLostAndTheLoopRunsOnce) {
  // A stop that comes before the loop starts is remembered, so the run below returns at once
  // instead of waiting for another stop.
  platform::tray_stop();
  const auto t0 = Clock::now();
  platform::tray_run(icon({}, {}));
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - t0).count(), 2.0);
  EXPECT_EQ(own_tray_window(), nullptr);

  std::atomic<bool> second_refused{false};
  run_tray(icon({}, {}), [&] {
    // Waits until the first loop has its window, so the second call surely meets a running one.
    // That call must throw and not block.
    eventually([] { return own_tray_window() != nullptr; }, 5);
    try {
      platform::tray_run(icon({}, {}));
    } catch (const platform::Error&) {
      second_refused = true;
    }
  });
  EXPECT_TRUE(second_refused) << "one icon loop at a time";
}

// ------------------------------------------------------------ PNG

// A PNG file decoded by the system's decoder, converted to 8-bit RGB by it.
platform::Image wic_decode(const std::string& png) {
  platform::Image out;
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  IWICImagingFactory* factory = nullptr;
  IWICStream* stream = nullptr;
  IWICBitmapDecoder* decoder = nullptr;
  IWICBitmapFrameDecode* frame = nullptr;
  IWICBitmapSource* rgb = nullptr;
  // Each step runs only if the one before it succeeded, and `hr` keeps the first failure. Objects
  // that were never made stay null and are passed over when the others are released.
  HRESULT hr = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                reinterpret_cast<void**>(&factory));
  if (SUCCEEDED(hr)) hr = factory->CreateStream(&stream);
  // The stream reads from the caller's string without copying it, so `png` must outlive the
  // decoder, which it does here. The const_cast only satisfies the signature.
  if (SUCCEEDED(hr))
    hr = stream->InitializeFromMemory(reinterpret_cast<BYTE*>(const_cast<char*>(png.data())),
                                      static_cast<DWORD>(png.size()));
  if (SUCCEEDED(hr)) hr = factory->CreateDecoderFromStream(stream, nullptr, WICDecodeMetadataCacheOnDemand, &decoder);
  if (SUCCEEDED(hr)) hr = decoder->GetFrame(0, &frame);
  // This format stores red, green and blue in that byte order, as Image::rgb does. The "BGR"
  // format would swap two channels.
  if (SUCCEEDED(hr)) hr = WICConvertBitmapSource(GUID_WICPixelFormat24bppRGB, frame, &rgb);
  UINT w = 0, h = 0;
  if (SUCCEEDED(hr)) hr = rgb->GetSize(&w, &h);
  if (SUCCEEDED(hr)) {
    out.width = static_cast<int>(w);
    out.height = static_cast<int>(h);
    out.rgb.resize(static_cast<std::size_t>(w) * h * 3);
    // A row takes exactly w * 3 bytes, without padding, as in the layer's own images.
    hr = rgb->CopyPixels(nullptr, w * 3, static_cast<UINT>(out.rgb.size()), out.rgb.data());
  }
  // Released in the reverse order of their making, and before CoUninitialize, after which no COM
  // object may be touched.
  for (IUnknown* p : std::initializer_list<IUnknown*>{rgb, frame, decoder, stream, factory})
    if (p != nullptr) p->Release();
  CoUninitialize();
  // The error is thrown only after the clean-up, so a failed decode leaves no object behind.
  if (FAILED(hr)) throw platform::win::error("cannot decode the PNG image", static_cast<DWORD>(hr));
  return out;
}

std::string read_bytes(const fs::path& p) {
  // Binary mode is needed: in text mode Windows would change \r\n and stop at the byte 0x1A, and
  // both occur in a PNG signature. A file that is missing gives an empty string, which the decoder
  // then rejects.
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(Png, EncodedPixelsDecodeExactly) {
  // The decoder first, on a file that another encoder wrote (with filters
  // of every kind): 7x5 pixels, (x*40, y*60, x*y*9).
  const platform::Image fixture =
      wic_decode(read_bytes(fs::path(TARVELO_SOURCE_DIR) / "tests" / "data" / "png" / "gradient-7x5.png"));
  ASSERT_EQ(fixture.width, 7);
  ASSERT_EQ(fixture.height, 5);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 7; ++x) {
      // No value wraps round: the largest are 6 * 40 = 240, 4 * 60 = 240 and 6 * 4 * 9 = 216.
      // Pixel (2, 1) starts at byte (7 + 2) * 3 = 27 and must be (80, 60, 18).
      const std::uint8_t* p = &fixture.rgb[(static_cast<std::size_t>(y) * 7 + x) * 3];
      EXPECT_EQ(p[0], x * 40);
      EXPECT_EQ(p[1], y * 60);
      EXPECT_EQ(p[2], x * y * 9);
    }

  // The fixed seed gives the same pixels in each run, so a failure can be repeated.
  std::mt19937 rng(12345);
  // Random bytes hardly compress. The largest image has 301 * 123 * 3 = 111069 of them, more than
  // the 65535 that one stored deflate block can hold, so the encoder's handling of long data is
  // tried too.
  for (Point size : {Point{1, 1}, Point{7, 3}, Point{3, 7}, Point{301, 123}}) {
    platform::Image img;
    img.width = size.x;
    img.height = size.y;
    img.rgb.resize(static_cast<std::size_t>(size.x) * size.y * 3);
    for (auto& b : img.rgb) b = static_cast<std::uint8_t>(rng());
    const std::string png = platform::encode_png(img);
    ASSERT_GE(png.size(), 8u);
    EXPECT_EQ(png.compare(0, 8, "\x89PNG\r\n\x1a\n"), 0);
    const platform::Image back = wic_decode(png);
    EXPECT_EQ(back.width, img.width);
    EXPECT_EQ(back.height, img.height);
    EXPECT_EQ(back.rgb, img.rgb) << size.x << "x" << size.y;
  }
  platform::Image bad;
  bad.width = 4;
  bad.height = 4;
  // The size promises 4 * 4 * 3 = 48 bytes. No bytes at all and 47 bytes are both refused, so the
  // encoder does not read past the end of the pixels.
  EXPECT_THROW(platform::encode_png(bad), platform::Error);
  bad.rgb.resize(4 * 4 * 3 - 1);
  EXPECT_THROW(platform::encode_png(bad), platform::Error);
}

}  // namespace
}  // namespace tarvelo
