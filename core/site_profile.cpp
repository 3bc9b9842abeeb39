/*
 * Finds a site's JSON file, checks it and turns it into a Profile. load checks the name, then
 * tries the user's folder and after it the application's; a file that is found passes through
 * profile_file for place, kind and size, read_profile for the JSON and parse for the fields. The
 * problems these steps detect leave as a ProfileError, which list_sites turns into an entry's
 * error text. No profile is cached here, so an edited file counts from the next load. A name must
 * be checked before a path is built from it.
 */
#include "core/site_profile.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "core/site_fields.h"
#include "core/site_messages.h"
#include "lib/files.h"

namespace tarvelo::site_profile {
namespace {

// Every key a profile may hold; anything else is a misspelling.
const std::set<std::string> TOP_KEYS = {
    "format",      "site",        "name",       "regions",     "card",        "chat_button",
    "contacted",   "chat_input",  "send_button", "send_by",    "daily_limit", "login",
    "login_exact", "risk",        "chat_input_timeout",         "confirm_timeout", "note", "messages",
    "expand"};

class Checker : public FieldCheck {
 public:
  using FieldCheck::FieldCheck;

  // Looks up the four edges by name and refuses other keys, so a misspelt edge is reported by its
  // name.
  Region region(const json& regions, const std::string& name) const {
    const std::string path = "regions." + name;
    const json& r = member(regions, name, "regions");
    if (!r.is_object()) fail(path + " 应为 {left, top, right, bottom}");
    for (const auto& [k, v] : r.items())
      if (k != "left" && k != "top" && k != "right" && k != "bottom") fail(path + " 中有未知的键 " + k);
    Region out{fraction(r, "left", path), fraction(r, "top", path), fraction(r, "right", path),
               fraction(r, "bottom", path)};
    // Equal edges fail too, so a region that passes has a width and a height above zero.
    if (!(out.left < out.right) || !(out.top < out.bottom)) fail(path + " 的左边须小于右边、上边须小于下边");
    return out;
  }

};

}  // namespace

// Both edges are cut down to whole pixels first and the size is their difference, so regions that
// share a fraction meet without a gap. For left 0.25 and right 0.5 of 1001 pixels, x is 250, the
// right edge 500 and w 250. A very narrow region still gets one pixel.
Region::Pixels Region::pixels(int screen_w, int screen_h) const {
  Pixels p;
  p.x = static_cast<int>(left * screen_w);
  p.y = static_cast<int>(top * screen_h);
  p.w = std::max(1, static_cast<int>(right * screen_w) - p.x);
  p.h = std::max(1, static_cast<int>(bottom * screen_h) - p.y);
  return p;
}

// As both edges count, a point on the border of two adjoining regions lies in both.
bool Region::contains(int px, int py, int screen_w, int screen_h) const {
  Pixels p = pixels(screen_w, screen_h);
  return px >= p.x && px <= p.x + p.w && py >= p.y && py <= p.y + p.h;
}

bool valid_site_name(const std::string& site) {
  if (site.empty() || site.size() > 32) return false;
  auto ok = [](char c, bool first) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (!first && (c == '_' || c == '-'));
  };
  for (std::size_t i = 0; i < site.size(); ++i)
    if (!ok(site[i], i == 0)) return false;
  return true;
}

// Does not check the name itself: load and available_sites pass names that valid_site_name has
// accepted.
std::filesystem::path profile_path(const std::string& site) {
  return app_dir() / SITES_DIR / (site + ".json");
}

