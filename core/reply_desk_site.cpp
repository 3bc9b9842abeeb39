/*
 * Looks at the site's message pages and clicks on them for the reply desk, giving up by throwing
 * Stop. look() takes one risk-checked look; until() and settled() repeat it until a page appears
 * or holds still, and open_list() and rows() work from such looks. Clicks pass through guard(),
 * which keeps the site's window in window_. bring_to_front() has to come first, because without a
 * given window the first focus check takes the window then in front for the site's. ZoneReads has
 * a mutex of its own, as it is shared by pointer and outlives a single round.
 */
#include "core/reply_desk_site.h"

#include <algorithm>
#include <cstdio>

#include "core/click_reliability.h"
#include "core/humanize.h"
#include "core/screenshot.h"
#include "lib/clock.h"

namespace tarvelo::reply_desk {
namespace {

constexpr double SCREEN_POLL = 1.0;    // s between two looks while waiting for a screen to show
constexpr int STILL_LOOKS = 8;         // looks at most for a region to stop moving
constexpr double STILL_POLL = 0.3;     // s between two of them
constexpr int FRONT_POLLS = 30;        // looks at the focus after asking for the site's window (3 s)
constexpr double FRONT_POLL = 0.1;

std::string window_name(const platform::FocusedWindow& w) {
  if (!w.title.empty()) return "“" + w.title + "”";
  if (!w.app.empty()) return w.app + " 的窗口";
  return "另一个窗口";
}

}  // namespace

// A failed focus query counts as no focus, so the polling carries on through a passing error,
// while a failed activate_window gives false at once. A window that already has the focus is not
// activated again.
bool activate_site_window(const platform::FocusedWindow& window) {
  auto focused = [] {
    try {
      return platform::focused_window();
    } catch (const platform::Error&) {
      return std::optional<platform::FocusedWindow>();
    }
  };
  if (auto now = focused(); now && now->id == window.id) return true;
  try {
    if (!platform::activate_window(window.id)) return false;
  } catch (const platform::Error&) {
    return false;
  }
  for (int i = 0; i < FRONT_POLLS; ++i) {
    clock::sleep_for(FRONT_POLL);
    if (auto now = focused(); now && now->id == window.id) return true;
  }
  return false;
}

DeskSite::DeskSite(Deps& deps, const site_profile::Profile& profile)
    : deps_(deps),
      profile_(profile),
      m_(*profile.messages),
      screen_(profile, deps.ocr, deps.ocr_changes_only),
      window_(deps.window) {}

DeskSite::Look DeskSite::look() {
  Look l = screen_.look();
  if (auto risk = screen_.risk(l)) throw Stop{*risk};
  return l;
}

DeskSite::Look DeskSite::until(const std::function<bool(const Look&)>& ok, const std::string& what) {
  // A slow page is waited for, up to the profile's bound; a risk or a
  // login stops at the first look that shows it.
  const double start = clock::now_epoch();
  for (;;) {
    Look l = look();
    if (ok(l)) return l;
    const double left = start + m_.screen_timeout - clock::now_epoch();
    if (left <= 0) break;
    // The last sleep is cut to the time left: with 0.4 s remaining it sleeps 0.4 s, not 1 s, and
    // one final look follows.
    clock::sleep_for(std::min(SCREEN_POLL, left));
  }
  char waited[32];
  std::snprintf(waited, sizeof waited, "%g", m_.screen_timeout);
  throw Missing{{"等了 " + std::string(waited) + " 秒，屏幕上仍没有" + what + "，不是预期的页面"}};
}

// Each look is compared with the one just before it, not with the first, so a region that changes
// and then rests still passes. Eight comparisons at 0.3 s give 2.4 s of sleeping, plus the time of
// the looks. The newer look of the equal pair is returned.
DeskSite::Look DeskSite::settled(const site_profile::Region& r) {
  Look l = look();
  for (int i = 0; i < STILL_LOOKS; ++i) {
    clock::sleep_for(STILL_POLL);
    Look next = look();
    const bool same = site_screen::same_in(l, next, r);
    l = std::move(next);
    if (same) return l;
  }
  throw Stop{"页面一直在变动，等了几秒也没有停下，为免点错先停下"};
}

bool DeskSite::shows(const Look& l, const std::vector<std::string>& words) {
  for (const auto& b : l.items)
    if (site_screen::contains_any(b.text, words)) return true;
  return false;
}

DeskSite::Look DeskSite::open_list() {
  Look l = look();
  // No click is made when the list already shows, as it does when it stands beside a conversation.
  if (shows(l, m_.list_anchor)) return l;
  auto entry = screen_.find_in(l, m_.open_region, m_.open);
  if (!entry) throw Stop{"屏幕上找不到“" + m_.open.front() + "”入口，不是预期的页面"};
  click(site_screen::centre_x(*entry), site_screen::centre_y(*entry), "messages");
  humanize::human_wait(1.0, 2.0);
  return until([&](const Look& x) { return shows(x, m_.list_anchor); }, "消息列表");
}

std::vector<message_screen::Row> DeskSite::rows(const Look& l) {
  platform::Image list_image;
  // One capture of the list area serves both dots and badges; a profile that uses neither takes
  // none.
  if (m_.by_dot || m_.by_badge) {
    const auto L = m_.list.pixels(l.w, l.h);
    list_image = screenshot::region(L.x, L.y, L.w, L.h);
  }
  auto out = message_screen::rows(m_, l, m_.by_dot ? &list_image : nullptr);
  if (m_.by_badge)
    for (auto& row : out)
      if (!row.unread()) row.badge = zone_badge(l, row, list_image);
  return out;
}

int DeskSite::zone_badge(const Look& l, const message_screen::Row& row, const platform::Image& list_image) {
  const platform::Image zone = message_screen::zone_image(m_, l, row, list_image);
  // An empty zone counts as nothing unread and is not put in the cache.
  if (zone.rgb.empty()) return 0;
  const std::uint64_t key = ZoneReads::key(zone);
  if (auto known = deps_.zone_reads->find(key)) return *known;
  const int badge =
      message_screen::zone_badge(deps_.ocr(message_screen::enlarged(zone, message_screen::ZONE_ZOOM)));
  // A result of 0 is kept as well, so a quiet row is not sent through OCR again while its pixels
  // stay the same.
  deps_.zone_reads->keep(key, badge);
  return badge;
}

// ------------------------------------------------------------ zone reads

std::uint64_t ZoneReads::key(const platform::Image& zone) {
  // FNV-1a over the size and the pixels.
  std::uint64_t h = 1469598103934665603ull;
  auto mix = [&h](std::uint8_t b) {
    h ^= b;
    h *= 1099511628211ull;
  };
  // The size is mixed in first, low byte first, so the same bytes in another shape, 2 by 3 instead
  // of 3 by 2, are hashed from a different sequence.
  for (int v : {zone.width, zone.height})
    for (int i = 0; i < 4; ++i) mix(static_cast<std::uint8_t>(static_cast<unsigned>(v) >> (8 * i)));
  for (std::uint8_t b : zone.rgb) mix(b);
  return h;
}

// Empty means the zone has not been read, which differs from a kept 0, read and found without a
// badge.
std::optional<int> ZoneReads::find(std::uint64_t key) const {
  std::lock_guard lk(mu_);
  auto it = kept_.find(key);
  if (it == kept_.end()) return std::nullopt;
  return it->second;
}

void ZoneReads::keep(std::uint64_t key, int badge) {
  std::lock_guard lk(mu_);
  // Dropping the kept entries costs only repeated reads, so no order of use has to be tracked.
  if (kept_.size() >= MAX_KEPT) kept_.clear();  // the list has turned over
  kept_[key] = badge;
}

void DeskSite::bring_to_front() {
  if (!deps_.bring_to_front(profile_)) throw Stop{"找不到" + profile_.name + "的浏览器窗口"};
}

void DeskSite::guard(bool focus) {
  if (platform::fail_safe()) {
    const platform::Point p = platform::pointer_position(), s = platform::screen_size();
    // A corner needs both axes at an edge: on a 1920 by 1080 screen, (0, 1079) stops and (0, 500)
    // does not.
    if ((p.x <= 0 || p.x >= s.x - 1) && (p.y <= 0 || p.y >= s.y - 1)) throw Stop{"指针停在屏幕角落，已停止"};
  }
  if (!focus) return;
  std::optional<platform::FocusedWindow> now;
  // A focus that cannot be queried is treated like a lost one, since the next key could land in
  // another window.
  try {
    now = platform::focused_window();
  } catch (const platform::Error& e) {
    throw Stop{std::string("无法确认键盘焦点在招聘网站的窗口里（") + e.what() + "），已停止操作"};
  }
  if (!now) throw Stop{"键盘焦点离开了招聘网站的窗口（现在没有窗口拥有焦点），已停止操作，没有再按任何键"};
  if (!window_) window_ = now;  // the window in front once the site was brought there
  if (now->id != window_->id)
    throw Stop{"键盘焦点离开了招聘网站的窗口（现在在" + window_name(*now) + "），已停止操作，没有再按任何键"};
}

void DeskSite::click(int x, int y, const std::string& what, bool focus) {
  guard(focus);
  if (!click_reliability::safe_click(x, y, "reply_desk_" + what)) {
    // Checked again so that a click that failed with the pointer in a corner is reported with the
    // corner's reason instead of the general one.
    guard(false);
    throw Stop{"点击没有成功（" + what + "）"};
  }
}

// The callbacks capture `this` and screen points into this object, so the returned Site must not
// outlive the DeskSite.
chat_typing::Site DeskSite::typing_site() {
  chat_typing::Site s;
  s.screen = &screen_;
  s.guard = [this] { guard(true); };
  s.look = [this](bool risks) {
    if (risks) return look();
    // With risks off, the plain look is returned and risk words on the page do not throw.
    return screen_.look();
  };
  s.settled_look = [this](const site_profile::Region& r) { return settled(r); };
  s.wait = [](double seconds) { clock::sleep_for(seconds); };
  s.click = [this](const ocr::OcrItem& b, const char* what) {
    click(site_screen::centre_x(b), site_screen::centre_y(b), what, true);
  };
  s.send_click_name = "reply_desk_发送";
  return s;
}

}  // namespace tarvelo::reply_desk
