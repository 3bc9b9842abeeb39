// End to end on a real desktop: Chromium under Xvfb shows a job page whose
// second half appears only after its "展开全部" button is clicked; the real
// program reads it through POST /api/bridge/read-job. And the job page beside
// Tarvelo's own page, each in its window: only the window with the focus is
// read, and Tarvelo's page never.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <set>
#include <thread>

#include "lib/json_text.h"
#include "platform/platform.h"
#include "tests/support/desktop.h"
#include "tests/support/program.h"
#include "tests/support/text_image.h"

namespace tarvelo {
namespace {

namespace fs = std::filesystem;

// The `#more` block starts hidden, and the button both reveals it and removes itself, so its label
// on screen means the click has not happened. Manual scroll restoration keeps the browser from
// bringing back an earlier scroll position.
const char* JOB_PAGE = R"HTML(<!doctype html>
<html lang="zh-CN"><head><meta charset="utf-8"><title>职位详情</title>
<script>history.scrollRestoration = 'manual';</script>
<style>
  body { font-family: "Noto Sans CJK SC", sans-serif; font-size: 18px; line-height: 1.9;
         margin: 30px 60px; background: #fff; color: #222; }
  h1 { font-size: 28px; margin: 0 0 8px; }
  #more { display: none; }
  button { font: inherit; font-size: 18px; padding: 4px 18px; margin: 10px 0; color: #0a66c2;
           background: #fff; border: 1px solid #0a66c2; border-radius: 4px; }
</style></head>
<body>
<h1>高级后端开发工程师</h1>
<p>北京 · 3-5年 · 本科 · 25-40K</p>
<h2>职位描述</h2>
<p>岗位职责：负责公司核心交易系统的设计与开发</p>
<p>参与技术方案评审，推动系统性能优化</p>
<button id="expand" onclick="document.getElementById('more').style.display='block'; this.remove();">展开全部</button>
<div id="more">
<p>任职要求：计算机相关专业本科及以上学历</p>
<p>熟悉分布式系统、消息队列和缓存的原理</p>
<p>有高并发系统设计经验者优先</p>
<p>具备良好的沟通能力和团队合作精神</p>
<p>加分项：有开源项目经验者优先</p>
<p>公司福利：五险一金、带薪年假、年度体检</p>
<p>工作时间：周一至周五，弹性工作制</p>
<p>晋升通道：技术与管理双通道发展</p>
<p>培训体系：新人导师制与季度技术分享</p>
<p>团队介绍：二十人的后端团队，负责交易与结算</p>
<p>面试流程：两轮技术面试与一轮综合面试</p>
<p>工作地点：北京市海淀区中关村软件园二期</p>
<p>隐藏部分的最后一行：欢迎投递简历</p>
</div>
</body></html>
)HTML";

// Waits until the screen shows dark text in the page area.
bool wait_for_text_on_screen(double seconds) {
  // The deadline is tested only before each attempt, so a slow capture can run past it. Adding a
  // `duration<double>` lets callers pass fractions of a second.
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    // A `platform::Error` from the capture counts as "not painted yet" and leads to another try
    // after the pause; other exceptions leave the function.
    try {
      platform::Image s = platform::capture_screen();
      // The page's heading sits in the top part below the browser's toolbar.
      platform::Image top;
      top.width = s.width;
      top.height = std::min(s.height, 400);
      // Pixels are three bytes each, row after row from the top, so the crop is a plain prefix:
      // 1280 by 400 takes the first 1,536,000 bytes. The `min` above keeps the range inside the
      // buffer on a screen shorter than 400 rows.
      top.rgb.assign(s.rgb.begin(), s.rgb.begin() + static_cast<std::ptrdiff_t>(top.width) * top.height * 3);
      test::InkBox ink = test::ink_box(top);
      // Dark pixels must span more than 100 rows; a thinner strip does not count as a painted
      // page.
      if (!ink.empty() && ink.h > 100) return true;
    } catch (const platform::Error&) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  return false;
}

TEST(ReadJobEndToEnd, ClicksExpandAndReadsTheWholeDescription) {
  if (auto why = test::desktop_unavailable()) GTEST_SKIP() << *why;
  fs::path models = fs::path(test::source_dir()) / "models";
  if (!fs::exists(models / "onnxruntime" / "linux-x64" / "libonnxruntime.so"))
    GTEST_SKIP() << "OCR runtime and models missing in " << models << ": run scripts/fetch-models";

  // Declared before the browser and the program, so it is destroyed after them and they never
  // outlive their desktop.
  test::DesktopSession desktop;
  test::TempDir site, app;
  fs::path page = site.path() / "job.html";
  // The temporary stream closes at the end of the statement, so the whole page is on disk before
  // Chromium opens it.
  std::ofstream(page) << JOB_PAGE;
  std::ofstream(app.path() / "config.json") << R"({"platform": "lagou"})";

  test::Chromium browser(desktop, "file://" + page.string());
  ASSERT_TRUE(browser.wait_window(60)) << "Chromium did not show a window";
  // A window can exist before its content is drawn, so this second wait must pass before the
  // program is asked to read the screen.
  ASSERT_TRUE(wait_for_text_on_screen(60)) << "the job page never painted";

  test::ProgramOptions po;
  po.app_dir = app.str();
  po.env = desktop.env();
  // The app folder is a fresh temporary one holding only the config, so the models are pointed to
  // separately.
  po.env["TARVELO_MODELS_DIR"] = models.string();
  test::Program program(po);
  ASSERT_TRUE(program.wait_ready(60)) << program.output();

  httplib::Client cli("127.0.0.1", program.port());
  cli.set_default_headers({{test::TOKEN_HEADER, program.token()}});
  // The answer to the POST carries the finished text, so the client has to wait through the
  // clicking, scrolling and recognition; hence 300 seconds.
  cli.set_read_timeout(300, 0);
  cli.set_write_timeout(30, 0);
  auto res = cli.Post("/api/bridge/read-job", "{}", "application/json");
  // Without an HTTP answer `res` holds no response, so the test must stop here before `res->` is
  // used.
  ASSERT_TRUE(res) << "no answer: " << httplib::to_string(res.error()) << "\n" << program.output();
  ASSERT_EQ(res->status, 200) << res->body;
  json r = json_text::parse(res->body);
  ASSERT_EQ(r.value("ok", false), true) << res->body << "\n" << program.output();
  std::string text = r["text"].get<std::string>();
  std::printf("[read-job] %zu bytes read:\n%s\n", text.size(), text.c_str());
  // The samples come from both sides of the button. The very last hidden line is among them, so a
  // reading that stops partway down the expanded page fails.
  for (const char* want : {"高级后端开发工程师", "岗位职责：负责公司核心交易系统的设计与开发", "职位描述",
                           "任职要求：计算机相关专业本科及以上学历", "工作地点：北京市海淀区中关村软件园二期",
                           "隐藏部分的最后一行：欢迎投递简历"})
    EXPECT_NE(text.find(want), std::string::npos) << "missing \"" << want << "\" in:\n" << text;
  // The button went away with the click, and no line is repeated.
  EXPECT_EQ(text.find("展开全部"), std::string::npos) << text;
  std::vector<std::string> lines;
  std::size_t start = 0;
  // With `<=`, text ending in a newline gives a final empty line: for "a\n", start becomes 2,
  // equal to the size, `find` returns npos, and "" is pushed before the break.
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  std::set<std::string> unique(lines.begin(), lines.end());
  // The set drops duplicates, so one repeated line makes it smaller than the vector. Empty lines
  // count too: two of them fail the check.
  EXPECT_EQ(unique.size(), lines.size()) << text;

  // Progress reports the finished reading.
  auto pr = cli.Get("/api/bridge/read-job/progress");
  ASSERT_TRUE(pr);
  json p = json_text::parse(pr->body);
  EXPECT_EQ(p["running"], false);
  EXPECT_EQ(p["outcome"], "ok");
  EXPECT_EQ(p["expanded"], true);
  EXPECT_GE(p["scrolls"].get<int>(), 3);
}

// A short page with no expand button. Its title contains "职位详情", the text by which the second test
// finds and activates its window.
const char* PLAIN_JOB_PAGE = R"HTML(<!doctype html>
<html lang="zh-CN"><head><meta charset="utf-8"><title>数据分析师 - 职位详情</title>
<script>history.scrollRestoration = 'manual';</script>
<style>
  body { font-family: "Noto Sans CJK SC", sans-serif; font-size: 18px; line-height: 1.9;
         margin: 24px 30px; background: #fff; color: #222; }
  h1 { font-size: 26px; margin: 0 0 8px; }
</style></head>
<body>
<h1>数据分析师</h1>
<p>上海 · 1-3年 · 本科 · 15-25K</p>
<p>岗位职责：搭建业务指标体系并撰写分析报告</p>
<p>任职要求：熟练使用 SQL 与 Python</p>
<p>加分项：有电商行业分析经验</p>
</body></html>
)HTML";

using test::activate;
using test::active_title;
using test::wait_window_named;

// The refusal is tested first because it needs no OCR models; the same program and windows then
// serve the successful reading.
TEST(ReadJobEndToEnd, BesideTarvelosOwnPageOnlyTheFocusedJobPageIsRead) {
  if (auto why = test::desktop_unavailable()) GTEST_SKIP() << *why;

  test::DesktopSession desktop;
  test::TempDir site, app;
  fs::path page = site.path() / "job.html";
  std::ofstream(page) << PLAIN_JOB_PAGE;
  fs::create_directories(app.path() / "tray");
  fs::copy_file(fs::path(test::source_dir()) / "tray" / "tarvelo.html", app.path() / "tray" / "tarvelo.html");

  fs::path models = fs::path(test::source_dir()) / "models";
  // Missing models do not skip the test yet; the flag is used only after the refusal has been
  // checked.
  const bool ocr = fs::exists(models / "onnxruntime" / "linux-x64" / "libonnxruntime.so");
  test::ProgramOptions po;
  po.app_dir = app.str();
  po.env = desktop.env();
  po.env["TARVELO_MODELS_DIR"] = models.string();
  // The program has to be running before the browsers open, because the second window's link is
  // obtained from it.
  test::Program program(po);
  ASSERT_TRUE(program.wait_ready(60)) << program.output();

  // The job page and Tarvelo's page side by side, each in a window of its own.
  test::Chromium job(desktop, "file://" + page.string(), {0, 0, 640, 800, {}});
  // The first window covers x from 0 to 639 and this one starts at 640, so neither hides the other
  // and both are on screen during the reading.
  test::Chromium tarvelo(desktop, program.page_link("#job"), {640, 0, 640, 800, {}});
  const std::string job_id = wait_window_named(desktop, "职位详情", 90);
  const std::string own_id = wait_window_named(desktop, "Tarvelo", 90);
  ASSERT_FALSE(job_id.empty()) << "the job page's window never appeared";
  ASSERT_FALSE(own_id.empty()) << "Tarvelo's window never appeared";
  ASSERT_TRUE(wait_for_text_on_screen(60)) << "nothing painted";
  // The wait above looks at the whole width of the screen, so it can succeed when just one of the
  // two pages has painted.
  std::this_thread::sleep_for(std::chrono::seconds(2));  // both pages painted

  httplib::Client cli("127.0.0.1", program.port());
  cli.set_default_headers({{test::TOKEN_HEADER, program.token()}});
  cli.set_read_timeout(300, 0);

  // Tarvelo's own page has the focus: refused at once, nothing copied.
  ASSERT_TRUE(activate(desktop, "Tarvelo")) << active_title(desktop);
  // A known marker is placed before the request; if the page were copied, the marker would be
  // replaced and the comparison below would fail.
  platform::clipboard_set("剪贴板里原来的内容");
  auto res = cli.Post("/api/bridge/read-job", "{}", "application/json");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  json r = json_text::parse(res->body);
  EXPECT_EQ(r["ok"], false) << res->body;
  EXPECT_NE(r.value("error", "").find("Tarvelo 自己的页面"), std::string::npos) << res->body;
  EXPECT_EQ(platform::clipboard_get().value_or(""), "剪贴板里原来的内容") << "the page was copied";
  // What the desktop looked like, to look at.
  const fs::path shots = fs::path(TARVELO_BINARY_DIR) / "e2e-screenshots";
  fs::create_directories(shots);
  test::run_in_session(desktop, {"import", "-window", "root", (shots / "read-job-two-windows.png").string()}, nullptr, 30);

  // Skipping here does not hide earlier trouble: an expectation that already failed still makes
  // the test fail.
  if (!ocr) GTEST_SKIP() << "OCR runtime and models missing in " << models << ": run scripts/fetch-models";

  // The job page has the focus: read, and the "展开" that Tarvelo's page
  // shows beside it is not clicked (a click there would move the focus).
  ASSERT_TRUE(activate(desktop, "职位详情")) << active_title(desktop);
  res = cli.Post("/api/bridge/read-job", "{}", "application/json");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  r = json_text::parse(res->body);
  ASSERT_EQ(r["ok"], true) << res->body << "\n" << program.output();
  const std::string text = r["text"].get<std::string>();
  for (const char* want : {"数据分析师", "岗位职责：搭建业务指标体系并撰写分析报告", "加分项：有电商行业分析经验"})
    EXPECT_NE(text.find(want), std::string::npos) << "missing \"" << want << "\" in:\n" << text;
  // None of these strings occurs in the job page, so finding one means text came from the other
  // window.
  for (const char* unwanted : {"Tarvelo", "整份职位", "读取屏幕"})
    EXPECT_EQ(text.find(unwanted), std::string::npos) << "Tarvelo's page was read:\n" << text;
  // Checked after the reading, since a click in the neighbouring window would have made that one
  // active.
  EXPECT_NE(active_title(desktop).find("职位详情"), std::string::npos) << "the focus left the job page: " << active_title(desktop);
}

}  // namespace
}  // namespace tarvelo
