/*
 * Sorts a recorded reply into one of five kinds and gives the Chinese wording for a kind. of()
 * returns at the first rule that matches, so the order of its tests decides; label() and phrase()
 * give an unknown kind the wording of OTHER.
 */
#include "core/reply_kind.h"

namespace tarvelo::reply_kind {
namespace {

bool has(const std::string& text, const char* word) { return text.find(word) != std::string::npos; }

}  // namespace

std::string of(const history::ReplyEvent& r) {
  // The line break keeps a searched word from forming across the end of one text and the start of
  // the other.
  const std::string words = r.newest + "\n" + r.summary;
  if (r.card == history::CARD_RESUME_REQUEST) return RESUME;
  // Stands before the interview test, so a rejection that mentions 面试 is still DECLINED.
  if (r.intent == history::INTENT_REJECTED) return DECLINED;
  if (has(words, "面试")) return INTERVIEW;
  if (r.card == history::CARD_PHONE_EXCHANGE || r.card == history::CARD_WECHAT_EXCHANGE) return INTERESTED;
  const bool interested = r.intent == history::INTENT_INTERESTED;
  if ((interested || r.intent == history::INTENT_NEED_INFO) && has(words, "简历")) return RESUME;
  if (interested) return INTERESTED;
  return OTHER;
}

std::string label(const std::string& kind) {
  if (kind == INTERESTED) return "感兴趣";
  if (kind == RESUME) return "要简历";
  if (kind == INTERVIEW) return "约面试";
  if (kind == DECLINED) return "婉拒";
  return "其他";
}

std::string phrase(const std::string& kind) {
  if (kind == INTERESTED) return "对你感兴趣";
  if (kind == RESUME) return "想要你的简历";
  if (kind == INTERVIEW) return "约你面试";
  if (kind == DECLINED) return "婉拒了你";
  return "回复了你";
}

}  // namespace tarvelo::reply_kind
