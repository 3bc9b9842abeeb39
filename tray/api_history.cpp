// The job history behind the bridge: what the page's runs record, the four
// history routes' operations, and the export files.
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/failure_text.h"
#include "core/history.h"
#include "core/history_search.h"
#include "core/history_stats.h"
#include "core/jd_reader.h"
#include "lib/clock.h"
#include "lib/log.h"
#include "lib/truthy.h"
#include "tray/api.h"
#include "tray/bridge_server.h"
#include "tray/tray_app.h"

namespace tarvelo::api {
namespace {

using tray_app::RequestError;

// Page size of history_list when the request gives no limit or an empty one. MAX_LIMIT is
// inclusive and enforced by refusal, not by clamping: limit=500 is served, limit=501 gets a 400.
// The export uses neither.
constexpr std::int64_t DEFAULT_LIMIT = 50;
constexpr std::int64_t MAX_LIMIT = 500;

void hlog(const std::string& msg) { write_log_line("[History] " + msg); }

// Strings pass through without quotes, null becomes empty, and other values are written out as
// JSON, so an error that arrives as an object still leaves a readable reason.
std::string text_of(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return json_text::dumps(v);
}

// A value of the wrong type counts as absent: a salary sent as a number gives "". A non-object
// also gives "", so callers can hand over a null json without testing it first.
std::string string_field(const json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// The recruiting site chosen in the settings, or "".
std::string configured_site(BridgeAPI& api) {
  // Settings that cannot be read cost the record only its site; the run is still stored.
  try {
    return string_field(api.get_config(), "platform");
  } catch (const std::exception&) {
    return "";
  }
}

// A null or malformed card yields a JobInfo with these five fields empty. The description and the
// site are filled in by the callers.
history::JobInfo card_info(const json& card) {
  history::JobInfo info;
  info.title = string_field(card, "title");
  info.company = string_field(card, "company");
  info.salary = string_field(card, "salary");
  info.city = string_field(card, "city");
  info.url = string_field(card, "url");
  return info;
}

// A failed recording never fails what was recorded; it is logged, except
// that an unavailable history was logged when it became so.
template <class F>
void recording(const char* what, F&& fn) {
  // fn runs at once on the caller's thread, so the caller's answer waits for the write. The
  // Unavailable handler has to stay ahead of the general one, or an unavailable history would add
  // a log line for every run.
  try {
    fn();
  } catch (const history::Unavailable&) {
  } catch (const std::exception& e) {
    hlog(std::string("未能记录") + what + ": " + e.what());
  }
}

// The decision an error answer gives, or false. The reason is in words (the
// pause's answer is a code).
bool as_failure(const json& result, history::NewRun& run) {
  if (result.is_object() && result.contains("error")) {
    run.decision = history::FAILED;
    if (result["error"] == "breaker_open")
      run.reason = failure_text::pause_text(
          result.contains("retry_after") && result["retry_after"].is_number() ? result["retry_after"].get<double>() : 0,
          clock::now_epoch());
    else
      run.reason = text_of(result["error"]);
    return true;
  }
  return false;
}

// A record's reason as the page shows it, beside the reason as stored
// (older versions stored codes such as "P2失败").
json& with_words(json& o) {
  if (o.is_object() && o.contains("reason") && o["reason"].is_string())
    o["reason_text"] = failure_text::reason_text(o["reason"].get<std::string>());
  return o;
}

// ---- query parameters

std::optional<std::string> param(const QueryParams& params, const char* name) {
  // An absent parameter (nullopt) is kept apart from one given as empty (""); each caller decides
  // whether the two mean the same.
  auto it = params.find(name);
  if (it == params.end()) return std::nullopt;
  return it->second;
}

// Accepts digits only, so a sign, a space or a decimal point is refused, while leading zeros pass
// ("007" is 7). Absent and empty both give the fallback, which is not itself checked against the
// range.
std::int64_t whole_param(const QueryParams& params, const char* name, std::int64_t fallback, std::int64_t lo,
                         std::int64_t hi) {
  auto v = param(params, name);
  if (!v || v->empty()) return fallback;
  std::int64_t n = 0;
  for (char c : *v) {
    // Testing n > hi before the next digit is added keeps n from overflowing on a long run of
    // digits. With hi = 500, "50000" grows to 5000 after four digits and is refused at the fifth;
    // "5000" ends the loop at 5000 and is refused by the range check below.
    if (c < '0' || c > '9' || n > hi) throw RequestError(400, std::string(name) + " must be a whole number from " +
                                                                  std::to_string(lo) + " to " + std::to_string(hi));
    n = n * 10 + (c - '0');
  }
  if (n < lo || n > hi)
    throw RequestError(400, std::string(name) + " must be a whole number from " + std::to_string(lo) + " to " +
                                std::to_string(hi));
  return n;
}

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : days[m - 1];
}

// `since`: epoch seconds, or a local date YYYY-MM-DD (its midnight) that is
// a day of the calendar (2027-02-30 is none).
std::optional<double> since_param(const QueryParams& params) {
  auto v = param(params, "since");
  if (!v || v->empty()) return std::nullopt;
  const char* bad = "since 应为真实存在的日期（例如 2027-02-28）或自 1970 年起的秒数";
  const bool date_shaped = v->size() == 10 && (*v)[4] == '-' && (*v)[7] == '-';
  if (date_shaped) {
    int y = 0, m = 0, d = 0;
    for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u})
      if ((*v)[i] < '0' || (*v)[i] > '9') throw RequestError(400, bad);
    y = std::stoi(v->substr(0, 4));
    m = std::stoi(v->substr(5, 2));
    d = std::stoi(v->substr(8, 2));
    if (m < 1 || m > 12 || d < 1 || d > days_in_month(y, m)) throw RequestError(400, bad);
    return clock::local_to_epoch(y, m, d, 0, 0, 0);
  }
  std::size_t used = 0;
  double t = 0;
  try {
    t = std::stod(*v, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used != v->size() || !std::isfinite(t)) throw RequestError(400, bad);
  return t;
}

history::Query query_of(const QueryParams& params) {
  history::Query q;
  q.text = param(params, "query").value_or("");
  q.state = param(params, "state").value_or("");
  if (!q.state.empty() && !history::is_send_state(q.state) && q.state != history::PASSED)
    throw RequestError(400, "state must be passed, skipped, failed or a send state");
  q.since = since_param(params);
  // A search whose page is gone stops.
  q.stop = [] { return tray_app::client_left(); };
  return q;
}

// What the list shows for a job without a title: the first line of its
// description, at most 40 characters.
std::string summary_of(const std::string& description) {
  // Lines holding only spaces, tabs or CRs are passed over, so a description that opens with blank
  // lines still gets a summary. "" comes back only when no line has anything else.
  std::size_t start = 0;
  while (start < description.size()) {
    std::size_t end = description.find('\n', start);
    if (end == std::string::npos) end = description.size();
    std::string line = description.substr(start, end - start);
    const auto a = line.find_first_not_of(" \t\r");
    if (a != std::string::npos) {
      // Trims both ends: for "  abc \r", a is 2 and the last kept character is at 4, so the length
      // is 4 - 2 + 1 = 3. The limit of 40 applies after the trim, so indentation does not use it
      // up.
      line = line.substr(a, line.find_last_not_of(" \t\r") - a + 1);
      return jd_reader::first_code_points(line, 40);
    }
    start = end + 1;
  }
  return "";
}

// Midnight in the machine's local time zone, so the day's counts turn over with the user's clock
// and not with UTC.
double today_start() {
  auto t = clock::local_now();
  return clock::local_to_epoch(t.year, t.month, t.day, 0, 0, 0);
}

// The history's operations, with an unavailable history as 503.
template <class F>
auto with_store(BridgeAPI& api, F&& fn) {
  if (!api.history) throw RequestError(503, "投递记录不可用");
  try {
    return fn(*api.history);
  } catch (const history::Unavailable& e) {
    throw RequestError(503, e.what());
  } catch (const history::BadSearch& e) {
    throw RequestError(400, e.what());
  } catch (const history::SearchStopped& e) {
    hlog(e.what());
    throw RequestError(503, e.what());
  }
}

// ---- export files

std::string local_text(double epoch) {
  // Zero or less is taken as a time that was not set and gives an empty cell instead of a date
  // around 1970.
  if (epoch <= 0) return "";
  auto t = clock::local_time(epoch);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
  return buf;
}

std::string number_text(const std::optional<double>& v) {
  if (!v) return "";
  char buf[32];
  // Whole scores lose their decimals (85.0 becomes "85") and others keep theirs (72.5 stays
  // "72.5"). Below 1e15 the %.0f form has at most 15 digits and a sign, so it fits buf; larger
  // values go to %g, which switches to an exponent.
  if (std::floor(*v) == *v && std::fabs(*v) < 1e15)
    std::snprintf(buf, sizeof buf, "%.0f", *v);
  else
    std::snprintf(buf, sizeof buf, "%g", *v);
  return buf;
}

// A value without a label is returned as it is, so a decision added later still shows in the
// export, only untranslated. The two label functions below do the same.
std::string decision_label(const std::string& d) {
  if (d == history::PASSED) return "通过";
  if (d == history::SKIPPED) return "跳过";
  if (d == history::FAILED) return "失败";
  return d;
}

std::string send_label(const std::string& s) {
  // The table is built on the first call and then reused. A send state added to the history needs
  // an entry here to get its label.
  static const std::vector<std::pair<std::string, std::string>> labels = {
      {history::FOUND, "已找到"},    {history::READ, "已读取"},     {history::SCORED, "已评分"},
      {history::DRAFTED, "已起草"},  {history::APPROVED, "已确认"}, {history::TYPED, "已输入"},
      {history::VERIFIED, "已核对"}, {history::SENT, "已发送"},     {history::SKIPPED, "已跳过"},
      {history::UNKNOWN, "结果未知"}, {history::FAILED, "发送失败"},
  };
  for (const auto& [k, v] : labels)
    if (k == s) return v;
  return s;
}

std::string site_label(const std::string& s) {
  static const std::vector<std::pair<std::string, std::string>> labels = {
      {"boss", "BOSS直聘"}, {"lagou", "拉勾"}, {"zhilian", "智联招聘"}, {"liepin", "猎聘"}, {"51job", "前程无忧"}};
  for (const auto& [k, v] : labels)
    if (k == s) return v;
  return s;
}

// One CSV field, always quoted. A text that a spreadsheet would take for a
// formula (it begins with = + - @ or a tab or CR) gets a leading ' so that
// a job description from a website never runs as one.
std::string csv_field(const std::string& v, bool is_number = false) {
  // Quotes are doubled, so a"b is written as "a""b". Commas and line breaks need nothing more
  // inside the quotes, which keeps a description of many lines in one field. Pass is_number only
  // for values this program formats itself: it turns off the leading ' so that -5 stays a number,
  // and it must not be set for text taken from a page.
  std::string out = "\"";
  if (!is_number && !v.empty() && (v[0] == '=' || v[0] == '+' || v[0] == '-' || v[0] == '@' || v[0] == '\t' || v[0] == '\r'))
    out += '\'';
  for (char c : v) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string csv_of(const std::vector<history::Job>& jobs) {
  static const char* HEADER[] = {"最后处理时间", "网站", "公司", "职位", "薪资", "城市", "匹配度", "结果",
                                 "原因", "投递状态", "投递状态时间", "开场白", "职位地址", "首次看到",
                                 "运行次数", "职位描述", "记录编号"};
  std::string out = "\xEF\xBB\xBF";  // UTF-8 BOM: spreadsheets on Windows then read the text as UTF-8
  bool first = true;
  for (const char* h : HEADER) {
    if (!first) out += ',';
    out += csv_field(h);
    first = false;
  }
  out += "\r\n";
  for (const auto& j : jobs) {
    const std::vector<std::pair<std::string, bool>> row = {
        {local_text(j.last_seen), true}, {site_label(j.site), false}, {j.company, false},
        {j.title, false}, {j.salary, false}, {j.city, false}, {number_text(j.score), true},
        {decision_label(j.decision), false}, {failure_text::reason_text(j.reason), false}, {send_label(j.send_state), false},
        {local_text(j.send_state_at), true}, {j.opener, false}, {j.url, false}, {local_text(j.first_seen), true},
        {std::to_string(j.runs), true}, {j.description, false}, {j.key, false},
    };
    first = true;
    for (const auto& [v, numeric] : row) {
      if (!first) out += ',';
      out += csv_field(v, numeric);
      first = false;
    }
    out += "\r\n";
  }
  return out;
}

}  // namespace

// ====================================================================
// Recording the page's runs
// ====================================================================

void BridgeAPI::_record_step(const std::string& step, const json& kept, const json& result) {
  if (!history) return;
  history::JobInfo info;
  if (step == "flash_screen") {
    info = card_info(kept.contains("card_fields") ? kept["card_fields"] : json());
    if (info.title.empty() && info.company.empty()) return;
  } else if (step == "jd_parse" || step == "generate_resume") {
    info.description = string_field(kept, "jd_text");
    if (!jd_reader::has_content(info.description)) return;
  } else {
    return;  // the other steps carry no job of their own
  }
  recording("一次 AI 步骤", [&] {
    info.site = configured_site(*this);
    history::NewRun run;
    run.kind = step;
    run.inputs = kept;
    run.result = result;
    if (!as_failure(result, run) && step == "flash_screen" && result.is_object() && result.contains("level")) {
      if (result["level"] == "LOW") {
        run.decision = history::SKIPPED;
        run.reason = result.contains("reason") ? text_of(result["reason"]) : failure_text::P1_SKIPPED;
      } else {
        run.decision = history::PASSED;
      }
    }
    history->record_run(info, run);
  });
}

std::optional<history::Recorded> BridgeAPI::_record_job(const json& body, const json& resume, const json& result) {
  if (!history || !body.is_object()) return std::nullopt;
  history::JobInfo info = card_info(body.contains("card_fields") ? body["card_fields"] : json());
  info.description = string_field(body, "jd_text");
  if (!jd_reader::has_content(info.description)) return std::nullopt;
  std::optional<history::Recorded> recorded;
  recording("整份职位的处理", [&] {
    info.site = configured_site(*this);
    history::NewRun run;
    run.kind = history::KIND_PROCESS_JOB;
    run.inputs = json::object({{"jd_text", body["jd_text"]},
                               {"resume_text", resume},
                               {"card_fields", body.contains("card_fields") ? body["card_fields"] : json()}});
    run.result = result;
    if (!as_failure(result, run) && result.is_object()) {
      if (result.contains("skip") && !is_empty_value(result["skip"])) {
        run.decision = history::SKIPPED;
        run.reason = result.contains("reason") ? text_of(result["reason"]) : "";
      } else {
        run.decision = history::PASSED;
        run.opener = string_field(result, "opener");
        if (result.contains("bridge") && result["bridge"].is_object() && result["bridge"].contains("match_score") &&
            result["bridge"]["match_score"].is_number())
          run.score = result["bridge"]["match_score"].get<double>();
      }
    }
    recorded = history->record_run(info, run);
  });
  return recorded;
}

void BridgeAPI::_record_regenerate(const json& body, const json& answer) {
  if (!history || !body.is_object()) return;
  const std::string key = string_field(body, "job_key");
  if (key.empty()) return;
  recording("换一个的开场白", [&] {
    const std::optional<history::Job> job = history->find_job(key);
    if (!job) return;  // deleted meanwhile: there is nothing to keep it with
    history::JobInfo info;
    info.site = job->site;
    info.title = job->title;
    info.company = job->company;
    info.salary = job->salary;
    info.city = job->city;
    info.url = job->url;
    info.description = job->description;
    history::NewRun run;
    run.kind = history::KIND_REGENERATE;
    run.inputs = json::object({{"material", body.contains("material") ? body["material"] : json()},
                               {"instruction", body.contains("instruction") ? body["instruction"] : json()}});
    run.result = answer;
    if (body.contains("run_id") && body["run_id"].is_number_integer()) run.result["of_run"] = body["run_id"];
    if (!as_failure(answer, run)) {
      run.opener = string_field(answer, "opener");
      const json check = answer.contains("check") ? answer["check"] : json();
      if (check.is_object() && check.contains("passed") && check["passed"] == true) {
        run.decision = history::PASSED;
      } else if (check.is_object() && !check.contains("error")) {
        run.decision = history::FAILED;
        run.reason = "新的开场白没有通过检查";
      }
    }
    history->record_run(info, run);
  });
}

void BridgeAPI::_record_reading(const std::string& text, const json& details) {
  // read_job passes the text already cut to its length limit, so the history holds what the page
  // received. No decision is set, because reading a job does not judge it.
  if (!history || !jd_reader::has_content(text)) return;
  recording("屏幕读取", [&] {
    history::JobInfo info;
    info.site = configured_site(*this);
    info.description = text;
    history::NewRun run;
    run.kind = history::KIND_READ_JOB;
    run.inputs = json::object({{"text", text}});
    run.result = details;
    history->record_run(info, run);
  });
}

// ====================================================================
// The routes' operations
// ====================================================================

json BridgeAPI::history_list(const QueryParams& params) {
  history::Query q = query_of(params);
  q.limit = whole_param(params, "limit", DEFAULT_LIMIT, 1, MAX_LIMIT);
  q.offset = whole_param(params, "offset", 0, 0, std::int64_t{1} << 40);
  return with_store(*this, [&](history::Store& store) {
    history::Page page = store.list(q);
    json items = json::array();
    for (const auto& j : page.jobs) {
      json item = history::to_json(j, /*with_description=*/false);
      item["summary"] = summary_of(j.description);
      items.push_back(with_words(item));
    }
    json counts = history::to_json(store.counts_since(today_start()));
    for (auto& r : counts["skipped_by_reason"]) with_words(r);
    counts["since"] = today_start();
    return json::object({{"total", page.total},
                         {"limit", q.limit},
                         {"offset", q.offset},
                         {"items", items},
                         {"counts", counts}});
  });
}

json BridgeAPI::history_job(const std::string& key) {
  return with_store(*this, [&](history::Store& store) {
    auto found = store.job_with_runs(key);
    if (!found) throw RequestError(404, "没有找到这个职位的投递记录（可能已被删除）");
    json runs = json::array();
    for (const auto& r : found->second) {
      json run = history::to_json(r);
      runs.push_back(with_words(run));
    }
    json job = history::to_json(found->first);
    return json::object({{"job", with_words(job)}, {"runs", runs}});
  });
}

json BridgeAPI::history_delete(const json& body) {
  if (!body.is_object()) throw RequestError(400, "请求内容必须是 JSON 对象");
  const bool all = body.contains("all") && body["all"] == true;
  const bool has_key = body.contains("key");
  if (all == has_key) throw RequestError(400, "请给出要删除的一条记录（key），或删除全部（all: true），二者选一");
  if (has_key && (!body["key"].is_string() || body["key"].get<std::string>().empty()))
    throw RequestError(400, "key 必须是一条记录的 key（文本）");
  const bool confirmed = body.contains("confirm") && body["confirm"] == true;
  const std::string key = has_key ? body["key"].get<std::string>() : "";
  return with_store(*this, [&](history::Store& store) {
    if (!confirmed) {
      // Nothing is deleted without a second request that confirms it.
      history::Removed size = store.removal_size(all ? std::nullopt : std::optional<std::string>(key));
      std::string question;
      if (all) {
        question = size.jobs == 0 ? "投递记录已经是空的。"
                                  : "删除全部投递记录？将删除 " + std::to_string(size.jobs) + " 个职位和 " +
                                        std::to_string(size.runs) +
                                        " 次运行记录（包括职位描述、AI 结果和开场白），删除后无法恢复。";
      } else {
        auto found = store.job_with_runs(key);
        if (!found) throw RequestError(404, "没有找到这个职位的投递记录（可能已被删除）");
        const history::Job& j = found->first;
        std::string name = j.company.empty() ? j.title : j.title.empty() ? j.company : j.company + " · " + j.title;
        if (name.empty()) name = "这个职位";
        question = "删除「" + name + "」的投递记录？将删除它的 " + std::to_string(size.runs) +
                   " 次运行记录（包括职位描述、AI 结果和开场白），删除后无法恢复。";
      }
      return json::object({{"ok", false}, {"confirm", question}, {"jobs", size.jobs}, {"runs", size.runs}});
    }
    history::Removed removed = all ? store.remove_all() : store.remove_job(key);
    if (all) hlog("已删除全部投递记录（" + std::to_string(removed.jobs) + " 个职位）");
    return json::object({{"ok", true}, {"jobs", removed.jobs}, {"runs", removed.runs}});
  });
}

Download BridgeAPI::history_export(const QueryParams& params) {
  const std::string format = param(params, "format").value_or("csv");
  if (format != "csv" && format != "json") throw RequestError(400, "format must be csv or json");
  history::Query q = query_of(params);
  q.limit = -1;
  return with_store(*this, [&](history::Store& store) {
    history::Page page = store.list(q);
    const double now = clock::now_epoch();
    auto t = clock::local_time(now);
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%04d%02d%02d-%02d%02d%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
    Download d;
    d.filename = std::string("tarvelo-history-") + stamp + "." + format;
    if (format == "csv") {
      d.content_type = "text/csv; charset=utf-8";
      d.body = csv_of(page.jobs);
    } else {
      json jobs = json::array();
      for (const auto& j : page.jobs) {
        json o = history::to_json(j);
        with_words(o);
        json runs = json::array();
        if (auto found = store.job_with_runs(j.key))
          for (const auto& r : found->second) {
            json run = history::to_json(r);
            runs.push_back(with_words(run));
          }
        o["runs"] = runs;
        jobs.push_back(o);
      }
      d.content_type = "application/json";
      d.body = json_text::dumps_indent2(json::object(
          {{"exported_at", now}, {"schema_version", history::SCHEMA_VERSION}, {"jobs", jobs}}));
    }
    return d;
  });
}

// ---- the statistics

json BridgeAPI::history_stats(const QueryParams& params) {
  // The range: the last 7 days unless it says otherwise, "all" for the whole history.
  std::optional<int> days = 7;
  if (auto v = param(params, "days"); v && !v->empty()) {
    if (*v == "all") {
      days = std::nullopt;
    } else {
      const bool digits = v->size() <= 5 && v->find_first_not_of("0123456789") == std::string::npos;
      const int n = digits ? std::stoi(*v) : 0;
      if (n < 1 || n > 36500) throw RequestError(400, "统计范围 days 应为 1 到 36500 之间的天数，或 all（全部）");
      days = n;
    }
  }
  return with_store(*this, [&](history::Store& store) { return history::stats(store, clock::now_epoch(), days); });
}

}  // namespace tarvelo::api
