// Reading a site's message pages from a look at the screen (site_screen): the
// conversation list's rows and which of them are unread, a conversation's
// header, and the recruiter's messages since the user last wrote. It acts on
// nothing.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/site_messages.h"
#include "core/site_screen.h"
#include "platform/platform.h"

namespace tarvelo::message_screen {

using site_messages::Messages;
using site_screen::Look;

// A conversation on the list.
struct Row {
  std::string key;   // the row's words without its time and badge, spaces removed
  int top = 0, bottom = 0;  // pixels
  int x = 0, y = 0;  // where to click to open it
  int badge = 0;     // the unread count its badge shows; 0 without one
  bool dot = false;  // a red dot in its unread zone
  bool unread() const { return badge > 0 || dot; }
};

// The list's rows, top to bottom. `list_image` is a capture of the list
// region (Messages::list in pixels of the look), needed when the profile
// finds unread rows by their dot; without it no dot is seen.
std::vector<Row> rows(const Messages& m, const Look& l, const platform::Image* list_image);

// A badge too small for a look at the whole screen (its digits a few pixels
// high once the recogniser has shrunk the screen) is read in the row's
// unread zone alone: the zone cut from the list's capture, enlarged
// ZONE_ZOOM times. `list_image` is the capture of the list region as for
// rows(); an empty image when the zone lies outside it.
inline constexpr int ZONE_ZOOM = 3;
platform::Image zone_image(const Messages& m, const Look& l, const Row& row, const platform::Image& list_image);
platform::Image enlarged(const platform::Image& img, int zoom);
// The count of the badge among the boxes read in a zone image; 0 without one.
int zone_badge(const ocr::OcrResult& items);

// The red dots in an image: centres of small round red blobs, in the image's
// pixels.
struct Dot {
  int x = 0, y = 0;
};
std::vector<Dot> red_dots(const platform::Image& img);

struct Header {
  std::string recruiter, company, title;
};
// The conversation's header, or nothing when it does not read as the
// profile's pattern.
std::optional<Header> header(const Messages& m, const Look& l);

// What the recruiter wrote since the user's last message, oldest first: the
// lines of one bubble joined, the site's cards among them (their buttons
// left out).
struct NewMessages {
  std::vector<std::string> messages;
  std::string card;  // the kind of the last card among them (history's CARD_ names), or ""
};
NewMessages recruiter_messages(const Messages& m, const Look& l);

}  // namespace tarvelo::message_screen
