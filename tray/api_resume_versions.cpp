// The resume's named versions behind the bridge: the list, one version, a
// new one, a new name, deleting one, and making one the current resume (the
// vault's resume, which the steps use).
#include <cstdio>
#include <exception>
#include <set>
#include <string>

#include "core/config_store.h"
#include "core/resume_versions.h"
#include "lib/clock.h"
#include "lib/utf8.h"
#include "tray/api.h"
#include "tray/tray_app.h"

namespace tarvelo::api {
namespace {

namespace rv = resume_versions;
using tray_app::RequestError;

json error_object(const std::string& message, const std::string& detail = "") {
  json e = json::object({{"error", message}});
  if (!detail.empty()) e["detail"] = detail;
  return e;
}

json meta(const rv::Version& v, const std::string& current) {
  return json::object({{"id", v.id},
                       {"name", v.name},
                       {"created", v.created},
                       {"updated", v.updated},
                       {"chars", v.chars()},
                       {"source", v.source},
                       {"current", !current.empty() && v.text == current}});
}

// A text field of the body; RequestError 400 when absent or not a text.
std::string text_field(const json& body, const char* key) {
  if (!body.is_object()) throw RequestError(400, "请求内容必须是 JSON 对象");
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) throw RequestError(400, std::string("缺少文字字段 ") + key);
  return it->get<std::string>();
}

json not_found() { return error_object("没有这个简历版本（可能已经删除了）"); }

// Runs a store operation; what the user can act on becomes an error object
// (`what` says what did not happen), the rest goes to the route.
template <class F>
json guarded(const char* what, F&& fn) {
  try {
    return fn();
  } catch (const rv::Refused& e) {
    return error_object(e.what());
  } catch (const rv::Unreadable& e) {
    return error_object(std::string(e.what()) + "。");
  } catch (const RequestError&) {
    throw;
  } catch (const std::exception& e) {
    return error_object(std::string(what) + "：无法读写简历版本的文件，请查看“运行日志”", e.what());
  }
}

std::string kept_name(double now) {
  auto t = clock::local_time(now);
  char buf[48];
  std::snprintf(buf, sizeof buf, "替换前的简历 %04d-%02d-%02d %02d:%02d", t.year, t.month, t.day, t.hour, t.minute);
  return buf;
}

}  // namespace

json BridgeAPI::resume_versions_list() {
  json out = json::object({{"versions", json::array()},
                           {"limit", rv::MAX_VERSIONS},
                           {"max_chars", rv::MAX_CHARS},
                           {"max_name_chars", rv::MAX_NAME_CHARS}});
  const std::string current = resume_mgr.load();
  try {
    for (const auto& v : versions->list()) out["versions"].push_back(meta(v, current));
  } catch (const rv::Unreadable& e) {
    out["problem"] = std::string(e.what()) + "。文件没有删除；下次保存版本时，它会改名保留，新的版本另存。";
  } catch (const std::exception& e) {
    // No key at hand, or the file cannot be read at all: the list says so.
    out["problem"] = "无法读取简历版本，文件保持原样：请查看“运行日志”";
    out["detail"] = e.what();
  }
  return out;
}

json BridgeAPI::resume_version_get(const std::string& id) {
  return guarded("没能打开这个版本", [&]() -> json {
    auto v = versions->get(id);
    if (!v) return not_found();
    json out = meta(*v, resume_mgr.load());
    out["text"] = v->text;
    return out;
  });
}

json BridgeAPI::resume_version_save(const json& body) {
  const std::string name = text_field(body, "name");
  const std::string text = text_field(body, "text");
  std::string source = rv::SOURCE_RESUME;
  if (body.contains("source")) {
    const json& s = body["source"];
    if (s != rv::SOURCE_GENERATED && s != rv::SOURCE_RESUME)
      throw RequestError(400, "source 只能是 generate_resume 或 resume");
    source = s.get<std::string>();
  }
  return guarded("简历版本没有保存", [&]() -> json {
    rv::Saved saved = versions->add(name, text, source);
    json out = json::object({{"ok", true}, {"version", meta(saved.version, resume_mgr.load())}});
    if (!saved.set_aside.empty()) out["set_aside"] = saved.set_aside;
    return out;
  });
}

json BridgeAPI::resume_version_rename(const json& body) {
  const std::string id = text_field(body, "id");
  const std::string name = text_field(body, "name");
  return guarded("没有改名", [&]() -> json {
    auto v = versions->rename(id, name);
    if (!v) return not_found();
    return json::object({{"ok", true}, {"version", meta(*v, resume_mgr.load())}});
  });
}

json BridgeAPI::resume_version_delete(const json& body) {
  const std::string id = text_field(body, "id");
  const bool confirmed = body.contains("confirm") && body["confirm"] == true;
  return guarded("没有删除", [&]() -> json {
    if (!confirmed) {
      // Nothing is deleted without a second request that confirms it.
      auto v = versions->get(id);
      if (!v) return not_found();
      std::string question = "删除简历版本“" + v->name + "”（" + std::to_string(v->chars()) + " 个字）？删除后无法恢复。";
      const std::string current = resume_mgr.load();
      if (!current.empty() && v->text == current) question += "当前简历不受影响，仍然保存在“我的简历”里。";
      return json::object({{"ok", false}, {"confirm", question}});
    }
    if (!versions->remove(id)) return not_found();
    return json::object({{"ok", true}});
  });
}

json BridgeAPI::resume_version_use(const json& body) {
  const std::string id = text_field(body, "id");
  return guarded("没有换成这个版本", [&]() -> json {
    auto v = versions->get(id);
    if (!v) return not_found();
    const std::string current = resume_mgr.load();
    json kept = nullptr;
    bool blank = true;
    for (char32_t cp : utf8::code_points(current)) blank = blank && (cp <= 0x20 || cp == 0x3000);
    // The resume it replaces is not lost: it is kept as a version first,
    // once the settings are known to take the change (nothing is written
    // when they refuse it).
    auto keep_current = [&] {
      if (blank || current == v->text) return;
      rv::Saved saved = versions->keep(kept_name(clock::now_epoch()), current, rv::SOURCE_KEPT);
      if (saved.added) kept = meta(saved.version, v->text);
    };
    try {
      _store_resume(v->text, keep_current);
    } catch (const rv::Refused& e) {
      return error_object(std::string("没有换成这个版本：现在的简历要先存为一个版本，但") + e.what());
    } catch (const SettingsRefused& e) {
      return error_object(std::string("没有换成这个版本：") + e.what());
    } catch (const SaveFailed&) {
      return error_object("没有换成这个版本：简历没能加密保存，请查看“运行日志”");
    }
    return json::object({{"ok", true}, {"version", meta(*v, v->text)}, {"kept", kept}});
  });
}

}  // namespace tarvelo::api
