// Files of the resource folder that the bridge serves as they lie there.
// Read at every request, like the page. The notices and the chart library are open like the page
// (tray/bridge_rules.h): a tab of their own that the page opens carries no
// header, and they hold nothing of the user's.
#pragma once

#include <string>

namespace httplib {
struct Response;
}

namespace tarvelo::static_files {

// The third-party notices that the packages carry (scripts/third-party-notices
// makes them): where the page links them, and their file in the resource folder.
inline constexpr const char* NOTICES_ROUTE = "/third-party-notices.txt";
inline constexpr const char* NOTICES_FILE = "third-party-notices.txt";

// The chart library the page draws its statistics with (npm's chart.js, its
// UMD build): where the page loads it from, and where it lies in the resource
// folder -- an installed program has it in tray/, a source tree where
// scripts/setup installed it (npm ci in tray/charts, pinned by its lockfile).
inline constexpr const char* CHART_ROUTE = "/chart.umd.js";
inline constexpr const char* CHART_FILE = "tray/chart.umd.js";
inline constexpr const char* CHART_FILE_IN_TREE = "tray/charts/node_modules/chart.js/dist/chart.umd.js";

// Answers with the file `name` of the resource folder as UTF-8 plain text, or,
// when there is no such file, 404 with `missing` (a line for the user).
void serve_text(httplib::Response& res, const std::string& name, const std::string& missing);

// The chart library as JavaScript, or 404 with a line for the user (as a
// comment) when neither file is there (the page then shows its figures
// without charts).
void serve_chart_library(httplib::Response& res);

// serve_text for the third-party notices, with what a run without them (a
// source tree) says.
void serve_notices(httplib::Response& res);

}  // namespace tarvelo::static_files