// The first fault ends the parse. The code after each fail call relies on it not returning, since
// it goes on to read the value as the type just checked.
Profile parse(const json& doc, const std::string& site, const std::string& where) {
  Checker c(where);
  if (!doc.is_object()) c.fail("顶层应为 JSON 对象");
  for (const auto& [k, v] : doc.items())
    if (!TOP_KEYS.count(k)) c.fail("有未知的键 " + k);

  const json& format = c.member(doc, "format", "");
  if (!format.is_number_integer() || format.get<long long>() < 1 || format.get<long long>() > FORMAT)
    c.fail("format 应为 1 到 " + std::to_string(FORMAT));
  // The format number has to be checked before this line, which compares it to decide whether a
  // message part is allowed.
  if (format.get<long long>() < 2 && doc.contains("messages")) c.fail("messages 须用 format 2");

  Profile p;
  p.site = site;
  // A profile copied under a new file name is refused until its site field is changed to match.
  const json& name_site = c.member(doc, "site", "");
  if (!name_site.is_string() || name_site.get<std::string>() != site)
    c.fail("site 应为 \"" + site + "\"（与文件名相同）");
  const json& name = c.member(doc, "name", "");
  if (!name.is_string() || name.get<std::string>().empty()) c.fail("name 应为网站名称");
  p.name = name.get<std::string>();

  const json& regions = c.member(doc, "regions", "");
  c.only(regions, "regions", {"list", "detail", "chat"});
  p.list = c.region(regions, "list");
  p.detail = c.region(regions, "detail");
  p.chat = c.region(regions, "chat");

  const json& card = c.member(doc, "card", "");
  c.only(card, "card", {"pattern", "list_scrolls", "company_ends"});
  const json& pattern = c.member(card, "pattern", "card");
  if (!pattern.is_string() || pattern.get<std::string>().empty()) c.fail("card.pattern 应为正则表达式");
  p.card_pattern = pattern.get<std::string>();
  // Compiling here makes a bad pattern fail at load and not when the first list of cards is read.
  try {
    p.card_regex = std::regex(p.card_pattern, std::regex::ECMAScript);
  } catch (const std::regex_error& e) {
    c.fail("card.pattern 不是有效的正则表达式（" + std::string(e.what()) + "）");
  }
  // A missing key keeps the 3 set in Profile; 0 is accepted.
  if (auto it = card.find("list_scrolls"); it != card.end()) {
    if (!it->is_number_integer() || it->get<long long>() < 0 || it->get<long long>() > 50)
      c.fail("card.list_scrolls 应为 0 到 50 的整数");
    p.list_scrolls = it->get<int>();
  }
  p.company_ends = c.words(card, "company_ends", "card", false);

  p.chat_button = c.words(doc, "chat_button", "", true);
  p.contacted = c.words(doc, "contacted", "", false);
  p.chat_input = c.words(doc, "chat_input", "", true);
  p.send_button = c.words(doc, "send_button", "", false);
  const json& send_by = c.member(doc, "send_by", "");
  if (send_by == "button")
    p.send_by = SendBy::button;
  else if (send_by == "enter")
    p.send_by = SendBy::enter;
  else
    c.fail("send_by 应为 \"button\" 或 \"enter\"");
  // Sites that send with the enter key need no button words, so this can be tested only once
  // send_by is known.
  if (p.send_by == SendBy::button && p.send_button.empty()) c.fail("send_by 为 \"button\" 时须给出 send_button");
  p.daily_limit = c.words(doc, "daily_limit", "", true);
  p.login = c.words(doc, "login", "", true);
  p.login_exact = c.words(doc, "login_exact", "", false);
  p.risk = c.words(doc, "risk", "", true);
  // The defaults held in Profile, 10 and 8 seconds, are handed in as the fallback values.
  p.chat_input_timeout = c.seconds(doc, "chat_input_timeout", "", p.chat_input_timeout);
  p.confirm_timeout = c.seconds(doc, "confirm_timeout", "", p.confirm_timeout);
  // The note is checked for its type but not kept in the Profile.
  if (auto it = doc.find("note"); it != doc.end() && !it->is_string()) c.fail("note 应为文字");
  p.messages = site_messages::parse(doc, where);
  p.expand = c.words(doc, "expand", "", false);
  p.file = where;
  return p;
}

std::filesystem::path user_profile_path(const std::string& site) {
  return state_dir() / USER_SITES_DIR / (site + ".json");
}

