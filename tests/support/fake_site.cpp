#include "tests/support/fake_site.h"

#include <httplib.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "lib/json_text.h"
#include "tests/support/program.h"

namespace tarvelo::test {

FakeRecruitingSite::FakeRecruitingSite() : server_(std::make_unique<httplib::Server>()) {
  std::ifstream in(std::string(source_dir()) + "/tests/data/fake_site/index.html", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  page_ = ss.str();
  if (page_.empty()) throw std::runtime_error("tests/data/fake_site/index.html is missing");

  // The list and every job's page are the one page, which draws what its
  // address names.
  for (const char* path : {"/", R"(/job/\w+)"})
    server_->Get(path, [this](const httplib::Request&, httplib::Response& res) {
      res.set_header("Cache-Control", "no-store");
      res.set_content(page_, "text/html; charset=utf-8");
    });
  server_->Get("/api/state", [this](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_content(state_json(), "application/json");
  });
  server_->Post("/api/loaded", [this](const httplib::Request& req, httplib::Response& res) {
    json b = json::parse(req.body, nullptr, false);
    {
      std::lock_guard lk(mu_);
      if (b.is_object() && b.contains("gen") && b["gen"].is_number_integer()) loaded_gen_ = b["gen"].get<int>();
    }
    cv_.notify_all();
    res.set_content("{}", "application/json");
  });
  server_->Post("/api/send", [this](const httplib::Request& req, httplib::Response& res) {
    json b = json::parse(req.body, nullptr, false);
    if (b.is_object() && b.contains("job") && b.contains("text")) {
      std::lock_guard lk(mu_);
      sent_.push_back({b["job"].get<std::string>(), b["text"].get<std::string>()});
      for (auto& j : jobs_)
        if (j.id == sent_.back().job) j.contacted = true;
    }
    res.set_content("{}", "application/json");
  });
  server_->Post("/api/event", [this](const httplib::Request& req, httplib::Response& res) {
    json b = json::parse(req.body, nullptr, false);
    if (b.is_object() && b.contains("kind")) {
      std::lock_guard lk(mu_);
      events_.push_back(b["kind"].get<std::string>() + " " + b.value("job", std::string()));
    }
    res.set_content("{}", "application/json");
  });
  messages_ = std::make_unique<FakeSiteMessages>(*server_);
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("the fake site cannot listen");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
}

FakeRecruitingSite::~FakeRecruitingSite() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeRecruitingSite::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

std::string FakeRecruitingSite::state_json() const {
  std::lock_guard lk(mu_);
  json jobs = json::array();
  for (const auto& j : jobs_) {
    json lines = json::array();
    for (const auto& l : j.lines) lines.push_back(l);
    json sent = json::array();
    for (const auto& m : sent_)
      if (m.job == j.id) sent.push_back(m.text);
    jobs.push_back({{"id", j.id}, {"title", j.title}, {"salary", j.salary}, {"company", j.company},
                    {"lines", lines}, {"contacted", j.contacted}, {"sent", sent}});
  }
  json v = {{"captcha_on_chat", variant_.captcha_on_chat}, {"daily_limit", variant_.daily_limit},
            {"login", variant_.login}, {"drop_char", variant_.drop_char}, {"layout", variant_.layout}};
  return json_text::dumps(json{{"gen", gen_}, {"jobs", jobs}, {"variant", v}});
}

bool FakeRecruitingSite::show(const std::vector<SiteJob>& jobs, const SiteVariant& variant, double timeout_seconds) {
  std::unique_lock lk(mu_);
  jobs_ = jobs;
  variant_ = variant;
  const int want = ++gen_;
  return cv_.wait_for(lk, std::chrono::duration<double>(timeout_seconds), [&] { return loaded_gen_ == want; });
}

std::vector<SiteMessage> FakeRecruitingSite::sent() const {
  std::lock_guard lk(mu_);
  return sent_;
}

std::vector<std::string> FakeRecruitingSite::events() const {
  std::lock_guard lk(mu_);
  return events_;
}

}  // namespace tarvelo::test
