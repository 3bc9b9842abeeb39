// The message part of a site profile: where the site keeps its conversations
// with recruiters and how they look on the screen, so that the reply desk can
// read recruiters' answers the way a person does.
//
//   "messages": {
//     "open": ["消息"],                 words of the link or tab that opens the list
//     "list_anchor": ["全部"],          words that show the list is open
//     "conversation_anchor": ["发送"],  words that show a conversation is open
//     "regions": {"open": R, "list": R, "header": R, "conversation": R},
//     "row_pattern": "^\\d{1,2}:\\d{2}$",  the line that each row of the list
//                                          holds once (its time, as a rule)
//     "unread": {"by": ["badge", "dot"], "zone": {"left": 0, "right": 0.25}},
//     "header": {"pattern": "...", "recruiter": 1, "company": 2, "title": 3},
//     "recruiter_side": "left",
//     "screen_timeout": 10,             s to wait for the list or an opened
//                                       conversation to show (1 to 120)
//     "cards": {"resume_request": [...], "phone_exchange": [...],
//               "wechat_exchange": [...], "accept": ["同意"], "decline": ["拒绝"]}
//   }
//
// R is a rectangle as fractions of the screen ({left, top, right, bottom}).
// The unread zone is the part of each row's width (fractions of the list
// region's width) where the site draws its number badge or red dot. The
// header's boxes are joined in reading order with " | " and matched against
// the pattern; the numbers name its groups.
#pragma once

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "core/site_profile.h"
#include "lib/json_text.h"

namespace tarvelo::site_messages {

enum class Side { left, right };

struct Messages {
  std::vector<std::string> open;
  std::vector<std::string> list_anchor;
  std::vector<std::string> conversation_anchor;
  site_profile::Region open_region, list, header, conversation;
  std::string row_pattern;
  std::regex row_regex;
  bool by_badge = false;
  bool by_dot = false;
  double zone_left = 0, zone_right = 1;  // of the list region's width
  std::string header_pattern;
  std::regex header_regex;
  int recruiter_group = 0, company_group = 0, title_group = 0;  // 0: not shown
  Side recruiter_side = Side::left;
  double screen_timeout = 10;  // s
  std::vector<std::string> resume_request;
  std::vector<std::string> phone_exchange;
  std::vector<std::string> wechat_exchange;
  std::vector<std::string> accept;
  std::vector<std::string> decline;
};

// The profile's message part when it has one: `doc` is the whole profile,
// `where` the file named in errors. Raises site_profile::ProfileError naming
// the field.
std::shared_ptr<const Messages> parse(const json& doc, const std::string& where);

}  // namespace tarvelo::site_messages
