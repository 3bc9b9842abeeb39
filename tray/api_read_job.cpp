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

#include <cstdio>

#include "core/failure_text.h"
#include "core/desktop_owner.h"
#include "core/jd_reader.h"
#include "core/site_profile.h"
#include "lib/clock.h"
#include "lib/log.h"
#include "lib/utf8.h"

namespace tarvelo::api {

namespace {

// Counted in characters, not bytes. The cut applies both to the answer and to the recorded text.
inline constexpr std::size_t READ_JOB_MAX_CHARS = 5000;
inline constexpr const char* READ_JOB_EMPTY = "未读取到内容";
inline constexpr const char* READ_JOB_BUSY = "正在读取另一份职位描述，请等它完成后再试";
inline constexpr const char* READ_JOB_LOOP_BUSY = "自动投递正在使用桌面，请先停止自动投递再读取";

struct ReadJobState {
  // Guards the fields below. They outlive the reading, so a page that polls late still learns how
  // it ended. started at 0 means there has been no reading since the program started.
  std::mutex mu;
  bool running = false;
  bool cancel = false;
  jd_reader::Progress progress;
  double started = 0;
  double finished = 0;
  std::string outcome;  // "", "ok", "empty", "error", "cancelled"
};
ReadJobState& read_job_state() {
  static ReadJobState s;
  return s;
}

std::string seconds_since(double t0) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.0f", std::max(0.0, clock::now_epoch() - t0));
  return buf;
}

}  // namespace

json BridgeAPI::read_job() {
  ReadJobState& st = read_job_state();
  {
    std::lock_guard<std::mutex> lk(st.mu);
    if (st.running) return json{{"ok", false}, {"error", READ_JOB_BUSY}};
    if (!desktop_owner::acquire("reading")) {
      const bool loop = desktop_owner::holder() == std::optional<std::string>("send_loop");
      return json{{"ok", false},
                  {"error", loop ? std::string(READ_JOB_LOOP_BUSY) : desktop_owner::busy_text() + "，请等它完成后再读取"}};
    }
    st.running = true;
    st.cancel = false;
    st.progress = jd_reader::Progress{};
    st.progress.stage = "starting";
    st.progress.max_scrolls = jd_reader::DEFAULT_MAX_SCROLLS;
    st.started = clock::now_epoch();
    st.finished = 0;
    st.outcome.clear();
  }
  auto finish = [&st](const char* outcome) {
    desktop_owner::release("reading");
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
    write_log_line("[Tarvelo] 开始读取职位描述" + (platform->empty() ? std::string() : "（招聘网站：" + *platform + "）"));
    // The expand words of the site's profile, when it has one that loads.
    std::vector<std::string> expand;
    if (!platform->empty()) {
      try {
        expand = site_profile::load(*platform).expand;
      } catch (const site_profile::ProfileError&) {
      }
    }
    std::string text = jd_reader::read_jd(
        jd_reader::DEFAULT_MAX_SCROLLS, platform,
        [&st](const jd_reader::Progress& p) {
          std::lock_guard<std::mutex> lk(st.mu);
          st.progress = p;
        },
        [&st] {
          std::lock_guard<std::mutex> lk(st.mu);
          return st.cancel;
        },
        true, expand);
    if (!jd_reader::has_content(text)) {
      finish("empty");
      write_log_line("[Tarvelo] 读取职位描述结束：没有读到内容");
      return json{{"ok", false}, {"error", READ_JOB_EMPTY}};
    }
    json details;
    {
      std::lock_guard<std::mutex> lk(st.mu);
      details = {{"scrolls", st.progress.scrolls}, {"copies", st.progress.copies}, {"expanded", st.progress.expanded}};
    }
    finish("ok");
    const std::string cut = jd_reader::first_code_points(text, READ_JOB_MAX_CHARS);
    const std::size_t chars = utf8::code_points(cut).size();
    details["chars"] = chars;
    write_log_line("[Tarvelo] 读取职位描述完成：" + std::to_string(chars) + " 个字，滚动 " +
                   std::to_string(details["scrolls"].get<int>()) + " 次，用时 " + seconds_since(st.started) + " 秒");
    _record_reading(cut, details);
    return json{{"ok", true}, {"text", cut}};
  } catch (const jd_reader::ReadCancelled& e) {
    finish("cancelled");
    write_log_line("[Tarvelo] 读取职位描述结束：已取消");
    return json{{"ok", false}, {"error", std::string(e.what())}, {"cancelled", true}};
  } catch (const std::exception& e) {
    finish("error");
    const failure_text::Message m = failure_text::of_reading(e);
    write_log_line("[Tarvelo] 读取职位描述失败：" + m.text);
    json out{{"ok", false}, {"error", m.text}};
    if (!m.detail.empty()) out["detail"] = m.detail;
    return out;
  } catch (...) {
    finish("error");
    throw;
  }
}

json BridgeAPI::read_job_cancel() {
  ReadJobState& st = read_job_state();
  std::lock_guard<std::mutex> lk(st.mu);
  // Only a request: the reader stops when it next asks. running can therefore stay true in later
  // polls until the outcome becomes "cancelled".
  if (st.running) st.cancel = true;
  return json::object({{"ok", true}, {"running", st.running}});
}

json BridgeAPI::read_job_progress() {
  ReadJobState& st = read_job_state();
  std::lock_guard<std::mutex> lk(st.mu);
  json out = {{"running", st.running},
              {"stage", st.progress.stage},
              {"scrolls", st.progress.scrolls},
              {"max_scrolls", st.progress.max_scrolls},
              {"copies", st.progress.copies},
              {"expanded", st.progress.expanded},
              {"window", st.progress.window}};
  // Left out until a first reading has started. After the end the time stands still: started at
  // 100 and finished at 112, it stays 12 in every later poll.
  if (st.started > 0) {
    double end = st.running ? clock::now_epoch() : st.finished;
    out["elapsed"] = std::max(0.0, end - st.started);
  }
  // Sent only once the reading is over, so its presence tells the page to stop polling.
  if (!st.running && !st.outcome.empty()) out["outcome"] = st.outcome;
  return out;
}

}  // namespace tarvelo::api