namespace {

namespace fs = std::filesystem;

// Whether a profile file stands at `path`: a regular file inside `dir` (a
// link that leads out of it does not count).
bool profile_file(const fs::path& dir, const fs::path& path, const std::string& where) {
  // False means that no file was found and the caller may look elsewhere. A file that is there but
  // unfit throws instead, so a broken user file is reported and not silently replaced by the
  // program's own.
  std::error_code ec;
  if (!fs::exists(path, ec)) return false;
  const fs::path real = fs::weakly_canonical(path, ec);
  const fs::path real_dir = fs::weakly_canonical(dir, ec);
  // Both sides are resolved, so the folder may itself be a link; a target in a subfolder is
  // refused as well.
  if (ec || real.parent_path() != real_dir)
    throw ProfileError("站点配置 " + where + " 指向了文件夹之外的文件，已拒绝读取");
  if (!fs::is_regular_file(real, ec)) throw ProfileError("站点配置 " + where + " 不是普通文件");
  const auto size = fs::file_size(real, ec);
  if (ec) throw ProfileError("无法读取站点配置 " + where + "：" + ec.message());
  // Tested before the file is read, so an oversized one is never loaded; exactly 256 KB still
  // passes.
  if (size > MAX_PROFILE_BYTES)
    throw ProfileError("站点配置 " + where + " 太大（超过 " + std::to_string(MAX_PROFILE_BYTES / 1024) + " KB），已拒绝读取");
  return true;
}

// parse stands outside the try block, so its field errors keep their own wording and are not
// reported as invalid JSON.
Profile read_profile(const fs::path& path, const std::string& site, const std::string& where) {
  json doc;
  try {
    doc = json_text::parse(files::read_file(path));
  } catch (const std::exception& e) {
    throw ProfileError("站点配置 " + where + " 不是有效的 JSON：" + e.what());
  }
  return parse(doc, site, where);
}

std::string user_where(const std::string& site) {
  return files::path_to_utf8(state_dir() / USER_SITES_DIR / (site + ".json"));
}

}  // namespace

Profile load(const std::string& site) {
  // Comes before the name check, which would call an unset site an invalid name.
  if (site.empty()) throw ProfileError("请先在设置中选择招聘网站");
  if (!valid_site_name(site))
    throw ProfileError("招聘网站名称 \"" + site + "\" 无效（只能用小写字母、数字、- 和 _）");
  // The user's own file first: the same checks, and it wins.
  const std::string mine = user_where(site);
  if (profile_file(state_dir() / USER_SITES_DIR, user_profile_path(site), mine)) {
    // parse does not know which folder the file came from, so the flag is set here.
    Profile p = read_profile(user_profile_path(site), site, mine);
    p.user_file = true;
    return p;
  }
  const std::string where = std::string(SITES_DIR) + "/" + site + ".json";
  const auto path = profile_path(site);
  if (!profile_file(app_dir() / SITES_DIR, path, where))
    throw ProfileError("没有招聘网站 \"" + site + "\" 的站点配置（" + where + "，或 " + mine + "）");
  return read_profile(path, site, where);
}

namespace {
std::vector<std::string> sites_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // With the error code, a folder that does not exist gives an empty list and no exception.
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const auto& p = entry.path();
    if (p.extension() != ".json") continue;
    std::string stem = files::path_to_utf8(p.stem());
    // Names that load would refuse are left out; the contents are not looked at, so a broken
    // profile is still listed.
    if (valid_site_name(stem)) out.push_back(stem);
  }
  return out;
}
}  // namespace

std::vector<std::string> available_sites() {
  std::vector<std::string> out = sites_in(app_dir() / SITES_DIR);
  for (auto& s : sites_in(state_dir() / USER_SITES_DIR)) out.push_back(std::move(s));
  std::sort(out.begin(), out.end());
  // unique drops only neighbours that are equal, so the sort has to come first for a name found in
  // both folders.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<SiteEntry> list_sites() {
  std::vector<SiteEntry> out;
  for (const std::string& site : available_sites()) {
    SiteEntry e;
    e.site = site;
    std::error_code ec;
    // Taken from the disk before loading, because a load that throws returns no Profile to tell
    // whose file was at fault.
    e.user_file = fs::exists(user_profile_path(site), ec);
    e.replaces = e.user_file && fs::exists(profile_path(site), ec);
    try {
      Profile p = load(site);
      e.name = p.name;
      e.user_file = p.user_file;
    } catch (const ProfileError& err) {
      e.error = err.what();
    }
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace tarvelo::site_profile
