// Screen capture on a real X server: a picture shown at a known place comes
// back pixel for pixel, at the coordinates the pointer uses.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "core/screenshot.h"
#include "platform/platform.h"
#include "tests/support/desktop.h"
#include "tests/support/text_image.h"

namespace tarvelo {
namespace {

// Shows a generated picture on a private X server and compares captures with the file it came
// from. The server, the picture and the viewer process are made once for the suite and shared by
// its tests. If the suite setup gives up early, the shared pointers stay null, and the setup of
// each test turns that into a skip or a failure. Each test also waits until the picture is
// painted, so the viewer may start slowly.
constexpr int IMG_X = 100, IMG_Y = 50, IMG_W = 200, IMG_H = 120;

class ScreenCapture : public ::testing::Test {
 protected:
  // Runs once before the first test. A return from here does not skip anything by itself, so SetUp
  // asks the same questions again.
  static void SetUpTestSuite() {
    if (auto why = test::desktop_unavailable()) return;
    if (test::text_images_unavailable()) return;
    test::DesktopSession::Options o;
    o.window_manager = false;  // the picture lands exactly where asked
    session_ = new test::DesktopSession(o);
    // Four coloured quarters and a grey ramp: every pixel position matters.
    picture_ = new test::TempDir();
    std::string png = (picture_->path() / "probe.png").string();
    // Rectangle corners are inclusive: 0,0 to 99,59 is 100 by 60 pixels. The ramp covers rows 55
    // to 64, across the seam at row 60. TrueColor and png24 keep the file in plain RGB.
    std::string cmd = "convert -size " + std::to_string(IMG_W) + "x" + std::to_string(IMG_H) +
                      " xc:black -fill '#ff0000' -draw 'rectangle 0,0 99,59' -fill '#00ff00' -draw "
                      "'rectangle 100,0 199,59' -fill '#0000ff' -draw 'rectangle 0,60 99,119' "
                      "-fill '#102030' -draw 'rectangle 100,60 199,119' "
                      "\\( -size 200x10 gradient:white-black \\) -geometry +0+55 -composite -type TrueColor png24:" +
                      test::shell_quote(png);
    // expected_ is still null at this point, which SetUp reports as a failure.
    if (std::system(cmd.c_str()) != 0) return;
    expected_ = new platform::Image(test::read_png(png));
    std::string pidfile = (picture_->path() / "pid").string();
    // The trailing & lets the shell return while the viewer runs on, and $! writes the viewer's
    // process id to the file before the shell exits.
    std::string show = "DISPLAY=" + session_->display() + " display -geometry +" + std::to_string(IMG_X) + "+" +
                       std::to_string(IMG_Y) + " -borderwidth 0 -title capture-probe " + test::shell_quote(png) +
                       " >/dev/null 2>&1 & echo $! > " + test::shell_quote(pidfile);
    std::system(show.c_str());
    std::ifstream(pidfile) >> viewer_;
  }
  static void TearDownTestSuite() {
    // The check matters: kill with 0 would signal this process group, and with -1 every process it
    // may signal. The viewer goes before its X server.
    if (viewer_ > 0) ::kill(viewer_, SIGKILL);
    delete expected_;
    delete picture_;
    delete session_;
  }
  void SetUp() override {
    if (auto why = test::desktop_unavailable()) GTEST_SKIP() << *why;
    if (auto why = test::text_images_unavailable()) GTEST_SKIP() << *why;
    ASSERT_NE(expected_, nullptr) << "could not draw the probe picture";
    ASSERT_TRUE(wait_for_picture()) << "the picture never showed on the X server";
  }
  // Polls until the viewer has painted the picture (a loaded machine may take a while).
  static bool wait_for_picture() {
    // A steady clock keeps the deadline right even if the system time is changed meanwhile.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      try {
        // Only a complete match counts, so a half painted window is polled again, and so is a
        // capture that throws.
        if (platform::capture_region(IMG_X, IMG_Y, IMG_W, IMG_H).rgb == expected_->rgb) return true;
      } catch (const platform::Error&) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
  }
  static inline test::DesktopSession* session_ = nullptr;
  static inline test::TempDir* picture_ = nullptr;
  static inline platform::Image* expected_ = nullptr;
  static inline pid_t viewer_ = -1;
};

// Pixels are stored row by row, three bytes each, without padding. In the 200 wide picture
// (150,10) starts at byte (10 * 200 + 150) * 3 = 6450. The pointer is valid as long as the image
// is.
const std::uint8_t* pixel(const platform::Image& img, int x, int y) {
  return &img.rgb[(static_cast<std::size_t>(y) * img.width + x) * 3];
}

TEST_F(ScreenCapture, RegionComesBackPixelForPixel) {
  platform::Image r = screenshot::region(IMG_X, IMG_Y, IMG_W, IMG_H);
  EXPECT_EQ(r.width, IMG_W);
  EXPECT_EQ(r.height, IMG_H);
  EXPECT_EQ(r.rgb, expected_->rgb);
  // A region that starts inside the picture.
  platform::Image part = screenshot::region(IMG_X + 150, IMG_Y + 100, 10, 5);
  EXPECT_EQ(part.width, 10);
  const std::uint8_t* p = pixel(part, 0, 0);
  // Offset 150,100 lies in the lower right quarter, below the ramp. Its three channels differ, so
  // a swapped channel order would show.
  EXPECT_EQ((std::vector<int>{p[0], p[1], p[2]}), (std::vector<int>{0x10, 0x20, 0x30}));
}

TEST_F(ScreenCapture, FullScreenPixelsAreScreenCoordinates) {
  platform::Image s = screenshot::fullscreen();
  EXPECT_EQ(s.width, session_->width());
  EXPECT_EQ(s.height, session_->height());
  // Must hold before the loop indexes into the buffer.
  ASSERT_EQ(s.rgb.size(), static_cast<std::size_t>(s.width) * s.height * 3);
  // One point in each quarter, with the last pixel of the picture among them, and one inside the
  // ramp.
  for (auto [x, y] : {std::pair{0, 0}, {150, 10}, {20, 100}, {199, 119}, {37, 57}}) {
    const std::uint8_t* want = pixel(*expected_, x, y);
    // The same pixel in screen coordinates: 199,119 in the picture is 299,169 on the screen.
    const std::uint8_t* got = pixel(s, IMG_X + x, IMG_Y + y);
    EXPECT_EQ((std::vector<int>{got[0], got[1], got[2]}), (std::vector<int>{want[0], want[1], want[2]}))
        << x << "," << y;
  }
  // The pointer put on a pixel reports that pixel's coordinates.
  platform::set_fail_safe(false);
  platform::move_to(IMG_X + 120, IMG_Y + 20);
  EXPECT_EQ(platform::pointer_position(), (platform::Point{IMG_X + 120, IMG_Y + 20}));
  // The setting belongs to the whole process, so it is put back for the tests that follow.
  platform::set_fail_safe(true);
}

TEST_F(ScreenCapture, RegionsOutsideTheScreenAreErrors) {
  EXPECT_THROW(screenshot::region(-1, 0, 10, 10), platform::Error);
  // Starts 5 pixels before the right edge and is 10 wide. A region that sticks out is refused, not
  // cut down.
  EXPECT_THROW(screenshot::region(session_->width() - 5, 0, 10, 10), platform::Error);
  EXPECT_THROW(screenshot::region(0, 0, 0, 10), platform::Error);
  EXPECT_THROW(screenshot::region(0, 0, 10, -1), platform::Error);
  // The counterpart: a region ending exactly at the last column and row is still valid.
  EXPECT_EQ(screenshot::region(session_->width() - 10, session_->height() - 10, 10, 10).width, 10);
}

}  // namespace
}  // namespace tarvelo
