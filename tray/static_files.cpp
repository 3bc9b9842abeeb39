#include "tray/static_files.h"

#include <httplib.h>

#include "lib/app_dir.h"
#include "lib/files.h"

namespace tarvelo::static_files {

void serve_text(httplib::Response& res, const std::string& name, const std::string& missing) {
  const auto path = app_dir() / files::path_from_utf8(name);
  if (!files::exists(path)) {
    res.status = 404;
    res.set_content(missing + "\n", "text/plain; charset=utf-8");
    return;
  }
  res.status = 200;
  res.set_content(files::read_file(path), "text/plain; charset=utf-8");
}

void serve_chart_library(httplib::Response& res) {
  for (const char* name : {CHART_FILE, CHART_FILE_IN_TREE}) {
    const auto path = app_dir() / files::path_from_utf8(name);
    if (!files::exists(path)) continue;
    res.status = 200;
    res.set_content(files::read_file(path), "text/javascript; charset=utf-8");
    return;
  }
  // Still of a script's type, as a comment: the page's script tag then only
  // fails to load (a browser never runs a script that came with 404).
  res.status = 404;
  res.set_content("// 这份 Tarvelo 缺少画统计图的程序库（chart.umd.js）：请重新安装；从源码运行时先运行 scripts/setup。\n",
                  "text/javascript; charset=utf-8");
}

void serve_notices(httplib::Response& res) {
  serve_text(res, NOTICES_FILE,
             "这份 Tarvelo 没有附带第三方组件声明（third-party-notices.txt）。声明随 Debian 软件包和 Windows "
             "压缩包提供；直接从源码目录运行时没有这个文件。");
}

}  // namespace tarvelo::static_files
