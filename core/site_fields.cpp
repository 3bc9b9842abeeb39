/*
 * Reads single fields out of a profile's JSON and either returns a checked value or throws. Every
 * failure goes through fail, which adds the file's name, while field_name builds the dotted path
 * of the field. Since fail never returns, code after a failed test can rely on the tested
 * condition.
 */
#include "core/site_fields.h"

#include <cmath>

#include "lib/utf8.h"

namespace tarvelo::site_profile {

void FieldCheck::fail(const std::string& why) const { throw ProfileError("站点配置 " + where_ + " 有误：" + why); }

std::string FieldCheck::field_name(const std::string& path, const std::string& key) {
  return path.empty() ? key : path + "." + key;
}

void FieldCheck::only(const json& obj, const std::string& path, const std::set<std::string>& keys) const {
  if (!obj.is_object()) fail(path + " 应为对象");
  // Unknown keys are refused, so a misspelt optional key is reported instead of silently falling
  // back to its default.
  for (const auto& [k, v] : obj.items())
    if (!keys.count(k)) fail(path + " 中有未知的键 " + k);
}

const json& FieldCheck::member(const json& obj, const std::string& key, const std::string& path) const {
  auto it = obj.find(key);
  if (it == obj.end()) fail("缺少 " + field_name(path, key));
  return *it;
}

std::vector<std::string> FieldCheck::words(const json& obj, const std::string& key, const std::string& path,
                                           bool required) const {
  const std::string name = field_name(path, key);
  auto it = obj.find(key);
  // An optional list may be absent or empty, and both give an empty result; a required one fails
  // in either case.
  if (it == obj.end()) {
    if (required) fail("缺少 " + name);
    return {};
  }
  if (!it->is_array()) fail(name + " 应为文字列表");
  std::vector<std::string> out;
  for (const json& w : *it) {
    if (!w.is_string()) fail(name + " 中每一项都应是文字");
    std::string s = w.get<std::string>();
    if (s.empty()) fail(name + " 中有空文字");
    if (!utf8::is_valid(s)) fail(name + " 中有无效的 UTF-8 文字");
    out.push_back(std::move(s));
  }
  if (required && out.empty()) fail(name + " 至少要有一个词");
  return out;
}

double FieldCheck::fraction(const json& obj, const std::string& key, const std::string& path) const {
  const json& v = member(obj, key, path);
  const std::string name = field_name(path, key);
  if (!v.is_number()) fail(name + " 应为 0 到 1 之间的数");
  double d = v.get<double>();
  // NaN is neither below 0 nor above 1, so the range tests alone would let it through.
  if (!std::isfinite(d) || d < 0 || d > 1) fail(name + " 应为 0 到 1 之间的数");
  return d;
}

double FieldCheck::seconds(const json& obj, const std::string& key, const std::string& path, double def) const {
  auto it = obj.find(key);
  // The default is returned as it is; the range from 1 to 120 applies only to a value in the file.
  if (it == obj.end()) return def;
  const std::string name = field_name(path, key);
  if (!it->is_number()) fail(name + " 应为秒数");
  double d = it->get<double>();
  if (!std::isfinite(d) || d < 1 || d > 120) fail(name + " 应在 1 到 120 秒之间");
  return d;
}

}  // namespace tarvelo::site_profile
