#include "core/updater.h"

#include <atomic>
#include <cctype>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>

#include "core/release_manifest.h"
#include "lib/b64.h"
#include "lib/clock.h"
#include "lib/files.h"
#include "lib/http_client.h"
#include "lib/log.h"
#include "lib/text.h"
#include "lib/truthy.h"
#include "lib/utf8.h"
#include "platform/platform.h"

#ifndef TARVELO_UPDATE_PUBKEY
#define TARVELO_UPDATE_PUBKEY ""
#endif

namespace tarvelo::updater {

namespace fs = std::filesystem;

namespace {

constexpr const char* DEPLOY_FILE = "deploy.env";

std::mutex hook_mu;
std::optional<std::string> key_override;
std::optional<std::string> deploy_file_override;

void log_line(const std::string& msg) { write_log_line("[Updater] " + msg); }

using text::trim;

// Text files get the system's line breaks, as a text-mode write would give them.
bool crlf_text_files() { return platform::text_line_break() == "\r\n"; }

fs::path deploy_file_path() {
  {
    std::lock_guard<std::mutex> g(hook_mu);
    if (deploy_file_override) return *deploy_file_override;
  }
  try {
    return files::path_from_utf8(platform::executable_path()).parent_path() / DEPLOY_FILE;
  } catch (const std::exception&) {
    return {};
  }
}

// KEY=VALUE lines of the deployment file; blank lines and '#' comments are
// skipped, "export " and surrounding quotes are allowed. A file that others
// may read is not used at all: it holds the repository token.
std::map<std::string, std::string> read_deploy_file(std::vector<std::string>& notes) {
  std::map<std::string, std::string> out;
  fs::path p = deploy_file_path();
  std::error_code ec;
  if (p.empty() || !fs::is_regular_file(p, ec)) return out;
  bool private_file = false;
  try {
    private_file = platform::is_owner_only(p);
  } catch (const platform::Error&) {
    private_file = false;
  }
  if (!private_file) {
    notes.push_back("部署文件 " + files::path_to_utf8(p) + " 的权限不是 0600，已忽略");
    return out;
  }
  std::string text;
  try {
    text = files::read_file(p);
  } catch (const std::exception& e) {
    notes.push_back(std::string("无法读取部署文件: ") + e.what());
    return out;
  }
  for (const std::string& raw : text::split(text, '\n')) {
    std::string line = trim(raw);
    if (line.empty() || line[0] == '#') continue;
    if (line.rfind("export ", 0) == 0) line = trim(line.substr(7));
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = trim(line.substr(0, eq));
    std::string value = trim(line.substr(eq + 1));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    out[key] = value;
  }
  return out;
}

std::optional<DeploySettings> deploy_settings(std::vector<std::string>& notes) {
  std::optional<std::string> api = platform::env("GH_API");
  std::optional<std::string> token = platform::env("GH_TOKEN");
  if (!api || api->empty() || !token || token->empty()) {
    auto file = read_deploy_file(notes);
    if ((!api || api->empty()) && file.count("GH_API")) api = file["GH_API"];
    if ((!token || token->empty()) && file.count("GH_TOKEN")) token = file["GH_TOKEN"];
  }
  if (!api || api->empty() || !token || token->empty()) return std::nullopt;
  if (!_address_allowed(*api)) {
    notes.push_back("GH_API 必须是 https 地址（本机回环地址除外），已跳过更新检查");
    return std::nullopt;
  }
  for (unsigned char c : *token) {
    if (c < 0x21 || c == 0x7F) {
      notes.push_back("GH_TOKEN 含有非法字符，已跳过更新检查");
      return std::nullopt;
    }
  }
  return DeploySettings{*api, *token};
}

// The published record decoded from a contents answer's `content`; nothing
// when there is none or it cannot be decoded.
std::optional<std::string> decode_content(const json& answer) {
  auto c = answer.find("content");
  if (c == answer.end() || is_empty_value(*c) || !c->is_string()) return std::nullopt;
  try {
    std::string bytes = b64::decode_lenient(c->get<std::string>());
    if (!utf8::is_valid(bytes)) return std::nullopt;
    return bytes;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void require_object(const json& answer, const std::string& path) {
  if (!answer.is_object())
    throw std::runtime_error("仓库对 " + path + " 的应答不是 JSON 对象（" +
                             std::string(answer.type_name()) + "），该路径可能是目录");
}

}  // namespace

// ------------------------------------------------------------ trust and settings

std::string _trusted_key() {
  std::lock_guard<std::mutex> g(hook_mu);
  if (key_override) return *key_override;
  return TARVELO_UPDATE_PUBKEY;
}

TrustedKeyOverride::TrustedKeyOverride(std::string public_key_hex) {
  std::lock_guard<std::mutex> g(hook_mu);
  prev_ = key_override;
  key_override = std::move(public_key_hex);
}

TrustedKeyOverride::~TrustedKeyOverride() {
  std::lock_guard<std::mutex> g(hook_mu);
  key_override = prev_;
}

DeployFileOverride::DeployFileOverride(std::string path) {
  std::lock_guard<std::mutex> g(hook_mu);
  prev_ = deploy_file_override;
  deploy_file_override = std::move(path);
}

DeployFileOverride::~DeployFileOverride() {
  std::lock_guard<std::mutex> g(hook_mu);
  deploy_file_override = prev_;
}

bool _address_allowed(const std::string& url) { return http::secure_or_loopback(url); }

std::optional<DeploySettings> _deploy_settings() {
  std::vector<std::string> notes;
  auto s = deploy_settings(notes);
  for (const auto& n : notes) log_line(n);
  return s;
}

// ------------------------------------------------------------ repository

json _github_get(const std::string& path) {
  std::vector<std::string> notes;  // reported once by check()
  auto settings = deploy_settings(notes);
  if (!settings) return json::object();
  try {
    http::Request req;
    req.method = "GET";
    req.url = settings->api + "/" + path;
    req.headers = {{"Authorization", "Bearer " + settings->token},
                   {"User-Agent", USER_AGENT},
                   {"Accept", ACCEPT}};
    req.connect_timeout = REQUEST_TIMEOUT;
    req.read_timeout = REQUEST_TIMEOUT;
    req.follow_redirects = true;
    http::Response resp = http::send(req);
    if (resp.status < 200 || resp.status >= 300) return json::object();
    return json_text::parse_strict(resp.body);
  } catch (const std::exception&) {
    return json::object();
  }
}

std::optional<json> _remote_release() {
  json answer = _github_get(VERSION_PATH);
  require_object(answer, VERSION_PATH);
  auto bytes = decode_content(answer);
  if (!bytes) return std::nullopt;
  try {
    json record = json_text::parse_strict(*bytes);
    if (!record.is_object()) return std::nullopt;
    return record;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string _remote_version() {
  auto record = _remote_release();
  if (!record) return "";
  auto v = record->find("version");
  if (v == record->end() || !v->is_string()) return "";
  return v->get<std::string>();
}

std::string _local_version() {
  try {
    json record = json_text::parse(files::read_file(state_dir() / VERSION_PATH));
    if (!record.is_object()) return "";
    auto v = record.find("version");
    if (v == record.end() || !v->is_string()) return "";
    return v->get<std::string>();
  } catch (const std::exception&) {
    return "";
  }
}

std::uint64_t _local_sequence() {
  try {
    json record = json_text::parse(files::read_file(state_dir() / VERSION_PATH));
    if (!record.is_object()) return 0;
    auto q = record.find("sequence");
    if (q == record.end() || !q->is_number_unsigned()) return 0;
    return q->get<std::uint64_t>();
  } catch (const std::exception&) {
    return 0;
  }
}

bool restart_allowed() {
  double last = 0;
  try {
    const std::string text = trim(files::read_file(state_dir() / RESTART_RECORD));
    std::size_t used = 0;
    last = std::stod(text, &used);
    if (used != text.size()) return true;
  } catch (const std::exception&) {
    return true;  // no record (or a damaged one): no restart is known
  }
  const double now = clock::now_epoch();
  // A record from the future (the clock was set back) says nothing.
  if (last > now + 60) return true;
  return now - last >= RESTART_INTERVAL;
}

void note_restart() {
  try {
    files::write_file_atomic(state_dir() / RESTART_RECORD, std::to_string(static_cast<long long>(clock::now_epoch())));
  } catch (const std::exception& e) {
    log_line(std::string("无法记录更新重启的时间: ") + e.what());
  }
}

std::string _text_mode(const std::string& text, bool crlf) {
  if (!crlf) return text;
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  return out;
}

Fetched _fetch_file(const std::string& path, const std::string& sha256_hex) {
  Fetched out;
  // Only ever one of our own paths: never a path that the server names.
  bool tracked = false;
  for (const auto& p : TRACKED_PATHS) tracked = tracked || (p == path && p != VERSION_PATH);
  if (!tracked) return out;

  json answer = _github_get(path);
  require_object(answer, path);
  auto bytes = decode_content(answer);
  if (!bytes) return out;
  if (release_manifest::sha256_hex(*bytes) != sha256_hex) {
    out.tampered = true;
    return out;
  }
  out.bytes = std::move(bytes);
  return out;
}

bool _write_file(const std::string& path, const std::string& bytes) {
  try {
    // Folders inside APP_DIR are never followed when they are links: a link
    // planted there would otherwise take the update anywhere on the disk.
    files::write_file_beneath(app_dir(), path, _text_mode(bytes, crlf_text_files()));
  } catch (const files::LinkRefused& e) {
    log_line("拒绝写入 " + path + "：程序目录中的 " + e.folder() + " 是符号链接或不是文件夹");
    return false;
  } catch (const std::exception& e) {
    log_line("写入失败: " + path + ": " + e.what());
    return false;
  }
  return true;
}

namespace {
// Whether a folder of `path` inside APP_DIR is a symbolic link.
bool through_link(const std::string& path) {
  fs::path at = app_dir();
  fs::path rel = files::path_from_utf8(path);
  std::error_code ec;
  for (auto it = rel.begin(); it != rel.end() && std::next(it) != rel.end(); ++it) {
    at /= *it;
    if (fs::is_symlink(fs::symlink_status(at, ec))) return true;
  }
  return false;
}
}  // namespace

bool _already_in_place(const std::string& path, const std::string& bytes) {
  try {
    if (through_link(path)) return false;  // the write will refuse it
    return files::read_file(app_dir() / path) == _text_mode(bytes, crlf_text_files());
  } catch (const std::exception&) {
    return false;
  }
}

bool _download_file(const std::string& path, const std::string& sha256_hex) {
  Fetched f = _fetch_file(path, sha256_hex);
  if (f.tampered) log_line("文件与签名的摘要不符，未写入: " + path);
  return f.bytes && _write_file(path, *f.bytes);
}

// ------------------------------------------------------------ the check

bool check() {
  // An installed program's files belong to its package: they lie in a folder
  // the user cannot write, and a new version comes as a new package.
  if (folders().layout == app_dirs::Layout::installed) {
    static std::atomic<bool> said{false};
    if (!said.exchange(true)) log_line("安装版的程序文件由软件包管理，不在线更新；新版本请安装新的软件包");
    return false;
  }
  std::string key = _trusted_key();
  if (key.empty()) {
    static std::atomic<bool> said{false};
    if (!said.exchange(true)) log_line("本版本未内置更新签名公钥，自动更新已关闭");
    return false;
  }
  if (key.size() != 64 || key.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
    static std::atomic<bool> said{false};
    if (!said.exchange(true)) log_line("内置的更新签名公钥格式无效，自动更新已关闭");
    return false;
  }
  if (!_deploy_settings()) return false;

  std::string local = _local_version();
  std::optional<json> record = _remote_release();
  std::string remote;
  if (record) {
    auto v = record->find("version");
    if (v != record->end() && v->is_string()) remote = v->get<std::string>();
  }
  if (remote.empty() || remote == local) return false;

  // Nothing is fetched, written or recorded for a release that the maker's key
  // did not sign.
  release_manifest::Manifest release;
  try {
    release = release_manifest::parse(*record);
  } catch (const release_manifest::Invalid& e) {
    log_line("发布的版本 v" + remote + " 没有有效签名，已拒绝更新: " + e.what());
    return false;
  }
  if (!release_manifest::verify(release, key)) {
    log_line("发布的版本 v" + remote + " 签名校验失败，已拒绝更新");
    return false;
  }
  // A validly signed release that is not newer than the installed one is an
  // old release played back: going back (or to and fro between two) is refused.
  const std::uint64_t installed = _local_sequence();
  if (release.sequence <= installed) {
    log_line("发布的版本 v" + remote + " 的发布序号 " + std::to_string(release.sequence) + " 不大于已安装的 " +
             std::to_string(installed) + "，不能回到旧的发布，已拒绝更新");
    return false;
  }

  // Every file of the release is fetched and checked before any is written:
  // one file that does not match its signed digest means the repository does
  // not hold what the maker published, and then nothing is written.
  int failed = 0;
  std::vector<std::pair<std::string, std::string>> arrived;
  for (const auto& path : TRACKED_PATHS) {
    if (path == VERSION_PATH) continue;
    auto listed = release.files.find(path);
    if (listed == release.files.end()) continue;  // not part of this release
    Fetched f = _fetch_file(path, listed->second);
    if (f.tampered) {
      log_line("v" + remote + " 的文件 " + path + " 与签名不符，已拒绝整个更新");
      return false;
    }
    if (f.bytes)
      arrived.emplace_back(path, std::move(*f.bytes));
    else
      ++failed;
  }
  // A file that is already in place as published is left alone and not
  // counted: a release that cannot be completed (a listed file stays missing)
  // is retried at every start, and must not restart the program every time.
  int ok = 0;
  for (const auto& [path, bytes] : arrived) {
    if (_already_in_place(path, bytes)) continue;
    if (_write_file(path, bytes))
      ++ok;
    else
      ++failed;
  }

  // Recorded only when the whole release is in place; otherwise the next start
  // tries the same version again instead of running a mix of two versions.
  if (failed == 0) {
    try {
      json v = json::object();
      v["version"] = remote;
      v["sequence"] = release.sequence;
      files::write_file_atomic(state_dir() / VERSION_PATH, json_text::dumps(v));
    } catch (const std::exception&) {
      // The next start finds the old version and updates again.
    }
  }
  write_log_line("[Updater] v" + local + " → v" + remote + "，更新 " + std::to_string(ok) + " 个文件");
  if (failed > 0) log_line(std::to_string(failed) + " 个文件未能更新，版本未记录，下次启动将重试");
  return ok > 0;
}

}  // namespace tarvelo::updater
