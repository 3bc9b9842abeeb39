#include "tray/tray_app.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/config_store.h"
#include "core/humanize.h"
#include "core/scheduler.h"
#include "core/updater.h"
#include "lib/clock.h"
#include "lib/files.h"
#include "lib/log.h"
#include "lib/text.h"
#include "tray/api.h"
#include "tray/bridge_keys.h"
#include "tray/bridge_request.h"
#include "tray/bridge_rules.h"
#include "tray/bridge_server.h"
#include "tray/bridge_token.h"
#include "tray/page_opening.h"
#include "tray/page_serving.h"
#include "tray/static_files.h"
#include "tray/tray_status.h"

namespace tarvelo::tray_app {
namespace {

// The arguments this run was started with (without the program's name), for
// a restart through the launcher.
std::vector<std::string> g_args;

// The socket that the server last created for listening (see serve()).
std::atomic<std::intptr_t> g_listen_socket{-1};

// Header values, the count parameter and TARVELO_PORT lose these around them.
std::string trim(const std::string& s) { return text::trim(s, " \t\r\n"); }

// ------------------------------------------------------------------ answers

void send_json(httplib::Response& res, const json& v, int status = 200) {
  res.status = status;
  res.set_content(json_text::dumps(v), "application/json");
}

const json OK = json::object({{"ok", true}});

json error_object(const std::string& msg) { return json::object({{"error", msg}}); }

std::string status_text(int status) {
  switch (status) {
    case 400: return "请求的格式不对";
    case 403: return "拒绝访问";
    case 404: return "没有这个地址";
    case 405: return "这个地址不接受这种请求方法";
    case 413: return "请求内容太大（最多 8 MB）";
    case 414: return "请求的地址太长";
    case 415: return "请求内容必须是 JSON（Content-Type: application/json）";
    case 500: return "Tarvelo 内部出错";
    default: return "错误 " + std::to_string(status);
  }
}

// A message cut to a length that fits one log line.
std::string log_cut(const std::string& s) {
  constexpr std::size_t MAX = 300;
  if (s.size() <= MAX) return s;
  std::size_t cut = MAX;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;  // whole characters
  return s.substr(0, cut) + "…";
}

// ------------------------------------------------------------------ safe forms

// The bridge holds the user's keys and drives their desktop: it answers only
// requests addressed to itself (no DNS rebinding), and everything but the
// page only to the user's own page and tools (the bridge token; no
// cross-site or other-origin requests). See tray/bridge_rules.h.

// The token, or "" when it can be neither read nor made (then nothing but the
// page is served).
std::string current_token() {
  try {
    return bridge_token::token();
  } catch (const std::exception&) {
    return "";
  }
}

// The largest body of the page's trade of its code (which is open without
// the token).
constexpr std::size_t PAGE_KEY_BODY_BYTES = 1024;

// The gate of every request, on its head alone, before any byte of its body
// is read: the bridge's rules, and whether it showed the token.
BridgeServer::Admission admit(const bridge_request::Head& head) {
  const std::string token = current_token();
  BridgeServer::Admission a;
  a.trusted = !token.empty() && bridge_rules::presents_token(head.headers, port(), token);
  const auto verdict = bridge_rules::check(head.method, head.path, head.headers, port(), token);
  if (!verdict.ok()) {
    a.status = verdict.status;
    a.message = verdict.error;
  } else if (head.path == bridge_rules::PAGE_KEY_PATH && !a.trusted) {
    // The trade is open without the token: its body is a code, nothing more,
    // announced by its length.
    const auto lengths = bridge_rules::header_values(head.headers, "Content-Length");
    const bool small = bridge_rules::header_values(head.headers, "Transfer-Encoding").empty() && lengths.size() == 1 &&
                       !lengths[0].empty() && lengths[0].size() <= 4 &&
                       lengths[0].find_first_not_of("0123456789") == std::string::npos &&
                       std::stoul(lengths[0]) <= PAGE_KEY_BODY_BYTES;
    if (!small) {
      a.status = 413;
      a.message = "请求内容太大（一次性代码的请求最多 1 KB）";
    }
  }
  return a;
}

// ------------------------------------------------------------------ the page's key and the instance's proof

// When this instance started, on the clock of the codes: the codes it takes
// were made since (a previous instance may have taken older ones).
std::atomic<std::int64_t> g_started_ms{0};

bridge_keys::CodeBook& code_book() {
  static bridge_keys::CodeBook book(g_started_ms.load());
  return book;
}

const char* CODE_REFUSED =
    "这个打开链接已经用过或已经过期（每个链接只能用一次，60 秒内有效）。";

// ------------------------------------------------------------------ routes

json json_body(const httplib::Request& req) {
  return read_json_body(req.get_header_value("Content-Type"), req.body);
}

// A route's operation; its result is the answer (status 200).
using Operation = std::function<json(const httplib::Request&)>;

httplib::Server::Handler route(Operation op) {
  return [op = std::move(op)](const httplib::Request& req, httplib::Response& res) { send_json(res, op(req)); };
}

// A POST route: the only kind that reads a body, of at most MAX_BODY_BYTES
// (the server refuses one beyond before reading it, and a body to any other
// route), then the operation runs.
void post(BridgeServer& svr, const std::string& pattern, Operation op) {
  svr.reads_body("POST", pattern);
  svr.Post(pattern, route(std::move(op)));
}

void add_routes(BridgeServer& svr, api::BridgeAPI& api) {
  svr.Get("/", serve_page);
  svr.Get(static_files::NOTICES_ROUTE, [](const auto&, auto& res) { static_files::serve_notices(res); });
  svr.Get(static_files::CHART_ROUTE, [](const auto&, auto& res) { static_files::serve_chart_library(res); });

  // A second start asks who holds the port: our instance answers the proof
  // of holding the token for the challenge, the token itself never travels.
  svr.Get(bridge_rules::HELLO_PATH, route([](const httplib::Request& req) {
            const std::string token = current_token();
            if (token.empty()) throw RequestError(503, "无法读取访问令牌");
            try {
              return json::object({{"proof", bridge_keys::proof(token, port(), req.get_param_value("challenge"))}});
            } catch (const std::invalid_argument&) {
              throw RequestError(400, "challenge 必须是 32 个字节（URL 安全的 base64，不带填充）");
            }
          }));
  // The page trades the one-time code of its address for its page key.
  post(svr, bridge_rules::PAGE_KEY_PATH, [](const auto& req) {
    json f = body_fields(json_body(req), {{"code", std::nullopt}});
    const std::string token = current_token();
    if (token.empty() || !f["code"].is_string() ||
        !code_book().take(f["code"].template get<std::string>(), token, port(), bridge_keys::now_ms()))
      throw RequestError(403, CODE_REFUSED);
    return json::object({{"key", bridge_keys::make_page_key(token, port())}});
  });
  // A fresh code for the user's own tools (with the token): the address that
  // opens the page in a browser.
  post(svr, "/api/bridge/page-code", [](const auto&) {
    const std::string link = page_link();
    return json::object({{"code", link.substr(link.find("?code=") + 6)}, {"url", link}});
  });

  svr.Get("/api/bridge/auth", route([&api](const auto&) { return api.get_auth(); }));
  post(svr, "/api/bridge/auth", [&api](const auto& req) {
    json f = body_fields(json_body(req), {{"email", json("")}, {"token", json("")}});
    api.save_auth(f["email"], f["token"]);
    return OK;
  });
  svr.Delete("/api/bridge/auth", route([&api](const auto&) {
               api.clear_auth();
               return OK;
             }));

  svr.Get("/api/bridge/config", route([&api](const auto&) { return api.get_config(); }));
  post(svr, "/api/bridge/config", [&api](const auto& req) {
    json body = json_body(req);
    body_fields(body, {});  // an object, passed whole
    api.save_config(body);
    return OK;
  });
  post(svr, "/api/bridge/save-setting", [&api](const auto& req) {
    json f = body_fields(json_body(req), {{"key", std::nullopt}, {"value", std::nullopt}});
    api.save_setting(setting_key(f["key"]), f["value"]);
    return OK;
  });

  svr.Get("/api/bridge/resume", route([&api](const auto&) { return json::object({{"text", api.get_resume()}}); }));
  // The resume's named versions; the routes of one version after the list's.
  svr.Get("/api/bridge/resume/versions", route([&api](const auto&) { return api.resume_versions_list(); }));
  post(svr, "/api/bridge/resume/versions/save", [&api](const auto& req) { return api.resume_version_save(json_body(req)); });
  post(svr, "/api/bridge/resume/versions/rename", [&api](const auto& req) { return api.resume_version_rename(json_body(req)); });
  post(svr, "/api/bridge/resume/versions/delete", [&api](const auto& req) { return api.resume_version_delete(json_body(req)); });
  post(svr, "/api/bridge/resume/versions/use", [&api](const auto& req) { return api.resume_version_use(json_body(req)); });
  svr.Get(R"(/api/bridge/resume/versions/(.+))",
          route([&api](const httplib::Request& req) { return api.resume_version_get(req.matches[1]); }));
  svr.Get("/api/bridge/status", route([&api](const auto&) { return api.get_status(); }));
  svr.Get("/api/bridge/logs", route([&api](const httplib::Request& req) {
            std::optional<std::string> count;
            if (req.has_param("count")) count = req.get_param_value("count");
            return api.get_logs(parse_count(count));
          }));

  post(svr, "/api/bridge/read-job", [&api](const auto&) { return api.read_job(); });
  svr.Get("/api/bridge/read-job/progress", route([&api](const auto&) { return api.read_job_progress(); }));
  post(svr, "/api/bridge/read-job/cancel", [&api](const auto&) { return api.read_job_cancel(); });
  svr.Get("/api/bridge/process-job/progress", route([&api](const auto&) { return api.process_job_progress(); }));
  post(svr, "/api/bridge/process-job/cancel", [&api](const auto&) { return api.process_job_cancel(); });
  post(svr, "/api/bridge/process-job/regenerate", [&api](const auto& req) {
    json body = json_body(req);
    body_fields(body, {});
    return api.regenerate_opener(body);
  });
  post(svr, "/api/bridge/breaker/reset", [&api](const auto&) { return api.reset_breaker(); });
  post(svr, "/api/bridge/provider/test", [&api](const auto& req) {
    json body = json_body(req);
    body_fields(body, {});
    return api.test_provider(body);
  });

  post(svr, "/api/bridge/pipeline-step", [&api](const auto& req) {
    json f = body_fields(json_body(req), {{"step", std::nullopt}, {"data", json("{}")}});
    return api.run_pipeline_step(f["step"], f["data"]);
  });
  post(svr, "/api/bridge/process-job", [&api](const auto& req) {
    json body = json_body(req);
    body_fields(body, {});
    return api.process_job(body);
  });
  post(svr, "/api/bridge/call-api", [&api](const auto& req) {
    json f = body_fields(json_body(req), {{"method", std::nullopt}, {"endpoint", std::nullopt}, {"body", json("")}});
    return api.call_api(f["method"], f["endpoint"], f["body"]);
  });

  // The job history; the export and the delete route before the one that takes a job's key.
  svr.Get("/api/bridge/stats", route([&api](const httplib::Request& req) { return api.history_stats(req.params); }));
  svr.Get("/api/bridge/history", route([&api](const httplib::Request& req) { return api.history_list(req.params); }));
  svr.Get("/api/bridge/history/export", [&api](const httplib::Request& req, httplib::Response& res) {
    api::Download d = api.history_export(req.params);
    res.set_header("Content-Disposition", "attachment; filename=\"" + d.filename + "\"");
    res.set_header("Cache-Control", "no-store");
    res.set_content(std::move(d.body), d.content_type);
  });
  post(svr, "/api/bridge/history/delete", [&api](const auto& req) { return api.history_delete(json_body(req)); });
  svr.Get(R"(/api/bridge/history/(.+))", route([&api](const httplib::Request& req) { return api.history_job(req.matches[1]); }));

  svr.Get("/api/bridge/send-loop", route([&api](const auto&) { return api.send_loop_status(); }));
  svr.Get("/api/bridge/sites", route([&api](const auto&) { return api.sites(); }));
  post(svr, "/api/bridge/send-loop/start", [&api](const auto& req) { return api.send_loop_start(json_body(req)); });
  post(svr, "/api/bridge/send-loop/stop", [&api](const auto&) { return api.send_loop_stop(); });
  post(svr, "/api/bridge/send-loop/check", [&api](const auto& req) { return api.send_loop_check(json_body(req)); });
  svr.Get("/api/bridge/send-loop/check", route([&api](const auto&) { return api.send_loop_last_check(); }));
  post(svr, "/api/bridge/send-loop/pause", [&api](const auto&) { return api.send_loop_pause(); });
  post(svr, "/api/bridge/send-loop/resume", [&api](const auto&) { return api.send_loop_resume(); });
  post(svr, "/api/bridge/send-loop/approve", [&api](const auto& req) {
    json body = req.body.empty() ? json::object() : json_body(req);
    return api.send_loop_approve(body);
  });
  post(svr, "/api/bridge/send-loop/skip", [&api](const auto&) { return api.send_loop_skip(); });

  // The recruiters' replies and the desk that reads them.
  svr.Get("/api/bridge/replies", route([&api](const httplib::Request& req) { return api.replies_list(req.params); }));
  post(svr, "/api/bridge/replies/draft", [&api](const auto& req) { return api.replies_draft(json_body(req)); });
  post(svr, "/api/bridge/replies/send", [&api](const auto& req) { return api.replies_send(json_body(req)); });
  post(svr, "/api/bridge/replies/ignore", [&api](const auto& req) { return api.replies_ignore(json_body(req)); });
  post(svr, "/api/bridge/replies/accept-resume", [&api](const auto& req) { return api.replies_accept_resume(json_body(req)); });
  svr.Get("/api/bridge/follow-ups", route([&api](const auto&) { return api.follow_ups(); }));
  svr.Get("/api/bridge/reply-desk", route([&api](const auto&) { return api.reply_desk_state(); }));
  post(svr, "/api/bridge/reply-desk", [&api](const auto& req) { return api.reply_desk_control(json_body(req)); });

  // The program itself: its folders, starting with the desktop, the files
  // that were kept because they were damaged.
  svr.Get("/api/bridge/system", route([&api](const auto&) { return api.get_system(); }));
  post(svr, "/api/bridge/autostart", [&api](const auto& req) {
    json f = body_fields(json_body(req), {{"enabled", std::nullopt}});
    return api.set_autostart(f["enabled"]);
  });

  post(svr, "/api/bridge/restart", [](const auto&) {
    std::thread([] {
      try {
        _restart();
      } catch (const std::exception& e) {
        // The new instance could not be started: this one goes on.
        log(std::string("重启失败: ") + e.what());
      }
    }).detach();
    return OK;
  });
}

// ------------------------------------------------------------------ start-up

struct Options {
  bool no_tray = false;
  bool no_browser = false;
};

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i] ? argv[i] : "";
    if (a == "--no-tray") o.no_tray = true;
    else if (a == "--no-browser") o.no_browser = true;
  }
  return o;
}

