#include "tests/support/fake_site_messages.h"

#include <httplib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tests/support/program.h"

namespace tarvelo::test {
namespace {

std::string text_field(const json& b, const char* key) {
  auto it = b.find(key);
  return it != b.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

FakeSiteMessages::FakeSiteMessages(httplib::Server& server) {
  std::ifstream in(std::string(source_dir()) + "/tests/data/fake_site/messages.html", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  page_ = ss.str();
  if (page_.empty()) throw std::runtime_error("tests/data/fake_site/messages.html is missing");

  for (const char* path : {"/messages", R"(/messages/\w+)"})
    server.Get(path, [this](const httplib::Request&, httplib::Response& res) {
      res.set_header("Cache-Control", "no-store");
      res.set_content(page_, "text/html; charset=utf-8");
    });
  auto answer = [this](httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_content(json_text::dumps(state_json()), "application/json");
  };
  server.Get("/api/messages/state", [this, answer](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lk(mu_);
    answer(res);
  });
  // Every action of the page answers with the whole state, which it draws.
  auto action = [this, answer](void (FakeSiteMessages::*fn)(const json&)) {
    return [this, answer, fn](const httplib::Request& req, httplib::Response& res) {
      const json b = json::parse(req.body, nullptr, false);
      std::lock_guard lk(mu_);
      if (b.is_object()) (this->*fn)(b);
      answer(res);
    };
  };
  server.Post("/api/messages/open", action(&FakeSiteMessages::on_open));
  server.Post("/api/messages/send", action(&FakeSiteMessages::on_send));
  server.Post("/api/messages/card", action(&FakeSiteMessages::on_card));
  server.Post("/api/messages/key", [this](const httplib::Request&, httplib::Response& res) {
    {
      std::lock_guard lk(mu_);
      ++keys_;
    }
    res.set_content("{}", "application/json");
  });
}

void FakeSiteMessages::on_open(const json& b) {
  SiteConversation* c = find(text_field(b, "id"));
  if (!c || risk_ || variant_.login) return;
  opened_.push_back(c->id);
  c->badge = 0;
  c->dot = false;
  if (variant_.risk_after_opening > 0 && static_cast<int>(opened_.size()) >= variant_.risk_after_opening) risk_ = true;
}

void FakeSiteMessages::on_send(const json& b) {
  SiteConversation* c = find(text_field(b, "id"));
  const std::string text = text_field(b, "text");
  if (!c || text.empty() || risk_) return;
  sent_.push_back({c->id, text});
  c->bubbles.push_back({'u', text});
}

void FakeSiteMessages::on_card(const json& b) {
  SiteConversation* c = find(text_field(b, "id"));
  const std::string a = text_field(b, "answer");
  if (!c || (a != "accept" && a != "decline") || risk_) return;
  cards_.push_back(a + " " + c->id);
  c->card_answer = a;
}

SiteConversation* FakeSiteMessages::find(const std::string& id) {
  for (auto& c : conversations_)
    if (c.id == id) return &c;
  return nullptr;
}

json FakeSiteMessages::state_json() const {
  json list = json::array();
  for (const auto& c : conversations_) {
    json bubbles = json::array();
    for (const auto& b : c.bubbles) bubbles.push_back({{"side", std::string(1, b.side)}, {"text", b.text}});
    list.push_back({{"id", c.id},
                    {"recruiter", c.recruiter},
                    {"company", c.company},
                    {"title", c.title},
                    {"bubbles", bubbles},
                    {"badge", c.badge},
                    {"dot", c.dot},
                    {"time", c.time},
                    {"card_answer", c.card_answer}});
  }
  return json{{"gen", gen_}, {"conversations", list}, {"risk", risk_}, {"login", variant_.login}};
}

void FakeSiteMessages::show(const std::vector<SiteConversation>& conversations, const MessagesVariant& variant) {
  std::lock_guard lk(mu_);
  conversations_ = conversations;
  variant_ = variant;
  risk_ = false;
  opened_.clear();
  sent_.clear();
  cards_.clear();
  keys_ = 0;
  ++gen_;
}

void FakeSiteMessages::recruiter_writes(const std::string& id, const std::string& text) {
  std::lock_guard lk(mu_);
  if (SiteConversation* c = find(id)) {
    c->bubbles.push_back({'r', text});
    c->badge = 1;
    ++gen_;
  }
}

std::vector<SiteConversation> FakeSiteMessages::conversations() const {
  std::lock_guard lk(mu_);
  return conversations_;
}

std::vector<ChatSent> FakeSiteMessages::sent() const {
  std::lock_guard lk(mu_);
  return sent_;
}

std::vector<std::string> FakeSiteMessages::cards() const {
  std::lock_guard lk(mu_);
  return cards_;
}

std::vector<std::string> FakeSiteMessages::opened() const {
  std::lock_guard lk(mu_);
  return opened_;
}

int FakeSiteMessages::keys() const {
  std::lock_guard lk(mu_);
  return keys_;
}

}  // namespace tarvelo::test
