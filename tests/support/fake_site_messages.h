// The message pages of the tests' recruiting site (FakeRecruitingSite): a
// list of conversations with recruiters on the left (a number badge or a red
// dot on the unread ones, the time on each row) and the open conversation on
// the right under its header (recruiter, company, job title), the
// recruiter's bubbles on the left, the user's on the right, the site's
// resume request card ("同意" / "拒绝") in the middle, and a chat input with
// a send button. Opening a conversation marks it read. Variants: a slider
// check that shows once a number of conversations were opened, and a login
// page instead of the list.
//
// It records every message the page sent, every card answered and every key
// that reached the message page, duplicates included, so that a test can
// tell "exactly once".
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "lib/json_text.h"

namespace httplib {
class Server;
}

namespace tarvelo::test {

struct ChatBubble {
  char side = 'r';  // 'r' the recruiter, 'u' the user, 'c' the site's resume request card
  std::string text;
};

struct SiteConversation {
  std::string id;  // letters and digits; its page is /messages/<id>
  std::string recruiter, company, title;
  std::vector<ChatBubble> bubbles;  // oldest first
  int badge = 0;     // the unread count its badge shows
  bool dot = false;  // a red dot (without a number)
  std::string time = "10:30";
  std::string card_answer;  // "", "accept" or "decline" once the card was answered
};

struct MessagesVariant {
  int risk_after_opening = 0;  // > 0: a slider check shows once this many conversations were opened
  bool login = false;          // the message page asks to log in
};

struct ChatSent {
  std::string conversation, text;
};

class FakeSiteMessages {
 public:
  // Adds the message pages' routes to the site's server (before it listens).
  explicit FakeSiteMessages(httplib::Server& server);

  // What the message pages show from their next drawing on; an open message
  // page redraws itself. What the page did before is forgotten.
  void show(const std::vector<SiteConversation>& conversations, const MessagesVariant& variant = {});
  // A recruiter writes again: a new bubble and the badge back.
  void recruiter_writes(const std::string& id, const std::string& text);

  std::vector<SiteConversation> conversations() const;
  // Since show(): messages the page sent, in order;
  std::vector<ChatSent> sent() const;
  // cards answered, in order ("accept <id>", "decline <id>");
  std::vector<std::string> cards() const;
  // conversations opened, in order (each time);
  std::vector<std::string> opened() const;
  // keys pressed on the message page.
  int keys() const;

 private:
  // Under mu_: the page's actions, and what it draws.
  void on_open(const json& body);
  void on_send(const json& body);
  void on_card(const json& body);
  json state_json() const;
  SiteConversation* find(const std::string& id);
  std::string page_;
  mutable std::mutex mu_;
  int gen_ = 0;
  std::vector<SiteConversation> conversations_;
  MessagesVariant variant_;
  bool risk_ = false;
  std::vector<ChatSent> sent_;
  std::vector<std::string> cards_, opened_;
  int keys_ = 0;
};

}  // namespace tarvelo::test