// What a killed run left behind of its atomic writes (older than a minute,
// so a write of a running instance is never touched): in APP_DIR and the
// user's data folder, and in the private folders of the token, the master key
// and the page's launcher.
void sweep_crash_litter() {
  std::vector<std::filesystem::path> dirs{state_dir(), app_dir(), app_dir() / "core", app_dir() / "tray"};
  for (auto own : {platform::user_private_dir, platform::user_runtime_dir}) {
    try {
      dirs.push_back(own());
    } catch (const std::exception&) {
      // No such folder to be had: nothing of ours can be left there.
    }
  }
  std::sort(dirs.begin(), dirs.end());
  dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
  std::size_t n = 0;
  for (const auto& dir : dirs) n += files::remove_stale_temporaries(dir, 60).size();
  if (n > 0) log("已清理上次中断的写入留下的 " + std::to_string(n) + " 个临时文件");
}

// Without a tray icon the bridge is all this run does: it serves until the
// process is killed, and ends with status 1 when the bridge cannot start.
[[noreturn]] void serve_until_killed() {
  log("界面地址: " + page_url());
  wait_until_the_bridge_fails();
  log("网页服务无法启动，又没有托盘图标：Tarvelo 退出");
  platform::exit_now(1);
}

// Whether a tray can show the icon. On a desktop that is still starting
// (Tarvelo launched with the session), the panel may take a few seconds to
// offer its tray: wait for it a little before running without one.
bool tray_host_present() {
  if (platform::tray_available()) return true;
  if (!platform::desktop_session()) return false;
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (platform::tray_available()) return true;
  }
  return false;
}

