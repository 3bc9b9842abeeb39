// Reading a recruiting site's screen: captures and their text boxes, the job
// cards of the list, the anchor words in a profile's regions, and the
// comparisons of what OCR read with what was meant. Used by the send loop;
// it acts on nothing (no pointer, no keys).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/ocr_item.h"
#include "core/site_profile.h"
#include "platform/platform.h"

namespace tarvelo::site_screen {

using Ocr = std::function<ocr::OcrResult(const platform::Image&)>;

// A rectangle of the screen, in pixels.
struct Area {
  int x = 0, y = 0, w = 0, h = 0;
};

// What one capture of the site's window shows: its text boxes in screen
// pixels, and the window's rectangle, which the profile's regions are
// fractions of (the window may reach past the screen; only what is on the
// screen is read).
struct Look {
  ocr::OcrResult items;
  int x = 0, y = 0, w = 0, h = 0;
  bool seen = false;  // some part of the window was on the screen and read
};

// The region's rectangle on the screen for this look's window.
site_profile::Region::Pixels pixels(const Look& l, const site_profile::Region& r);
// Whether the box's centre lies in the region of this look's window.
bool inside(const Look& l, const site_profile::Region& r, const ocr::OcrItem& b);

// A job card on the list: the block of lines around one salary (the
// anchor), up to the widest gap towards the next card.
struct Card {
  std::string key;      // site-independent identity: title, company and salary, spaces removed
  std::string title;    // the block's first line, without the salary
  std::string company;  // the next line that is neither the title's nor the salary's; "" if none
  std::string salary;
  int x = 0, y = 0;     // where to click (the title)
  // Another card of the same look has the same title, company and salary:
  // only its address can tell them apart (its key ends in "#2", "#3", ...).
  bool ambiguous = false;
  std::vector<ocr::OcrItem> boxes;  // the block's boxes
};

// The screen of one site: captures, read whole the first time and then only
// where they changed.
class Screen {
 public:
  Screen() = default;
  Screen(site_profile::Profile profile, Ocr ocr, bool changes_only);

  const site_profile::Profile& profile() const { return profile_; }
  // The last capture (of the window's part of the screen) and where its
  // corner stands on the screen.
  const platform::Image& last_image() const { return last_image_; }
  Area last_area() const { return last_area_; }
  // A capture of the window's part of the screen and its text boxes. An
  // empty look when no part of the window is on the screen.
  Look look(const Area& window);
  // The same over the whole screen.
  Look look();
  // Why a look must stop the run (a check, a limit, a login), or nothing.
  std::optional<std::string> risk(const Look& l) const;
  // The cards in the list region, top to bottom, one per block.
  std::vector<Card> cards(const Look& l) const;
  // The first box in `r` that holds one of `words`.
  std::optional<ocr::OcrItem> find_in(const Look& l, const site_profile::Region& r,
                                      const std::vector<std::string>& words) const;
  // Whether the job page shows the card's title.
  bool shows_title(const Look& l, const std::string& title) const;
  // The part of `copied` (a copy of the whole page, line by line) that is
  // the open job's own: from the first line that the detail region of `l`
  // shows and the list region does not, up to the first line after it that
  // the list shows and the detail does not. All of it when no line marks
  // where the job begins.
  std::string detail_text(const Look& l, const std::string& copied) const;
  // Whether the chat region shows the opener's beginning.
  bool opener_on_screen(const Look& l, const std::string& opener) const;

 private:
  site_profile::Profile profile_;
  Ocr ocr_;
  bool changes_only_ = true;
  // The last capture and what was read in it (boxes in its own pixels).
  platform::Image last_image_;
  ocr::OcrResult last_items_;
  Area last_area_;
};

inline int centre_x(const ocr::OcrItem& b) { return b.x + b.w / 2; }
inline int centre_y(const ocr::OcrItem& b) { return b.y + b.h / 2; }

// The text boxes of `now`, given the boxes read in `before` (a capture of the
// same size): `ocr` is asked only about the rectangle around the pixels that
// changed (widened to the boxes it cuts and a margin), with its boxes moved
// back to screen coordinates; boxes outside it are kept. Nothing changed:
// the boxes of before, without asking.
ocr::OcrResult read_changes(const platform::Image& before, const ocr::OcrResult& before_items,
                            const platform::Image& now, const Ocr& ocr);
// Whether two looks show the same boxes (text and place) in the region.
bool same_in(const Look& a, const Look& b, const site_profile::Region& r);
// Letters and digits only (spaces and punctuation removed), for comparing
// what OCR read with what was typed.
std::string comparable(const std::string& text);
// Whether `hay` holds the first `n` characters of `needle`, one of them read
// wrongly at most when that makes six or more.
bool contains_prefix(const std::string& hay, const std::string& needle, std::size_t n);
// Whether the region shows the beginning of a text just sent (its first
// characters, read as OCR reads them).
bool sent_text_shows(const Look& l, const site_profile::Region& r, const std::string& text);
// Whether `text` holds one of `words`.
bool contains_any(const std::string& text, const std::vector<std::string>& words);

}  // namespace tarvelo::site_screen
