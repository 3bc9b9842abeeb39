#include "tests/support/fake_site.h"

#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "lib/json_text.h"
#include "tests/support/program.h"

namespace tarvelo::test {

namespace {

std::string read_page(const std::string& name) {
  std::ifstream in(std::string(source_dir()) + "/tests/data/fake_site/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  if (ss.str().empty()) throw std::runtime_error("tests/data/fake_site/" + name + " is missing");
  return ss.str();
}

}  // namespace

FakeRecruitingSite::FakeRecruitingSite() : server_(std::make_unique<httplib::Server>()) {
  page_ = read_page("index.html");
  notes_page_ = read_page("notes.html");

  // The list and every job's page are the one page, which draws what its
  // address names.
  for (const char* path : {"/", R"(/job/\w+)"})
    server_->Get(path, [this](const httplib::Request&, httplib::Response& res) {
      res.set_header("Cache-Control", "no-store");
      res.set_content(page_, "text/html; charset=utf-8");
    });
  server_->Get("/notes", [this](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_content(notes_page_, "text/html; charset=utf-8");
  });
  server_->Get("/api/notes", [this](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    std::lock_guard lk(mu_);
    res.set_content(json_text::dumps(json{{"value", notes_}}), "application/json");
  });
  server_->Post("/api/notes", [this](const httplib::Request& req, httplib::Response& res) {
    json b = json::parse(req.body, nullptr, false);
    if (b.is_object() && b.contains("value") && b["value"].is_string() && b.contains("seq") &&
        b["seq"].is_number_integer()) {
      std::lock_guard lk(mu_);
      // Reports may overtake each other: the latest change wins.
      if (b["seq"].get<long long>() > notes_seq_) {
        notes_seq_ = b["seq"].get<long long>();
        notes_ = b["value"].get<std::string>();
      }
      if (b.value("loaded", false)) notes_loaded_ = true;
    }
    res.set_content("{}", "application/json");
  });
  server_->Post("/api/input", [this](const httplib::Request& req, httplib::Response& res) {
    json b = json::parse(req.body, nullptr, false);
    std::string event;
    std::function<void(const std::string&)> hook;
    if (b.is_object() && b.contains("job") && b["job"].is_string() && b.contains("value") && b["value"].is_string() &&
        b.contains("seq") && b["seq"].is_number_integer()) {
      std::lock_guard lk(mu_);
      auto& [seq, value] = inputs_[b["job"].get<std::string>()];
      if (b["seq"].get<long long>() > seq) {
        seq = b["seq"].get<long long>();
        value = b["value"].get<std::string>();
      }
      event = "input " + b["job"].get<std::string>();
      hook = on_event_;
    }
    if (hook) hook(event);
    res.set_content("{}", "application/json");
  });
  server_->Get("/api/state", [this](const httplib::Request& req, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    if (req.has_param("dpr")) {
      const double dpr = std::strtod(req.get_param_value("dpr").c_str(), nullptr);
      if (dpr > 0) {
        {
          std::lock_guard lk(mu_);
          zoom_ = dpr;
        }
        cv_.notify_all();
      }
    }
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
    std::string event;
    std::function<void(const std::string&)> hook;
    if (b.is_object() && b.contains("kind")) {
      std::lock_guard lk(mu_);
      const std::string job = b.value("job", std::string());
      event = b["kind"].get<std::string>() + " " + job;
      events_.push_back(event);
      if (b.contains("top") && b["top"].is_number()) detail_tops_[job].push_back(b["top"].get<int>());
      hook = on_event_;
    }
    if (hook && !event.empty()) hook(event);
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
            {"login", variant_.login}, {"drop_char", variant_.drop_char}, {"layout", variant_.layout},
            {"chat_over", variant_.chat_over}};
  return json_text::dumps(json{{"gen", gen_}, {"jobs", jobs}, {"variant", v}});
}

// Replaces jobs and variant but keeps sent messages and events, which add up over several calls.
// After a time-out the new jobs stay in place.
bool FakeRecruitingSite::show(const std::vector<SiteJob>& jobs, const SiteVariant& variant, double timeout_seconds) {
  std::unique_lock lk(mu_);
  jobs_ = jobs;
  variant_ = variant;
  const int want = ++gen_;
  // The wait releases the lock, which the handlers need to serve the state and take the report.
  // The numbers must be equal: while the second call waits for 2, a late report of 1 does not end
  // it.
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

void FakeRecruitingSite::on_event(std::function<void(const std::string&)> fn) {
  std::lock_guard lk(mu_);
  on_event_ = std::move(fn);
}

std::vector<int> FakeRecruitingSite::detail_tops(const std::string& job) const {
  std::lock_guard lk(mu_);
  auto it = detail_tops_.find(job);
  return it == detail_tops_.end() ? std::vector<int>{} : it->second;
}

std::string FakeRecruitingSite::input_value(const std::string& job) const {
  std::lock_guard lk(mu_);
  auto it = inputs_.find(job);
  return it == inputs_.end() ? std::string() : it->second.second;
}

double FakeRecruitingSite::zoom() const {
  std::lock_guard lk(mu_);
  return zoom_;
}

bool FakeRecruitingSite::wait_zoom(double want, double timeout_seconds) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, std::chrono::duration<double>(timeout_seconds),
                      [&] { return zoom_ > want - 0.01 && zoom_ < want + 0.01; });
}

void FakeRecruitingSite::set_notes(const std::string& text) {
  std::lock_guard lk(mu_);
  notes_ = text;
  notes_seq_ = -1;
  notes_loaded_ = false;
}

std::string FakeRecruitingSite::notes() const {
  std::lock_guard lk(mu_);
  return notes_;
}

bool FakeRecruitingSite::notes_loaded() const {
  std::lock_guard lk(mu_);
  return notes_loaded_;
}

}  // namespace tarvelo::test