platform::TrayIcon build_tray_icon(api::BridgeAPI* api) {
  platform::TrayIcon icon = make_icon();
  icon.name = "Tarvelo";
  // The badge of the replies that were new when the program started.
  long long new_replies = 0;
  if (api) {
    const json desk = api->reply_desk_state();
    if (desk.contains("new_replies") && desk["new_replies"].is_number_integer()) new_replies = desk["new_replies"].get<long long>();
  }
  icon.tooltip = tray_tooltip(false, new_replies);
  icon.menu = tray_menu(api, "idle", new_replies);
  api::set_send_loop_listener(send_loop_tray_listener(api));
  api::set_reply_desk_listener(reply_desk_tray_listener(api, new_replies));
  return icon;
}

// Whether `bytes` hold an icon (ICO directory) or a PNG image that the tray
// can decode; a damaged or foreign file gives the fallback instead.
bool looks_like_icon(const std::string& bytes) {
  auto u8 = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  auto u16 = [&](std::size_t i) { return static_cast<unsigned>(u8(i) | (u8(i + 1) << 8)); };
  auto u32 = [&](std::size_t i) { return static_cast<std::uint64_t>(u16(i) | (u16(i + 2) << 16)); };
  if (bytes.size() >= 8 && bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0) return true;
  if (bytes.size() < 6 || u16(0) != 0 || u16(2) != 1) return false;
  const unsigned count = u16(4);
  if (count == 0 || bytes.size() < 6 + 16ull * count) return false;
  for (unsigned k = 0; k < count; ++k) {
    const std::size_t e = 6 + 16 * k;
    const std::uint64_t size = u32(e + 8), offset = u32(e + 12);
    if (size == 0 || offset + size > bytes.size()) return false;
  }
  return true;
}

