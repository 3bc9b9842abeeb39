// Reading the job description off the screen, behind the bridge's routes.
//
// One reading at a time: the desktop (pointer, keyboard focus, clipboard) is
// one resource, and two readings would interleave their keys and copies. A
// reading that starts while another runs is refused at once.
#include "tray/api.h"

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>

#include "core/jd_reader.h"
#include "lib/clock.h"
#include "lib/utf8.h"

namespace tarvelo::api {

namespace {

inline constexpr std::size_t READ_JOB_MAX_CHARS = 5000;
inline constexpr const char* READ_JOB_EMPTY = "未读取到内容";
inline constexpr const char* READ_JOB_BUSY = "正在读取另一份职位描述，请等它完成后再试";

struct ReadJobState {
  std::mutex mu;
  bool running = false;
  jd_reader::Progress progress;
  double started = 0;
  double finished = 0;
  std::string outcome;  // "", "ok", "empty", "error"
};
ReadJobState& read_job_state() {
  static ReadJobState s;
  return s;
}

}  // namespace

json BridgeAPI::read_job() {
  ReadJobState& st = read_job_state();
  {
    std::lock_guard<std::mutex> lk(st.mu);
    if (st.running) return json{{"ok", false}, {"error", READ_JOB_BUSY}};
    st.running = true;
    st.progress = jd_reader::Progress{};
    st.progress.stage = "starting";
    st.progress.max_scrolls = jd_reader::DEFAULT_MAX_SCROLLS;
    st.started = clock::now_epoch();
    st.finished = 0;
    st.outcome.clear();
  }
  auto finish = [&st](const char* outcome) {
    std::lock_guard<std::mutex> lk(st.mu);
    st.running = false;
    st.finished = clock::now_epoch();
    st.outcome = outcome;
  };
  try {
    json cfg = get_config();
    std::optional<std::string> platform;
    if (cfg.is_object() && cfg.contains("platform") && cfg["platform"].is_string())
      platform = cfg["platform"].get<std::string>();
    else
      platform = std::string();
    std::string text = jd_reader::read_jd(jd_reader::DEFAULT_MAX_SCROLLS, platform,
                                          [&st](const jd_reader::Progress& p) {
                                            std::lock_guard<std::mutex> lk(st.mu);
                                            st.progress = p;
                                          });
    if (!jd_reader::has_content(text)) {
      finish("empty");
      return json{{"ok", false}, {"error", READ_JOB_EMPTY}};
    }
    json details;
    {
      std::lock_guard<std::mutex> lk(st.mu);
      details = {{"scrolls", st.progress.scrolls}, {"copies", st.progress.copies}, {"expanded", st.progress.expanded}};
    }
    finish("ok");
    const std::string cut = jd_reader::first_code_points(text, READ_JOB_MAX_CHARS);
    details["chars"] = utf8::code_points(cut).size();
    _record_reading(cut, details);
    return json{{"ok", true}, {"text", cut}};
  } catch (const std::exception& e) {
    finish("error");
    return json{{"ok", false}, {"error", std::string(e.what())}};
  } catch (...) {
    finish("error");
    throw;
  }
}

json BridgeAPI::read_job_progress() {
  ReadJobState& st = read_job_state();
  std::lock_guard<std::mutex> lk(st.mu);
  json out = {{"running", st.running},
              {"stage", st.progress.stage},
              {"scrolls", st.progress.scrolls},
              {"max_scrolls", st.progress.max_scrolls},
              {"copies", st.progress.copies},
              {"expanded", st.progress.expanded}};
  if (st.started > 0) {
    double end = st.running ? clock::now_epoch() : st.finished;
    out["elapsed"] = std::max(0.0, end - st.started);
  }
  if (!st.running && !st.outcome.empty()) out["outcome"] = st.outcome;
  return out;
}

}  // namespace tarvelo::api
