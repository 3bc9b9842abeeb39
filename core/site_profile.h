// Recruiting-site profiles: the screen words that anchor each action of the
// send loop and the screen regions where it looks for them, one JSON file per
// site, read afresh at each run so that a user or an update can fix a site
// without a build. The program's own profiles are under APP_DIR/core/sites/;
// a user may add or fix one in <data folder>/sites/, whose file of the same
// name is the one used.
//
// A profile is checked whole when it is loaded; anything missing, misspelt or
// out of range is a ProfileError that names the file and the field, never a
// guess.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "lib/json_text.h"

namespace tarvelo::site_messages {
struct Messages;
}

namespace tarvelo::site_profile {

// Format 2 adds the message part; files of format 1 load as they are.
inline constexpr int FORMAT = 2;
// The folder of the profiles, relative to the application folder.
inline constexpr const char* SITES_DIR = "core/sites";
// The folder of the user's own profiles, relative to the data folder.
inline constexpr const char* USER_SITES_DIR = "sites";
// The largest profile file read.
inline constexpr std::uintmax_t MAX_PROFILE_BYTES = 256 * 1024;

class ProfileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A rectangle of the site's browser window as fractions of its width and
// height, measured from the window's top-left corner (so a top edge of 0.12
// leaves out the window's own tab strip and address bar).
struct Region {
  double left = 0, top = 0, right = 1, bottom = 1;
  // The rectangle in pixels of a window of that size, from its corner: x, y, w, h.
  struct Pixels {
    int x = 0, y = 0, w = 0, h = 0;
  };
  Pixels pixels(int screen_w, int screen_h) const;
  // Whether the point (pixels) lies inside, edges included.
  bool contains(int px, int py, int screen_w, int screen_h) const;
};

enum class SendBy { button, enter };

struct Profile {
  std::string site;   // the file's name without ".json"; the `platform` setting
  std::string name;   // the site's name for people
  Region list, detail, chat;
  std::string card_pattern;  // as written (ECMAScript, matched on UTF-8 bytes)
  std::regex card_regex;
  int list_scrolls = 3;      // list scrolls without a new card before the run ends
  // Where a card's company ends on its line: the company is what stands
  // before the first of these (e.g. "·" on "星河科技 · 北京 · 3-5年"); none:
  // the whole line.
  std::vector<std::string> company_ends;
  std::vector<std::string> chat_button;  // words of the button that opens the chat
  std::vector<std::string> contacted;    // words meaning "already contacted"
  std::vector<std::string> chat_input;   // the chat input's placeholder words
  std::vector<std::string> send_button;  // words of the send button
  SendBy send_by = SendBy::button;
  std::vector<std::string> daily_limit;  // words of the site's daily-limit notice
  std::vector<std::string> login;        // words of a login page
  std::vector<std::string> login_exact;  // a box whose whole text is one of these
  std::vector<std::string> risk;         // words of a check or a warning
  double chat_input_timeout = 10;        // s to wait for the chat input
  double confirm_timeout = 8;            // s to wait for a sent message to show
  // Where the site's conversations are (core/site_messages.h); none in a
  // profile without a message part.
  std::shared_ptr<const site_messages::Messages> messages;
  // Words of the description's "expand" button (the reader's own words for
  // the site when the file gives none).
  std::vector<std::string> expand;
  bool user_file = false;  // read from the user's folder
  std::string file;        // the file read, for messages ("sites/x.json")
};

// True for a name that may name a profile file: 1 to 32 of a-z, 0-9, "_"
// and "-", starting with a letter or digit (so it can never leave SITES_DIR).
bool valid_site_name(const std::string& site);
// APP_DIR/core/sites/<site>.json
std::filesystem::path profile_path(const std::string& site);
// <data folder>/sites/<site>.json
std::filesystem::path user_profile_path(const std::string& site);
// Reads and checks the profile of `site`, the user's file when there is one;
// ProfileError with the reason. A file that is larger than MAX_PROFILE_BYTES,
// is not a regular file, or lies (through a link) outside its folder is
// refused.
Profile load(const std::string& site);
// Checks a profile's JSON (the file named `where` in messages).
Profile parse(const json& doc, const std::string& site, const std::string& where);
// The sites that have a profile file in either folder, sorted, each once.
std::vector<std::string> available_sites();

// A site for the page's list: its profile as loaded, or why it cannot be.
struct SiteEntry {
  std::string site;
  std::string name;        // "" when the profile has an error
  bool user_file = false;  // the user's file is the one used
  bool replaces = false;   // ... in place of the program's own of that name
  std::string error;       // "" when it loads
};
std::vector<SiteEntry> list_sites();

}  // namespace tarvelo::site_profile