// For end-to-end tests only: TARVELO_TEST_NOW ("YYYY-MM-DD HH:MM:SS", local)
// holds the wall clock at that moment, so a test's run lies inside a sending
// window whatever the time of day; TARVELO_TEST_PACE (a factor from 0.01 to 1)
// shortens every wait longer than 0.3 s by that factor, so that human pacing
// does not take minutes, while the short waits that give the desktop time
// (a copy reaching the clipboard, a key between two others) stay as they are.
void install_test_clock() {
  std::function<double()> now;
  std::function<void(double)> sleeper;
  if (auto t = platform::env("TARVELO_TEST_NOW"); t && !t->empty()) {
    int y, mo, d, h, mi, sec;
    if (std::sscanf(t->c_str(), "%d-%d-%d %d:%d:%d", &y, &mo, &d, &h, &mi, &sec) == 6) {
      const double fixed = clock::local_to_epoch(y, mo, d, h, mi, sec);
      now = [fixed] { return fixed; };
      log("测试时钟: " + *t);
    }
  }
  if (auto p = platform::env("TARVELO_TEST_PACE"); p && !p->empty()) {
    const double pace = std::strtod(p->c_str(), nullptr);
    if (pace >= 0.01 && pace <= 1) {
      sleeper = [pace](double s) {
        if (!(s > 0)) return;
        const double real = s <= 0.3 ? s : s * pace;
        std::this_thread::sleep_for(std::chrono::duration<double>(real));
      };
      log("测试节奏: " + *p);
    }
  }
  if (now || sleeper) static clock::ScopedClock installed(now, sleeper);
}

}  // namespace

