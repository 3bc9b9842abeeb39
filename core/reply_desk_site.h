// The reply desk's hands and eyes on the site's message pages, shared by its
// rounds and its actions: looks checked for risks, waits for an expected
// screen, the message list opened, clicks guarded by the corner fail-safe
// and (for actions) by the focus, and the chat typing path over them. Every
// stop is a chat_typing::Stop with the reason in the user's words. Not for
// use outside the desk.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/chat_typing.h"
#include "core/message_screen.h"
#include "core/reply_desk.h"
#include "core/site_messages.h"
#include "core/site_screen.h"

namespace tarvelo::reply_desk {

using Stop = chat_typing::Stop;
// The screen does not show what was expected.
struct Missing : Stop {};

class DeskSite {
 public:
  using Look = site_screen::Look;

  DeskSite(Deps& deps, const site_profile::Profile& profile);

  // A look checked for risks; Stop when one shows.
  Look look();
  // Looks until `ok` holds; Missing when it still does not after the
  // profile's screen_timeout.
  Look until(const std::function<bool(const Look&)>& ok, const std::string& what);
  // A look in which the region shows what it showed in the look before.
  Look settled(const site_profile::Region& r);
  static bool shows(const Look& l, const std::vector<std::string>& words);
  // The message list, opened through its entry when it is not open.
  Look open_list();
  // The list's rows in a look at it (its dots seen when the profile uses
  // them; with badges, the zone of each row that the look showed nothing
  // unread in read again, enlarged).
  std::vector<message_screen::Row> rows(const Look& l);
  // Brings the site's window to the front; Stop when there is none. From
  // then on the window with the focus is the site's (unless one was given).
  void bring_to_front();
  // Before every click (and, for actions, every key): the corner fail-safe;
  // with `focus`, the focus still in the site's window.
  void guard(bool focus);
  void click(int x, int y, const std::string& what, bool focus = false);
  // The chat typing path over these looks, with the focus guarded.
  chat_typing::Site typing_site();

  const site_messages::Messages& messages() const { return m_; }
  const site_profile::Profile& profile() const { return profile_; }
  site_screen::Screen& screen() { return screen_; }

 private:
  int zone_badge(const Look& l, const message_screen::Row& row, const platform::Image& list_image);

  Deps& deps_;
  const site_profile::Profile& profile_;
  const site_messages::Messages& m_;
  site_screen::Screen screen_;
  std::optional<platform::FocusedWindow> window_;
};

}  // namespace tarvelo::reply_desk
