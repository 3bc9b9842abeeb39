#include "core/damaged_files.h"

#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "lib/clock.h"
#include "lib/files.h"
#include "lib/log.h"
#include "lib/utf8.h"

namespace tarvelo::damaged_files {

namespace fs = std::filesystem;

namespace {

std::mutex g_mu;

json& kept_files() {
  static json list = json::array();
  return list;
}

std::string local_stamp(double epoch) {
  auto t = clock::local_time(epoch);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d-%02d%02d%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
  return buf;
}

}  // namespace

std::optional<std::string> json_damage(const fs::path& file, bool object_required) {
  std::string bytes;
  try {
    if (!files::exists(file)) return std::nullopt;
    bytes = files::read_file(file);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (bytes.empty()) return "文件是空的";
  if (!utf8::is_valid(bytes)) return "不是 UTF-8 文本";
  json value;
  try {
    value = json_text::parse(bytes);
  } catch (const std::exception&) {
    return "不是有效的 JSON";
  }
  if (object_required && !value.is_object()) return "内容不是 JSON 对象";
  return std::nullopt;
}

std::string kept_name(const fs::path& file) {
  const std::string base = files::path_to_utf8(file.filename()) + ".damaged-" + local_stamp(clock::now_epoch());
  std::string name = base;
  std::error_code ec;
  for (int k = 2; fs::exists(file.parent_path() / files::path_from_utf8(name), ec) || ec; ++k)
    name = base + "-" + std::to_string(k);
  return name;
}

std::string keep(const fs::path& file, const std::string& what, const std::string& why,
                 const std::string& consequence) {
  std::lock_guard lock(g_mu);
  const std::string name = kept_name(file);
  const fs::path kept = file.parent_path() / files::path_from_utf8(name);
  std::error_code ec;
  fs::rename(file, kept, ec);
  const std::string shown = files::path_to_utf8(file.filename());
  if (ec) {
    write_log_line("[Tarvelo] " + what + " " + shown + " 无法读取（" + why + "），也无法另存（" + ec.message() +
                   "），文件保持原样");
    throw std::runtime_error("cannot keep the damaged file " + files::path_to_utf8(file) + ": " + ec.message());
  }
  const std::string message =
      what + " " + shown + " 无法读取（" + why + "），已原样另存为 " + name + "，" + consequence;
  write_log_line("[Tarvelo] " + message);
  kept_files().push_back(json::object({{"file", shown},
                                       {"kept_as", name},
                                       {"folder", files::path_to_utf8(file.parent_path())},
                                       {"time", clock::now_epoch()},
                                       {"message", message}}));
  return name;
}

std::optional<std::string> keep_if_damaged(const fs::path& file, bool object_required, const std::string& what,
                                           const std::string& consequence) {
  auto why = json_damage(file, object_required);
  if (!why) return std::nullopt;
  return keep(file, what, *why, consequence);
}

json notices() {
  std::lock_guard lock(g_mu);
  return kept_files();
}

void clear_notices() {
  std::lock_guard lock(g_mu);
  kept_files() = json::array();
}

}  // namespace tarvelo::damaged_files