// ------------------------------------------------------------------ request rules

bool is_json_content_type(const std::string& content_type) { return bridge_rules::is_json_content_type(content_type); }

json read_json_body(const std::string& content_type, const std::string& body) {
  if (!is_json_content_type(content_type))
    throw RequestError(415, status_text(415));
  try {
    return json_text::parse(body);
  } catch (const std::exception& e) {
    throw RequestError(400, std::string("请求内容不是有效的 JSON：") + e.what());
  }
}

json body_fields(const json& body, const std::vector<Field>& fields) {
  if (!body.is_object())
    throw RequestError(400, std::string("请求内容必须是 JSON 对象，而不是 ") + body.type_name());
  json out = json::object();
  for (const auto& f : fields) {
    auto it = body.find(f.name);
    if (it != body.end())
      out[f.name] = *it;
    else if (f.default_value)
      out[f.name] = *f.default_value;
    else
      throw RequestError(400, "请求缺少字段“" + f.name + "”");
  }
  return out;
}

std::int64_t parse_count(const std::optional<std::string>& text) {
  constexpr std::int64_t DEFAULT = 200;
  if (!text) return DEFAULT;
  std::string t = trim(*text);
  std::size_t i = 0;
  bool negative = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
  if (i == t.size()) return DEFAULT;
  std::int64_t v = 0;
  constexpr auto MAX = std::numeric_limits<std::int64_t>::max();
  for (; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return DEFAULT;
    const int d = t[i] - '0';
    v = v > (MAX - d) / 10 ? MAX : v * 10 + d;  // a huge count asks for everything
  }
  return negative ? -v : v;
}

