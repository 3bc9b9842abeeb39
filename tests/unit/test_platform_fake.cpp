// The in-memory desktop that the unit tests of everything above the platform
// layer rely on: its fail-safe, its event log, its clipboard and its scripts.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/fake/fake_platform.h"

namespace tarvelo::platform {
namespace {

// The fake keeps its state in the process, not in this object. Resetting it on both sides means
// that a test neither inherits a pointer, hook or queue nor leaves one to another suite in the
// same program.
class FakePlatform : public ::testing::Test {
 protected:
  void SetUp() override { fake::reset(); }
  void TearDown() override { fake::reset(); }
};

// Every input action, as a callable, for table-driven checks.
struct Action {
  const char* name;
  std::function<void()> run;
};

// The fail-safe test runs this whole list in every corner, so an input action not added here goes
// unchecked. The entries need no preparation, such as a button pressed before button_up, because
// each must be refused before it acts.
std::vector<Action> all_input_actions() {
  return {
      {"move_to", [] { move_to(100, 100); }},
      {"move_to over a duration", [] { move_to(100, 100, 0.5); }},
      {"button_down", [] { button_down(); }},
      {"button_up", [] { button_up(Button::left); }},
      {"wheel up", [] { wheel_notch(1); }},
      {"wheel down", [] { wheel_notch(-1); }},
      {"key_press", [] { key_press("a"); }},
      {"key_down", [] { key_down("ctrl"); }},
      {"key_up", [] { key_up("ctrl"); }},
      {"key_combo", [] { key_combo({"ctrl", "c"}); }},
      {"type_text", [] { type_text("hello"); }},
  };
}

TEST_F(FakePlatform, DefaultsArePlausibleDesktop) {
  EXPECT_EQ(screen_size(), (Point{1920, 1080}));
  // The pointer starts in the centre, 1920/2 and 1080/2, far from the corners that would make the
  // first action throw.
  EXPECT_EQ(pointer_position(), (Point{960, 540}));
  EXPECT_TRUE(fail_safe());
  EXPECT_DOUBLE_EQ(display_scale(), 1.0);
  EXPECT_FALSE(clipboard_get().has_value());
  EXPECT_TRUE(fake::events().empty());
}

TEST_F(FakePlatform, FailSafeRefusesEveryInputActionInEveryCorner) {
  fake::set_screen_size(800, 600);
  // Coordinates start at 0, so the last column of an 800-pixel width is 799 and the last row of
  // 600 is 599.
  const std::vector<Point> corners = {{0, 0}, {799, 0}, {0, 599}, {799, 599}};
  for (const Point& c : corners) {
    for (const auto& a : all_input_actions()) {
      // The pointer is put back before each action. If a move_to did get through, it would take
      // the pointer out of the corner, and the actions after it would no longer be tested there.
      fake::set_pointer(c.x, c.y);
      EXPECT_THROW(a.run(), FailSafe) << a.name << " at " << c.x << "," << c.y;
    }
  }
  // A refused action leaves no trace: no event, no move, no held key.
  EXPECT_TRUE(fake::events().empty());
  // This is the last corner of the loop. Both move_to entries aimed at (100, 100), so the pointer
  // would be there had they run.
  EXPECT_EQ(pointer_position(), (Point{799, 599}));
  EXPECT_TRUE(fake::held_keys().empty());
  // FailSafe is a platform::Error, so callers that catch Error see it too.
  fake::set_pointer(0, 0);
  EXPECT_THROW(type_text("x"), Error);
}

TEST_F(FakePlatform, FailSafeIgnoresEdgesNextToCornersAndCanBeTurnedOff) {
  fake::set_screen_size(800, 600);
  // Each of the first four points is one pixel away from a corner, and the last lies in the middle
  // of the top edge. Only the exact corner pixel trips the fail-safe.
  for (const Point& p : std::vector<Point>{{1, 0}, {0, 1}, {798, 599}, {799, 598}, {400, 0}}) {
    fake::set_pointer(p.x, p.y);
    EXPECT_NO_THROW(key_press("a")) << p.x << "," << p.y;
  }
  fake::set_pointer(0, 0);
  set_fail_safe(false);
  EXPECT_NO_THROW(button_down());
  EXPECT_NO_THROW(move_to(5, 5));
  // Five key presses from the loop, one button_down and one move_to make 7. set_pointer stands for
  // the user's hand and is not logged.
  EXPECT_EQ(fake::events().size(), 7u);
}

TEST_F(FakePlatform, MoveIntoCornerSucceedsButTheNextActionTrips) {
  // Off-screen targets clamp to the edge, which can be a corner.
  move_to(-50, 2000, 0.25);
  EXPECT_EQ(pointer_position(), (Point{0, 1079}));
  EXPECT_THROW(button_down(), FailSafe);
  // The log keeps the target as it was requested, not the clamped position, and has no entry for
  // the refused button_down.
  EXPECT_EQ(fake::event_lines(), (std::vector<std::string>{"move_to -50 2000 0.25"}));
  // Reading the pointer and the screen are not input actions.
  EXPECT_NO_THROW(pointer_position());
  EXPECT_NO_THROW(capture_screen());
  EXPECT_NO_THROW(clipboard_set("still fine"));
}

TEST_F(FakePlatform, EventLogKeepsOrderAndFields) {
  move_to(10, 20);
  move_to(30, 40, 0.5);
  button_down();
  button_up();
  button_down(Button::right);
  button_up(Button::right);
  wheel_notch(1);
  wheel_notch(-1);
  key_press("enter");
  key_combo({"ctrl", "shift", "a"});
  type_text("你好, world");
  clipboard_set("x");
  // A key_combo is logged as its single keys, pressed in the given order and released in reverse,
  // so ctrl is down for the whole time that a is. A call without a button is logged as primary,
  // and a move without a duration as 0 seconds.
  EXPECT_EQ(fake::event_lines(), (std::vector<std::string>{
                                     "move_to 10 20 0",
                                     "move_to 30 40 0.5",
                                     "button_down primary",
                                     "button_up primary",
                                     "button_down right",
                                     "button_up right",
                                     "wheel 1",
                                     "wheel -1",
                                     "key_press enter",
                                     "key_down ctrl",
                                     "key_down shift",
                                     "key_down a",
                                     "key_up a",
                                     "key_up shift",
                                     "key_up ctrl",
                                     "type_text 你好, world",
                                     "clipboard_set x",
                                 }));
  const auto ev = fake::events();
  // Indexes follow the calls above: 1 is the timed move, 4 the press of the right button, 7 the
  // downward notch.
  EXPECT_EQ(ev[1].kind, fake::EventKind::move_to);
  EXPECT_EQ(ev[1].x, 30);
  EXPECT_EQ(ev[1].y, 40);
  EXPECT_DOUBLE_EQ(ev[1].seconds, 0.5);
  EXPECT_EQ(ev[4].button, Button::right);
  EXPECT_EQ(ev[7].direction, -1);
  EXPECT_EQ(pointer_position(), (Point{30, 40}));
  EXPECT_TRUE(fake::held_keys().empty());
  EXPECT_TRUE(fake::held_buttons().empty());
  fake::clear_events();
  EXPECT_TRUE(fake::events().empty());
}

TEST_F(FakePlatform, RejectsUnknownKeysAndWheelAmounts) {
  // Refused are the empty name, a misspelt one, two characters, f13, a control character and a
  // letter outside ASCII. Newline and tab are accepted further down, so not every control
  // character is an error.
  for (const char* bad : {"", "ctl", "ab", "f13", "\x01", "é"}) EXPECT_THROW(key_press(bad), Error) << bad;
  // The whole combo is checked before its first key goes down. Otherwise ctrl would stay held
  // after the throw.
  EXPECT_THROW(key_combo({"ctrl", "nope"}), Error);
  // One call is one notch, so only 1 and -1 are valid. To scroll further, a caller repeats the
  // call.
  for (int d : {0, 2, -3}) EXPECT_THROW(wheel_notch(d), Error) << d;
  EXPECT_TRUE(fake::events().empty());  // key_combo recorded none of its keys
  // Names are matched in any case (F1, Enter), and some keys have a second name: return, escape
  // and control.
  for (const char* good : {"a", "A", "1", " ", "enter", "tab", "esc", "backspace", "ctrl", "alt",
                           "shift", "win", "up", "down", "left", "right", "home", "end", "pageup",
                           "pagedown", "delete", "space", "f1", "f12", "F1", "Enter", "return", "escape",
                           "control", "\n", "\t"})
    EXPECT_NO_THROW(key_press(good)) << good;
}

TEST_F(FakePlatform, HeldKeysAndButtonsFollowDownAndUp) {
  key_down("shift");
  button_down(Button::left);
  // Both lists are read while the key and the button are still down; the releases below must empty
  // them again.
  EXPECT_EQ(fake::held_keys(), (std::vector<std::string>{"shift"}));
  EXPECT_EQ(fake::held_buttons(), (std::vector<Button>{Button::left}));
  key_up("shift");
  button_up(Button::left);
  EXPECT_TRUE(fake::held_keys().empty());
  EXPECT_TRUE(fake::held_buttons().empty());
}

TEST_F(FakePlatform, ClipboardSetGetAndEmpty) {
  clipboard_set("第一");
  EXPECT_EQ(clipboard_get(), "第一");
  // An empty text and an empty clipboard are the same thing here: reading gives no value, not an
  // empty string. The call is still logged, which explains the trailing blank in the last expected
  // line.
  clipboard_set("");
  EXPECT_FALSE(clipboard_get().has_value());
  fake::set_clipboard("from another program");
  EXPECT_EQ(clipboard_get(), "from another program");
  // Only the program's own clipboard_set is an event.
  EXPECT_EQ(fake::event_lines(), (std::vector<std::string>{"clipboard_set 第一", "clipboard_set "}));
}

TEST_F(FakePlatform, ScriptedCopiesFollowCtrlC) {
  // Each ctrl+c takes the next entry from this queue and puts it on the clipboard, as a page being
  // copied would.
  fake::script_copies({"page one", std::nullopt, "page three"});
  // A bare c must not use up an entry either, or "page one" would be gone before the first real
  // copy.
  key_press("c");  // no ctrl: not a copy
  EXPECT_FALSE(clipboard_get().has_value());
  key_combo({"ctrl", "c"});
  EXPECT_EQ(clipboard_get(), "page one");
  // Ctrl held by a separate key_down counts just like a key_combo, so code that presses the keys
  // one by one gets the scripted copies too.
  key_down("ctrl");
  key_press("c");
  key_up("ctrl");
  EXPECT_FALSE(clipboard_get().has_value());  // nullopt empties it
  key_combo({"ctrl", "a"});                   // not a copy
  EXPECT_FALSE(clipboard_get().has_value());
  key_combo({"ctrl", "c"});
  EXPECT_EQ(clipboard_get(), "page three");
  fake::push_copy("named differently");
  // The copy is recognised by key, not by spelling: the other name for ctrl and a capital C work
  // as well.
  key_combo({"Control", "C"});
  EXPECT_EQ(clipboard_get(), "named differently");
  key_combo({"ctrl", "c"});  // queue empty: clipboard unchanged
  EXPECT_EQ(clipboard_get(), "named differently");
}

TEST_F(FakePlatform, HookSeesEveryEventAndMayActOrThrow) {
  std::vector<std::string> seen;
  // The hook runs inside the input call that caused the event and calls back into the fake, so it
  // must be able to do that without blocking.
  fake::set_event_hook([&](const fake::Event& e) {
    seen.push_back(fake::describe(e));
    // The hook may call the platform: pushing the pointer into a corner after
    // the third notch is a user grabbing the mouse mid-scroll.
    if (e.kind == fake::EventKind::wheel && seen.size() == 3) fake::set_pointer(0, 0);
  });
  wheel_notch(-1);
  wheel_notch(-1);
  wheel_notch(-1);
  // The third notch completes, because the pointer moves only after it was accepted. The fourth
  // finds the pointer in the corner and throws before the hook is called, so seen stays at 3.
  EXPECT_THROW(wheel_notch(-1), FailSafe);
  EXPECT_EQ(seen.size(), 3u);

  // The pointer must leave the corner first. FailSafe is an Error too, so the check below would
  // otherwise pass without the hook having thrown anything.
  fake::set_pointer(500, 500);
  fake::set_event_hook([](const fake::Event& e) {
    if (e.kind == fake::EventKind::key_press) throw Error("keyboard unplugged");
  });
  EXPECT_THROW(key_press("x"), Error);
}

TEST_F(FakePlatform, CapturesComeFromTheScriptThenTheScreenImage) {
  Image screen = fake::solid_image(40, 30, 1, 2, 3);
  // A marked pixel at (5, 7) proves pixel (x, y) = screen (x, y).
  const std::size_t at = (7 * 40 + 5) * 3;
  screen.rgb[at] = 200;
  // Setting the image also sets the screen size, so coordinates and pixels agree.
  fake::set_screen_image(screen);
  EXPECT_EQ(screen_size(), (Point{40, 30}));

  // Scripted captures form one queue for both capture functions: the first call gets the 9-9-9
  // image, the second gets the error even though it asks for a region, and the third falls back to
  // the screen image.
  fake::push_capture(fake::solid_image(40, 30, 9, 9, 9));
  fake::push_capture_error("no display");
  EXPECT_EQ(capture_screen().rgb[0], 9);
  EXPECT_THROW(capture_region(0, 0, 5, 5), Error);
  Image whole = capture_screen();
  EXPECT_EQ(whole.rgb, screen.rgb);

  // The region starts at the marked pixel, so its first byte is 200, and byte 3, the red of the
  // next pixel, is the background's 1. Three by two pixels of three bytes make 18.
  Image r = capture_region(5, 7, 3, 2);
  ASSERT_EQ(r.width, 3);
  ASSERT_EQ(r.height, 2);
  ASSERT_EQ(r.rgb.size(), 18u);
  EXPECT_EQ(r.rgb[0], 200);
  EXPECT_EQ(r.rgb[3], 1);
  // The region would reach column 43 of a screen 40 wide. It is refused, not cut down, and so is a
  // width of zero.
  EXPECT_THROW(capture_region(38, 0, 5, 5), Error);
  EXPECT_THROW(capture_region(0, 0, 0, 5), Error);
  // Failed captures are logged as well: two scripted, one whole screen, one region and two
  // refused. Entry 3 is the region that worked, and its leading true sets it apart from a
  // whole-screen capture.
  EXPECT_EQ(fake::captures().size(), 6u);
  EXPECT_EQ(fake::captures()[3], (fake::CaptureCall{true, 5, 7, 3, 2}));
}

TEST_F(FakePlatform, WindowsMatchByTitlePart) {
  fake::set_windows({{1, "Job - Chromium"}, {2, "Terminal"}, {3, "Other job - Chromium"}});
  EXPECT_EQ(find_windows("Chromium").size(), 2u);
  // Every title contains the empty text, so an empty search lists all windows.
  EXPECT_EQ(find_windows("").size(), 3u);
  // ASCII letters in any case, as the real desktop matches them.
  EXPECT_EQ(find_windows("chromium").size(), 2u);
  EXPECT_EQ(find_windows("TERMINAL").size(), 1u);
  EXPECT_TRUE(find_windows("Chromium!").empty());
}

TEST_F(FakePlatform, TrayRecordsIconRunsScriptAndClicks) {
  int opened = 0, quit = 0;
  TrayIcon icon;
  icon.name = "Tarvelo";
  icon.tooltip = "tip";
  // The flag marks the default entry, the one that click_tray_default runs. The actions count
  // through references to locals, so the icon must not be used after this test ends.
  icon.menu = {{"Open", true, [&] { ++opened; }}, {"Quit", false, [&] { ++quit; tray_stop(); }}};
  // The script runs inside tray_run and plays the user: a click on the icon, then Quit. tray_run
  // returns once it is done.
  fake::set_tray_loop([](const TrayIcon&) {
    fake::click_tray_default();
    fake::click_tray_item("Quit");
  });
  tray_run(icon);
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(quit, 1);
  EXPECT_EQ(fake::tray_stop_calls(), 1);
  // The icon can still be inspected after the loop has ended; only tray_running changes back.
  ASSERT_TRUE(fake::tray_icon());
  EXPECT_EQ(fake::tray_icon()->tooltip, "tip");
  EXPECT_FALSE(fake::tray_running());
  EXPECT_THROW(fake::click_tray_item("Missing"), Error);

  fake::set_tray_available(false);
  EXPECT_FALSE(tray_available());
  EXPECT_THROW(tray_run(icon), Error);
}

TEST_F(FakePlatform, BlockingTrayEndsOnStopFromAnotherThread) {
  // In this mode tray_run does not return until tray_stop is called, so the call has to come from
  // another thread.
  fake::set_tray_blocking(true);
  // The thread waits until the loop is really running. Otherwise the stop could come first, and
  // this part would test the same case as the one below.
  std::thread stopper([] {
    while (!fake::tray_running()) std::this_thread::yield();
    tray_stop();
  });
  tray_run(TrayIcon{});
  stopper.join();
  EXPECT_FALSE(fake::tray_running());
  // A stop that comes before the loop starts is not lost.
  tray_stop();
  // This run has to return at once because of the stop made before it. If that stop were
  // forgotten, the test would hang here.
  tray_run(TrayIcon{});
  EXPECT_EQ(fake::tray_stop_calls(), 2);
}

TEST_F(FakePlatform, SystemCallsAreRecorded) {
  open_url("http://127.0.0.1:17890/");
  spawn_detached("/bin/prog", {"a", "b c"});
  // argv is an array of pointers to writable char, which string literals do not convert to, hence
  // the two local arrays.
  char a0[] = "/opt/tarvelo/tarvelo", a1[] = "--no-browser";
  char* argv[] = {a0, a1};
  // restart_self takes its arguments from the command line stored here, so this has to come first.
  // The program name in a0 is not passed on: the restart uses executable_path and keeps only
  // --no-browser.
  set_command_line(2, argv);
  restart_self();
  EXPECT_EQ(fake::opened_urls(), (std::vector<std::string>{"http://127.0.0.1:17890/"}));
  EXPECT_EQ(fake::spawned(), (std::vector<fake::Spawn>{{"/bin/prog", {"a", "b c"}}}));
  // The executable is the real one (the fake leaves the system alone).
  EXPECT_EQ(fake::restarts(), (std::vector<fake::Spawn>{{executable_path(), {"--no-browser"}}}));
  // The fake cannot end the process, so exit_now records the status and throws ExitCalled. FAIL
  // catches the case where it simply returns.
  try {
    exit_now(3);
    FAIL() << "exit_now returned";
  } catch (const fake::ExitCalled& e) {
    EXPECT_EQ(e.status, 3);
  }
  EXPECT_EQ(fake::exit_calls(), (std::vector<int>{3}));
  fake::set_open_url_error("no browser");
  EXPECT_THROW(open_url("x"), Error);
}

TEST_F(FakePlatform, ProtectIsReversibleOnlyForTheSameUser) {
  const std::vector<std::uint8_t> clear = {'s', 'e', 'c', 'r', 'e', 't', 0, 255};
  auto sealed = protect(clear);
  EXPECT_NE(sealed, clear);
  // The range covers the six letters of "secret". Being unequal to the input is not enough; the
  // readable part must not appear anywhere in the sealed bytes.
  EXPECT_EQ(std::search(sealed.begin(), sealed.end(), clear.begin(), clear.begin() + 6), sealed.end());
  EXPECT_EQ(unprotect(sealed), clear);
  EXPECT_EQ(unprotect(protect({})), std::vector<std::uint8_t>{});
  // Only the user changes, the sealed bytes stay the same, so the failure below is tied to who
  // opens them. Bytes that never went through protect are refused as well.
  fake::set_user("someone-else");
  EXPECT_THROW(unprotect(sealed), Error);
  EXPECT_THROW(unprotect(clear), Error);
}

TEST_F(FakePlatform, RegistryLibrariesEnvAndHost) {
  fake::set_registry_value("Software\\Maker\\App", "InstallPath", "C:\\App");
  // Key path and value name are both found in any case. A value that does not exist throws and
  // does not come back empty.
  EXPECT_EQ(registry_read_user("software\\maker\\app", "installpath"), "C:\\App");
  EXPECT_THROW(registry_read_user("Software\\Maker\\App", "Missing"), Error);

  static int marker = 0;
  // The symbol is just an address, so a variable is enough to prove that the registered pointer
  // comes back. An unknown symbol gives null, while an unknown library throws and is not listed as
  // loaded.
  fake::register_library("/lib/x.so", {{"f", &marker}});
  auto lib = load_library("/lib/x.so");
  EXPECT_EQ(lib->symbol("f"), &marker);
  EXPECT_EQ(lib->symbol("g"), nullptr);
  EXPECT_THROW(load_library("/lib/y.so"), Error);
  EXPECT_EQ(fake::loaded_libraries(), (std::vector<std::string>{"/lib/x.so"}));

  set_env("TARVELO_FAKE_TEST_VAR", "v1");
  EXPECT_EQ(env("TARVELO_FAKE_TEST_VAR"), "v1");
  // nullopt removes the variable, which also keeps it from reaching other tests in this process.
  set_env("TARVELO_FAKE_TEST_VAR", std::nullopt);
  EXPECT_FALSE(env("TARVELO_FAKE_TEST_VAR").has_value());

  fake::set_host_name("desk-7");
  EXPECT_EQ(host_name(), "desk-7");
}

TEST_F(FakePlatform, ResetRestoresDefaults) {
  fake::set_screen_size(100, 100);
  fake::set_pointer(0, 0);
  set_fail_safe(false);
  clipboard_set("x");
  // The hook comes last because it throws on any event, and the clipboard_set above is one.
  fake::set_event_hook([](const fake::Event&) { throw Error("hook"); });
  fake::reset();
  EXPECT_EQ(screen_size(), (Point{1920, 1080}));
  EXPECT_TRUE(fail_safe());
  EXPECT_FALSE(clipboard_get());
  // This single call proves three things: the throwing hook is gone, the fail-safe is back on, and
  // the pointer is no longer in the corner where it would trip.
  EXPECT_NO_THROW(key_press("a"));  // hook gone, pointer back at the centre
}

TEST_F(FakePlatform, ConcurrentInputKeepsEveryEvent) {
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([] {
      // x runs from 100 to 599 at y 200, never through a corner. A FailSafe thrown inside a thread
      // would not be caught and would end the whole test program.
      for (int i = 0; i < 500; ++i) move_to(100 + i, 200);
    });
  // All threads must have finished before the log is counted: 4 times 500 moves is 2000, and a
  // lost update would leave fewer.
  for (auto& t : ts) t.join();
  EXPECT_EQ(fake::events().size(), 2000u);
}

}  // namespace
}  // namespace tarvelo::platform
