/*
 * Builds the message settings from the profile's "messages" object, checking each part as it is
 * read. The first wrong field throws, so a caller gets a complete Messages, or null when the
 * profile has no such part. Check adds regions, patterns and group numbers to the shared field
 * checks. Order matters in the header: its pattern is compiled first, because the group numbers
 * are checked against it.
 */
#include "core/site_messages.h"

#include <set>

#include "core/site_fields.h"

namespace tarvelo::site_messages {
namespace {

using site_profile::Region;

// Checks of the message part; every error names the field from "messages.".
class Check : public site_profile::FieldCheck {
 public:
  using FieldCheck::FieldCheck;

  // All four edges are required fractions, and the rectangle must have some width and height: left
  // 0.3 with right 0.3 is refused.
  Region region(const json& regions, const std::string& name, const std::string& path) const {
    const std::string field = path + "." + name;
    const json& r = member(regions, name, path);
    only(r, field, {"left", "top", "right", "bottom"});
    Region out{fraction(r, "left", field), fraction(r, "top", field), fraction(r, "right", field),
               fraction(r, "bottom", field)};
    if (!(out.left < out.right) || !(out.top < out.bottom)) fail(field + " 的左边须小于右边、上边须小于下边");
    return out;
  }

  // Hands back both forms of the pattern: the source through text, the compiled regex as the
  // result. A pattern that does not compile becomes a profile error naming the field, so callers
  // see no regex_error.
  std::regex pattern(const json& obj, const std::string& key, const std::string& path, std::string& text) const {
    const std::string field = path + "." + key;
    const json& v = member(obj, key, path);
    if (!v.is_string() || v.get<std::string>().empty()) fail(field + " 应为正则表达式");
    text = v.get<std::string>();
    try {
      return std::regex(text, std::regex::ECMAScript);
    } catch (const std::regex_error& e) {
      fail(field + " 不是有效的正则表达式（" + std::string(e.what()) + "）");
    }
  }

  // Returns 0 for an absent key, which stands for a part the header does not show. A written 0 is
  // refused, since in a regex it would mean the whole match.
  int group(const json& obj, const std::string& key, const std::string& path, std::size_t groups) const {
    auto it = obj.find(key);
    if (it == obj.end()) return 0;
    const std::string field = path + "." + key;
    // The range is tested as long long before the value is narrowed to int, so a huge number is
    // refused instead of wrapping into a valid group.
    if (!it->is_number_integer() || it->get<long long>() < 1 ||
        it->get<long long>() > static_cast<long long>(groups))
      fail(field + " 应为 header.pattern 中括号组的序号（1 到 " + std::to_string(groups) + "）");
    return it->get<int>();
  }
};

}  // namespace

std::shared_ptr<const Messages> parse(const json& doc, const std::string& where) {
  auto it = doc.find("messages");
  // Having no message part is allowed and gives null; once the key is there, its required fields
  // must be too.
  if (it == doc.end()) return nullptr;
  Check c(where);
  const json& m = *it;
  const std::string P = "messages";
  c.only(m, P,
         {"open", "list_anchor", "conversation_anchor", "regions", "row_pattern", "unread", "header",
          "recruiter_side", "screen_timeout", "cards", "note"});
  auto out = std::make_shared<Messages>();
  out->open = c.words(m, "open", P, true);
  out->list_anchor = c.words(m, "list_anchor", P, true);
  out->conversation_anchor = c.words(m, "conversation_anchor", P, true);

  const json& regions = c.member(m, "regions", P);
  const std::string R = P + ".regions";
  c.only(regions, R, {"open", "list", "header", "conversation"});
  out->open_region = c.region(regions, "open", R);
  out->list = c.region(regions, "list", R);
  out->header = c.region(regions, "header", R);
  out->conversation = c.region(regions, "conversation", R);

  out->row_regex = c.pattern(m, "row_pattern", P, out->row_pattern);

  const json& unread = c.member(m, "unread", P);
  const std::string U = P + ".unread";
  c.only(unread, U, {"by", "zone"});
  // At least one way is required, and both may be given; a repeated word merely sets its flag
  // again.
  for (const std::string& way : c.words(unread, "by", U, true)) {
    if (way == "badge")
      out->by_badge = true;
    else if (way == "dot")
      out->by_dot = true;
    else
      c.fail(U + ".by 只能含 \"badge\"（数字角标）和 \"dot\"（红点）");
  }
  const json& zone = c.member(unread, "zone", U);
  c.only(zone, U + ".zone", {"left", "right"});
  out->zone_left = c.fraction(zone, "left", U + ".zone");
  out->zone_right = c.fraction(zone, "right", U + ".zone");
  // Equal edges would leave a zone without width, so they are refused as well.
  if (!(out->zone_left < out->zone_right)) c.fail(U + ".zone 的左边须小于右边");

  const json& header = c.member(m, "header", P);
  const std::string H = P + ".header";
  c.only(header, H, {"pattern", "recruiter", "company", "title"});
  out->header_regex = c.pattern(header, "pattern", H, out->header_pattern);
  // For "(.+) \| (.+)" this is 2, so a title group of 3 fails. Non-capturing groups are not
  // counted.
  const std::size_t groups = out->header_regex.mark_count();
  out->recruiter_group = c.group(header, "recruiter", H, groups);
  out->company_group = c.group(header, "company", H, groups);
  out->title_group = c.group(header, "title", H, groups);
  // A title alone is not enough: the header must yield the recruiter or the company.
  if (out->recruiter_group == 0 && out->company_group == 0)
    c.fail(H + " 须至少给出 recruiter 或 company 的括号组");

  const json& side = c.member(m, "recruiter_side", P);
  if (side == "left")
    out->recruiter_side = Side::left;
  else if (side == "right")
    out->recruiter_side = Side::right;
  else
    c.fail(P + ".recruiter_side 应为 \"left\" 或 \"right\"");

  // The field's initial value of 10 seconds is passed as the default, so it stays when the key is
  // absent.
  out->screen_timeout = c.seconds(m, "screen_timeout", P, out->screen_timeout);

  const json& cards = c.member(m, "cards", P);
  const std::string C = P + ".cards";
  c.only(cards, C, {"resume_request", "phone_exchange", "wechat_exchange", "accept", "decline"});
  out->resume_request = c.words(cards, "resume_request", C, true);
  // The two exchange cards may be left out, giving empty lists, while the resume request and both
  // answer buttons need at least one word.
  out->phone_exchange = c.words(cards, "phone_exchange", C, false);
  out->wechat_exchange = c.words(cards, "wechat_exchange", C, false);
  out->accept = c.words(cards, "accept", C, true);
  out->decline = c.words(cards, "decline", C, true);

  // The note is checked for its type only and is not kept in the result.
  if (auto n = m.find("note"); n != m.end() && !n->is_string()) c.fail(P + ".note 应为文字");
  return out;
}

}  // namespace tarvelo::site_messages