std::string setting_key(const json& key) {
  if (!key.is_string()) throw RequestError(400, std::string("设置项的名字必须是文本，而不是 ") + key.type_name());
  return key.get<std::string>();
}

// ------------------------------------------------------------------ one instance

PortHolder probe_port(int p) {
  // Straight to the loopback address: no proxy setting applies.
  httplib::Client client(BIND_ADDRESS, p);
  client.set_connection_timeout(1);
  client.set_read_timeout(3);
  client.set_write_timeout(2);
  const std::string host = std::string(BIND_ADDRESS) + ":" + std::to_string(p);
  // Our own instance proves that it holds our token for a fresh challenge;
  // whoever else listens there (another user's program among them) learns
  // nothing but the challenge, and cannot answer it.
  const std::string token = current_token();
  const std::string challenge = bridge_keys::make_challenge();
  auto res = client.Get(std::string(bridge_rules::HELLO_PATH) + "?challenge=" + challenge, httplib::Headers{{"Host", host}});
  if (!res) return res.error() == httplib::Error::Connection ? PortHolder::none : PortHolder::other;
  if (res->status != 200 || token.empty()) return PortHolder::other;
  try {
    const json answer = json_text::parse(res->body);
    const bool proved = answer.is_object() && answer.contains("proof") && answer["proof"].is_string() &&
                        bridge_keys::proof_matches(answer["proof"].get<std::string>(), token, p, challenge);
    return proved ? PortHolder::tarvelo : PortHolder::other;
  } catch (const std::exception&) {
    return PortHolder::other;
  }
}

// ------------------------------------------------------------------ shell

int port() {
  if (auto v = platform::env("TARVELO_PORT")) {
    const std::string t = trim(*v);
    if (!t.empty() && t.size() <= 5 && std::all_of(t.begin(), t.end(), [](unsigned char c) { return std::isdigit(c); })) {
      const int p = std::stoi(t);
      if (p > 0 && p < 65536) return p;
    }
  }
  return PORT;
}

std::string page_url() { return "http://127.0.0.1:" + std::to_string(port()) + "/"; }

void log(const std::string& msg) { write_log_line("[Tarvelo] " + msg); }

platform::TrayIcon make_icon() {
  constexpr int SIZE = 64;
  platform::TrayIcon t;
  t.icon.width = SIZE;
  t.icon.height = SIZE;
  t.icon_rgba.assign(static_cast<std::size_t>(SIZE) * SIZE * 4, 0);  // fully transparent
  const auto path = app_dir() / "assets" / "tarvelo.ico";
  try {
    if (files::exists(path) && looks_like_icon(files::read_file(path))) t.icon_path = files::path_to_utf8(path);
  } catch (const std::exception&) {
    // Exists but cannot be read: the fallback icon.
  }
  return t;
}

