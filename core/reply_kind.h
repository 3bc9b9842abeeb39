// The five kinds a user sees a recruiter's reply as: 感兴趣, 要简历, 约面试,
// 婉拒, 其他. Told from the site's own card in the conversation, the reply
// step's intent and a few plain words of the message; written once here for
// the page, the tray's balloon and anything else that names a reply.
#pragma once

#include <string>

#include "core/history_replies.h"

namespace tarvelo::reply_kind {

inline constexpr const char* INTERESTED = "interested";
inline constexpr const char* RESUME = "resume";
inline constexpr const char* INTERVIEW = "interview";
inline constexpr const char* DECLINED = "declined";
inline constexpr const char* OTHER = "other";

// In order: a resume request card is 要简历; the intent "rejected" is 婉拒;
// a message that speaks of an interview (面试) is 约面试; a phone or WeChat
// exchange card is 感兴趣; an interested (or need_info) message that asks
// for the resume (简历) is 要简历; "interested" otherwise is 感兴趣;
// everything else (neutral, need_info, a failed classification) is 其他.
std::string of(const history::ReplyEvent& reply);
// "感兴趣", "要简历", "约面试", "婉拒", "其他".
std::string label(const std::string& kind);
// What the recruiter did, after the company's name: "想要你的简历",
// "约你面试", "对你感兴趣", "婉拒了你", "回复了你".
std::string phrase(const std::string& kind);

}  // namespace tarvelo::reply_kind
