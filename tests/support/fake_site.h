// A recruiting site of our own for end-to-end tests of the send loop, served
// on loopback: a job list with cards, a job page with an expand button and a
// chat button, a chat panel with an input and a send button that shows sent
// messages as bubbles. Variants: a job already contacted ("继续沟通"), a
// slider check on opening the chat, the daily-limit notice, a login page, and
// a chat input that drops a character, and a card with its title on a line
// of its own above the salary. It records what the page sent and what
// the user (or the program) did in the chat.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fake_site_messages.h"

namespace httplib {
class Server;
}

namespace tarvelo::test {

struct SiteJob {
  std::string id;       // letters and digits; the job's page is /job/<id>
  std::string title;
  std::string salary;   // "25-40K"
  std::string company;
  std::vector<std::string> lines;  // the description; after the second, behind "展开全部"
  bool contacted = false;
};

struct SiteVariant {
  bool captcha_on_chat = false;  // the chat button brings up a slider check
  bool daily_limit = false;      // the limit notice shows over the page
  bool login = false;            // a login page instead of the list
  int drop_char = -1;            // the input loses this (0-based) typed character
  // The card's layout: "" the title and salary on one line, the company
  // below; "title_above" the title on a line of its own, then the salary,
  // then the company.
  std::string layout;
};

struct SiteMessage {
  std::string job, text;
};

class FakeRecruitingSite {
 public:
  FakeRecruitingSite();  // listens on 127.0.0.1:<ephemeral>
  ~FakeRecruitingSite();
  FakeRecruitingSite(const FakeRecruitingSite&) = delete;
  FakeRecruitingSite& operator=(const FakeRecruitingSite&) = delete;

  std::string url() const;  // "http://127.0.0.1:<port>/"
  // Shows these jobs; an open page reloads itself. Waits until the page has
  // drawn them (false on time-out).
  bool show(const std::vector<SiteJob>& jobs, const SiteVariant& variant, double timeout_seconds = 30);
  // Messages the page sent, in order.
  std::vector<SiteMessage> sent() const;
  // What happened in the chat: "chat_open", "input_focus", "typed", each
  // with its job ("chat_open J1"), in order.
  std::vector<std::string> events() const;
  // The message pages ("消息" in the top bar).
  FakeSiteMessages& messages() { return *messages_; }

 private:
  std::string state_json() const;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int gen_ = 0, loaded_gen_ = -1;
  std::vector<SiteJob> jobs_;
  SiteVariant variant_;
  std::vector<SiteMessage> sent_;
  std::vector<std::string> events_;
  std::string page_;
  std::unique_ptr<FakeSiteMessages> messages_;
};

}  // namespace tarvelo::test