std::unique_ptr<httplib::Server> create_app(api::BridgeAPI& api) {
  auto svr = std::make_unique<BridgeServer>();
  svr->set_socket_options([](socket_t sock) {
    platform::server_socket_options(sock);
    g_listen_socket = sock;
  });
  svr->set_payload_max_length(MAX_BODY_BYTES);
  svr->set_keep_alive_max_count(KEEP_ALIVE_MAX_REQUESTS);
  svr->set_keep_alive_timeout(KEEP_ALIVE_IDLE_SECONDS);
  // An answer longer than one packet would otherwise keep its last part back
  // until the client acknowledged the others, which it delays by 40 ms.
  svr->set_tcp_nodelay(true);
  svr->set_gate(admit);
  svr->set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
    // Route failures go to the log (the path without its query, the message
    // cut short; no request body, which may hold a resume or a key).
    auto failed = [&req](const std::string& why) {
      log("请求失败 " + req.method + " " + req.path + "（500）：" + log_cut(why));
    };
    try {
      std::rethrow_exception(ep);
    } catch (const RequestError& e) {
      send_json(res, error_object(e.what()), e.status());
    } catch (const api::SettingsRefused& e) {
      send_json(res, error_object(e.what()), 400);
    } catch (const api::SaveFailed& e) {
      send_json(res, error_object(e.what()), 500);
    } catch (const std::exception& e) {
      failed(e.what());
      send_json(res, error_object(e.what()), 500);
    } catch (...) {
      failed(status_text(500));
      send_json(res, error_object(status_text(500)), 500);
    }
  });
  // Every other refusal (unknown path, oversized body, bad request line) as JSON.
  svr->set_error_handler(httplib::Server::HandlerWithResponse(
      [](const httplib::Request&, httplib::Response& res) {
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        send_json(res, error_object(status_text(res.status)), res.status);
        return httplib::Server::HandlerResponse::Handled;
      }));
  add_routes(*svr, api);
  return svr;
}

void serve(httplib::Server& app) {
  const int p = port();
  const int run = current_run();
  try {
    // Right after a restart the previous instance may hold the port for a
    // moment longer: try for a few seconds before giving up.
    std::string why;
    bool bound = false;
    for (int attempt = 0; attempt < 50; ++attempt) {
      platform::clear_socket_error();
      if ((bound = app.bind_to_port(BIND_ADDRESS, p))) break;
      why = platform::last_socket_error().value_or("the address cannot be used");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!bound) throw std::runtime_error(std::string("cannot listen on ") + BIND_ADDRESS + ":" + std::to_string(p) + ": " + why);
    // The library listens with a short queue; a burst of requests from the
    // page must wait to be accepted, not be dropped.
    platform::widen_accept_queue(g_listen_socket.load());
    set_bridge(Bridge::serving, run);
    if (!app.listen_after_bind()) throw std::runtime_error("the server stopped accepting connections");
  } catch (const std::exception& e) {
    log(std::string("网页服务启动失败: ") + e.what());
    log(std::string("网页服务错误详情: server thread, ") + BIND_ADDRESS + ":" + std::to_string(p) + ": " + e.what());
  }
  set_bridge(Bridge::failed, run);
}

void _restart() {
  clock::sleep_for(0.5);
  // This instance still holds the port for a moment: the new one must wait
  // for it, not open its page and leave.
  platform::set_env(RESTART_VARIABLE, "1");
  // Started through the launcher (scripts/run): start it again, so that
  // replaced sources are rebuilt before the new instance runs.
  const auto launcher = platform::env("TARVELO_LAUNCHER");
  if (launcher && !launcher->empty())
    platform::spawn_detached(*launcher, g_args);
  else
    platform::restart_self();
  platform::exit_now(0);
}

void _check_update_bg() {
  try {
    if (updater::check()) {
      // A repository that keeps publishing must not keep restarting us.
      if (!updater::restart_allowed()) {
        write_log_line("[Updater] 距上次更新重启不足 10 分钟，本次不重启；新文件在下次启动时生效");
        return;
      }
      log("已更新，重启中...");
      updater::note_restart();
      _restart();
    }
  } catch (const std::exception& e) {
    log(std::string("更新检查失败: ") + e.what());
  }
}

