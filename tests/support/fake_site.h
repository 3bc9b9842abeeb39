// A recruiting site of our own for end-to-end tests of the send loop, served
// on loopback: a job list with cards, a job page with an expand button and a
// chat button, a chat panel with an input and a send button that shows sent
// messages as bubbles. Variants: a job already contacted ("继续沟通"), a
// slider check on opening the chat, the daily-limit notice, a login page, and
// a chat input that drops a character, a card with its title on a line of
// its own above the salary, and the chat as a panel over the job's detail.
// It records what the page sent, what the user (or the program) did in the
// chat, what the chat input holds and the page's zoom. Beside the site, a
// notes page (/notes) stands for another program's window with the user's
// own text.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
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
  // The chat opens as a panel over the lower part of the job's detail, which
  // stays in view above it (else the chat takes the detail's place).
  bool chat_over = false;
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
  // Called with each event as it arrives (on the server's thread), and with
  // "input <job>" after each change of a chat input (see input_value).
  void on_event(std::function<void(const std::string&)> fn);
  // Where the job's detail was scrolled (px from its top) each time its
  // chat was opened.
  std::vector<int> detail_tops(const std::string& job) const;
  // What the job's chat input held after its last change ("" if none).
  std::string input_value(const std::string& job) const;
  // The page's device pixel ratio as last reported (page zoom times the
  // screen's scale; 0 before the first report).
  double zoom() const;
  // Waits until the page reports this zoom; false on time-out.
  bool wait_zoom(double want, double timeout_seconds = 10);
  // The notes page's text: set before it is opened; as it last reported it.
  void set_notes(const std::string& text);
  std::string notes() const;
  // Whether the notes page has loaded its text.
  bool notes_loaded() const;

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
  std::string page_, notes_page_;
  std::unique_ptr<FakeSiteMessages> messages_;
  std::function<void(const std::string&)> on_event_;
  std::map<std::string, std::vector<int>> detail_tops_;
  std::map<std::string, std::pair<long long, std::string>> inputs_;  // job: (sequence, value)
  double zoom_ = 0;
  std::string notes_;
  long long notes_seq_ = -1;
  bool notes_loaded_ = false;
};

}  // namespace tarvelo::test