int main(int argc, char** argv) {
  // The arguments as UTF-8 from here on (Windows hands argv over in the ANSI
  // code page, which garbles a Chinese folder name).
  std::vector<std::string> utf8_args = platform::arguments(argc, argv);
  std::vector<char*> utf8_argv;
  for (auto& a : utf8_args) utf8_argv.push_back(a.data());
  utf8_argv.push_back(nullptr);
  argc = static_cast<int>(utf8_args.size());
  argv = utf8_argv.data();
  // `tarvelo --record-trajectories [count] [seconds]`: the console recorder
  // of pointer trajectories, and nothing else.
  if (auto status = humanize::record_command(argc, argv)) return *status;
  install_test_clock();
  // A restart starts the new instance with this run's arguments and
  // --no-browser: the page that asked for it (or that this run opened before
  // an update restarted it) stays open and finds the new instance, so no
  // second tab opens.
  g_args.assign(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (std::find(g_args.begin(), g_args.end(), "--no-browser") == g_args.end()) g_args.push_back("--no-browser");
  {
    std::vector<std::string> restart_argv{argc > 0 && argv[0] ? argv[0] : "tarvelo"};
    restart_argv.insert(restart_argv.end(), g_args.begin(), g_args.end());
    std::vector<char*> ptrs;
    for (auto& a : restart_argv) ptrs.push_back(a.data());
    platform::set_command_line(static_cast<int>(ptrs.size()), ptrs.data());
  }
  const bool restarted = platform::env(RESTART_VARIABLE).has_value();
  platform::set_env(RESTART_VARIABLE, std::nullopt);
  // The user's files: the program's own folder, or the per-user data folder
  // of an installed program.
  const app_dirs::Folders where = folders();
  try {
    files::make_dirs(where.state);
  } catch (const std::exception&) {
    // Each file's own write says why it cannot be made.
  }
  // Every log line also goes to tarvelo.log, which the page's log view reads.
  set_log_mirror(files::path_to_utf8(where.state / "tarvelo.log"));
  const Options opts = parse_options(argc, argv);

  log(std::string("Tarvelo v") + VERSION + " 启动");
  if (where.state != where.resources)
    log("程序文件: " + files::path_to_utf8(where.resources) + "，用户数据: " + files::path_to_utf8(where.state));

  begin_run();
  // One instance per port: a second start hands over to the first.
  const int p = port();
  const PortHolder holder = restarted ? PortHolder::none : probe_port(p);
  if (holder == PortHolder::tarvelo) {
    log("Tarvelo 已在运行（" + page_url() + "），" + (opts.no_browser ? "本次启动结束" : "打开它的界面后本次启动结束"));
    // This run shows no icon: a browser that does not open is told in the log.
    set_tray_wanted(false);
    if (!opts.no_browser) open_page_and_wait();
    return 0;
  }
  // The codes this instance takes are made from now on.
  g_started_ms = bridge_keys::now_ms();
  set_tray_wanted(!opts.no_tray);

  // Settings files that cannot be read are kept before anything writes
  // over them, and the page is told.
  for (const auto& keep : {config_store::keep_if_damaged, scheduler::keep_if_damaged}) {
    try {
      keep();
    } catch (const std::exception&) {
      // Logged; the file stays as it is, and nothing is written over it.
    }
  }

  platform::limit_allocator_arenas();
  sweep_crash_litter();
  try {
    bridge_token::token();
  } catch (const std::exception& e) {
    log(std::string("无法读取或创建访问令牌，界面将无法使用: ") + e.what());
  }
  platform::set_fail_safe(true);
  platform::set_auto_pause(0);

  // The one BridgeAPI and server of the run; they live until the process ends.
  auto* api = new api::BridgeAPI();
  httplib::Server* app = create_app(*api).release();
  // The reply desk's thread (a desk left switched on waits for its window).
  api->reply_desk();
  std::thread([app] { serve(*app); }).detach();
  if (holder == PortHolder::other) {
    const std::string why = port_taken_text(p);
    log(why);
    if (!opts.no_tray) notify_once_the_tray_shows("Tarvelo 无法打开界面", why);
  } else {
    log("网页服务已启动: http://127.0.0.1:" + std::to_string(p));
  }

  std::thread(_check_update_bg).detach();

  // The page of another program is not ours to open.
  if (!opts.no_browser && holder != PortHolder::other) open_page();

  if (opts.no_tray) {
    // serve only
  } else if (!tray_host_present()) {
    set_tray_wanted(false);
    log("未找到系统托盘，不显示托盘图标");
  } else {
    try {
      platform::tray_run(build_tray_icon(api));
      // The icon was stopped: the run is over.
      platform::exit_now(0);
    } catch (const std::exception& e) {
      set_tray_wanted(false);
      log(std::string("托盘图标无法显示: ") + e.what());
    }
  }
  serve_until_killed();
}

}  // namespace tarvelo::tray_app
