/*
 * Keeps named resume versions in one encrypted JSON document, which is rewritten whole at each
 * change. Store's public methods hold one process-wide mutex from load to save, with names and
 * texts checked before it is taken; the _locked helpers expect it to be held. load_locked decrypts
 * and validates, so later code can index id, name and text without testing them. add and keep set
 * an unreadable file aside and start a new one, while list, get, rename and remove let Unreadable
 * reach the caller. Input that breaks a rule is thrown as Refused.
 */
#include "core/resume_versions.h"

#include <openssl/rand.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "core/damaged_files.h"
#include "lib/app_dir.h"
#include "lib/clock.h"
#include "lib/fernet.h"
#include "lib/files.h"
#include "lib/log.h"
#include "lib/utf8.h"

namespace tarvelo::resume_versions {
namespace {

namespace fs = std::filesystem;

constexpr int FORMAT = 1;

// One lock for the unit: every store of the process reads and writes its
// file under it, so two saves never undo each other.
std::mutex& unit_mutex() {
  // Not recursive: a public Store method called while this is held would lock up.
  static std::mutex mu;
  return mu;
}

// Eight random bytes become 16 hex digits, the high half of each byte first, so 0x3F gives "3f".
// An id already in `versions` is drawn again, which keeps ids unique within the file.
std::string new_id(const json& versions) {
  static const char* hex = "0123456789abcdef";
  for (;;) {
    unsigned char b[8];
    if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("no secure random bytes available");
    std::string id;
    for (unsigned char c : b) {
      id += hex[c >> 4];
      id += hex[c & 0x0F];
    }
    bool taken = false;
    for (const auto& v : versions) taken = taken || v["id"] == id;
    if (!taken) return id;
  }
}

// Limits count code points, not bytes: 简历 is 2, though it takes six bytes in UTF-8.
std::size_t char_count(const std::string& s) { return utf8::code_points(s).size(); }

bool is_space(char32_t cp) {
  // The first test takes in the low control characters too, so a line break at either end of a
  // name is trimmed away before is_control could refuse it.
  return cp <= 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
         cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000 || cp == 0xFEFF;
}

bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029; }

// The controls that make the text after them run the other way (embeddings,
// overrides, isolates): in a name they would turn round what the page shows
// next to it.
bool is_direction_control(char32_t cp) { return (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069); }

// Characters that show nothing: format characters (joiners, direction
// marks, the soft hyphen, word joiners), fillers, variation selectors and
// tags.
bool is_invisible(char32_t cp) {
  return is_direction_control(cp) || cp == 0x00AD || cp == 0x034F || cp == 0x061C || cp == 0x115F || cp == 0x1160 ||
         cp == 0x17B4 || cp == 0x17B5 || (cp >= 0x180B && cp <= 0x180F) || (cp >= 0x200B && cp <= 0x200F) ||
         (cp >= 0x2060 && cp <= 0x206F) || cp == 0x3164 || (cp >= 0xFE00 && cp <= 0xFE0F) || cp == 0xFEFF ||
         cp == 0xFFA0 || (cp >= 0xFFF0 && cp <= 0xFFF8) || (cp >= 0x1D173 && cp <= 0x1D17A) ||
         (cp >= 0xE0000 && cp <= 0xE0FFF);
}

// A stored version is an object whose id, name and text are texts.
bool well_formed(const json& v) {
  // Each contains() guards the [] after it, because indexing a const json with a missing key is
  // not allowed.
  return v.is_object() && v.contains("id") && v["id"].is_string() && v.contains("name") && v["name"].is_string() &&
         v.contains("text") && v["text"].is_string();
}

// A version without a usable "created" gets 0 and so sorts to the end of list().
double number_or_zero(const json& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_number() ? it->get<double>() : 0.0;
}

// Expects a value that passed well_formed; only the times and the source may be missing or of
// another type.
Version version_of(const json& v) {
  Version out;
  out.id = v["id"].get<std::string>();
  out.name = v["name"].get<std::string>();
  out.text = v["text"].get<std::string>();
  out.created = number_or_zero(v, "created");
  out.updated = number_or_zero(v, "updated");
  auto it = v.find("source");
  out.source = it != v.end() && it->is_string() ? it->get<std::string>() : "";
  return out;
}

// The pointer goes into `doc` and holds only until its versions array changes or doc is gone.
json* find(json& doc, const std::string& id) {
  for (auto& v : doc["versions"])
    if (v["id"] == id) return &v;
  return nullptr;
}

// Names are compared exactly, so "A" and "a" can stand side by side. rename passes its own id as
// except_id so that a version does not clash with itself.
bool name_taken(const json& doc, const std::string& name, const std::string& except_id = "") {
  for (const auto& v : doc["versions"])
    if (v["name"] == name && v["id"] != except_id) return true;
  return false;
}

}  // namespace

fs::path default_path() { return state_dir() / FILE_NAME; }

std::size_t Version::chars() const { return char_count(text); }

// Returns the name without outer spaces, or throws Refused. Trimming comes before the length test,
// so only what will be stored counts: "  后端 " becomes 后端, 2 characters. Spaces inside the name
// stay.
std::string checked_name(const std::string& name) {
  if (!utf8::is_valid(name)) throw Refused("版本名称不是有效的文字");
  std::vector<char32_t> cps = utf8::code_points(name);
  std::size_t from = 0, to = cps.size();
  while (from < to && is_space(cps[from])) ++from;
  while (to > from && is_space(cps[to - 1])) --to;
  if (from == to) throw Refused("请给这个简历版本起个名字");
  if (to - from > MAX_NAME_CHARS)
    throw Refused("版本名称最多 " + std::to_string(MAX_NAME_CHARS) + " 个字，现在有 " + std::to_string(to - from) + " 个");
  std::string out;
  bool visible = false;
  for (std::size_t i = from; i < to; ++i) {
    if (is_control(cps[i])) throw Refused("版本名称里不能有换行或控制字符");
    if (is_direction_control(cps[i])) throw Refused("版本名称里不能有改变文字方向的控制字符");
    // Invisible characters are allowed beside visible ones; only a name made up wholly of
    // invisible characters and spaces is refused below.
    visible = visible || !(is_invisible(cps[i]) || is_space(cps[i]));
    utf8::append(out, cps[i]);
  }
  if (!visible) throw Refused("版本名称里没有看得见的字，请给这个简历版本起个名字");
  return out;
}

Store::Store(fs::path file, std::function<std::string()> key) : file_(std::move(file)), key_(std::move(key)) {}

json Store::load_locked() {
  json empty = json::object({{"format", FORMAT}, {"versions", json::array()}});
  // With no file there is nothing to decrypt, so the key is not asked for.
  if (!files::exists(file_)) return empty;
  const std::string token = files::read_file(file_);  // an I/O failure is no damage: it goes to the caller
  std::string key;
  // A missing key is reported apart from Unreadable on purpose of control flow:
  // load_for_saving_locked sets a file aside on Unreadable, and an intact file must not be moved
  // because its key could not be had this time.
  try {
    key = key_();
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("无法取得简历的加密密钥：") + e.what());
  }
  json doc;
  // A wrong key, a damaged token, text that is not UTF-8 and broken JSON all end as the same
  // Unreadable.
  try {
    const std::string plain = fernet::decrypt(key, token);
    if (!utf8::is_valid(plain)) throw std::runtime_error("not UTF-8");
    doc = json_text::parse_strict(plain);
  } catch (const std::exception&) {
    throw Unreadable("以前保存的简历版本无法解密（文件损坏，或者是在别的电脑、别的账户或旧的密钥下保存的）",
                     "无法解密");
  }
  if (!doc.is_object() || !doc.contains("versions") || !doc["versions"].is_array())
    throw Unreadable("以前保存的简历版本文件的格式不对", "格式不对");
  // One malformed entry makes the whole file unreadable. Skipping it would lose it silently at the
  // next save.
  for (const auto& v : doc["versions"])
    if (!well_formed(v)) throw Unreadable("以前保存的简历版本文件的格式不对", "格式不对");
  return doc;
}

void Store::save_locked(const json& doc) {
  std::string key;
  try {
    key = key_();
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("无法取得简历的加密密钥：") + e.what());
  }
  // Checked before any directory or file is touched, so a bad key leaves the stored versions as
  // they are.
  if (!fernet::is_valid_key(key)) throw std::runtime_error("简历的加密密钥不可用");
  files::make_dirs(file_.parent_path());
  // The token is complete before the write begins, and the atomic write keeps a failure midway
  // from leaving half a file in place of the old one.
  files::write_file_atomic(file_, fernet::encrypt(key, json_text::dumps(doc)), /*secret=*/true);
}

std::string Store::set_aside_locked(const std::string& why) {
  // Kept as it was, logged and told to the page, like a damaged settings file.
  return damaged_files::keep(file_, "简历版本文件", why, "新的版本另存");
}

// Only Unreadable leads to a fresh document; a read error or a missing key goes on to the caller.
// `set_aside` is changed only when the file was put aside.
json Store::load_for_saving_locked(std::string& set_aside) {
  try {
    return load_locked();
  } catch (const Unreadable& e) {
    set_aside = set_aside_locked(e.why());
    return json::object({{"format", FORMAT}, {"versions", json::array()}});
  }
}

std::vector<Version> Store::list() {
  std::lock_guard lock(unit_mutex());
  json doc = load_locked();
  std::vector<Version> out;
  for (const auto& v : doc["versions"]) out.push_back(version_of(v));
  std::reverse(out.begin(), out.end());  // the last added first among equal times
  // Sorted by creation, so a rename, which changes only "updated", does not move a version in the
  // list.
  std::stable_sort(out.begin(), out.end(), [](const Version& a, const Version& b) { return a.created > b.created; });
  return out;
}

std::optional<Version> Store::get(const std::string& id) {
  std::lock_guard lock(unit_mutex());
  json doc = load_locked();
  if (json* v = find(doc, id)) return version_of(*v);
  return std::nullopt;
}

// The caller holds the lock and has settled the name and text; only the number of versions is
// checked here. If the save throws, the new entry is lost with the caller's local document and the
// file on disk is not replaced.
Saved Store::add_locked(json& doc, const std::string& name, const std::string& text, const std::string& source,
                        const std::string& set_aside) {
  if (doc["versions"].size() >= MAX_VERSIONS)
    throw Refused("简历版本最多保存 " + std::to_string(MAX_VERSIONS) + " 个，已经满了：请先在“我的简历”里删除不用的版本");
  const double now = clock::now_epoch();
  json v = json::object({{"id", new_id(doc["versions"])},
                         {"name", name},
                         {"text", text},
                         {"created", now},
                         {"updated", now},
                         {"source", source}});
  doc["versions"].push_back(v);
  save_locked(doc);
  // The flag tells a newly stored version (true) from one that keep() found already there (false).
  return Saved{version_of(v), true, set_aside};
}

namespace {

// Spaces matter only for the blank test; the text is stored as given, not trimmed.
void check_text(const std::string& text) {
  if (!utf8::is_valid(text)) throw Refused("简历内容不是有效的文字");
  bool blank = true;
  for (char32_t cp : utf8::code_points(text)) blank = blank && is_space(cp);
  if (blank) throw Refused("简历内容是空的，没有保存");
  const std::size_t n = char_count(text);
  if (n > MAX_CHARS)
    throw Refused("这份简历有 " + std::to_string(n) + " 个字，超过了简历版本 " + std::to_string(MAX_CHARS) +
                  " 个字的上限，没有保存");
}

}  // namespace

// A name already in use is refused here, whereas keep() finds a free one.
Saved Store::add(const std::string& name, const std::string& text, const std::string& source) {
  const std::string clean = checked_name(name);
  check_text(text);
  std::lock_guard lock(unit_mutex());
  std::string aside;
  json doc = load_for_saving_locked(aside);
  if (name_taken(doc, clean)) throw Refused("已经有一个叫“" + clean + "”的简历版本了，请换个名字");
  return add_locked(doc, clean, text, source, aside);
}

// Saving the same text twice stores it once: an exact match returns the existing version under its
// old name, and the new name and source go unused. New text under a taken name gets a number: with
// 后端 and 后端 (2) present it becomes 后端 (3).
Saved Store::keep(const std::string& name, const std::string& text, const std::string& source) {
  const std::string clean = checked_name(name);
  check_text(text);
  std::lock_guard lock(unit_mutex());
  std::string aside;
  json doc = load_for_saving_locked(aside);
  for (const auto& v : doc["versions"])
    if (v["text"] == text) return Saved{version_of(v), false, aside};
  std::string unique = clean;
  for (int k = 2; name_taken(doc, unique); ++k) unique = clean + " (" + std::to_string(k) + ")";
  return add_locked(doc, unique, text, source, aside);
}

std::optional<Version> Store::rename(const std::string& id, const std::string& name) {
  const std::string clean = checked_name(name);
  std::lock_guard lock(unit_mutex());
  json doc = load_locked();
  json* v = find(doc, id);
  if (!v) return std::nullopt;
  // The name is unchanged, so nothing is written and "updated" keeps its time.
  if ((*v)["name"] == clean) return version_of(*v);
  if (name_taken(doc, clean, id)) throw Refused("已经有一个叫“" + clean + "”的简历版本了，请换个名字");
  (*v)["name"] = clean;
  (*v)["updated"] = clock::now_epoch();
  // `v` points into doc, so the save already includes the new name and time.
  save_locked(doc);
  return version_of(*v);
}

bool Store::remove(const std::string& id) {
  std::lock_guard lock(unit_mutex());
  json doc = load_locked();
  json& versions = doc["versions"];
  for (auto it = versions.begin(); it != versions.end(); ++it) {
    if ((*it)["id"] == id) {
      versions.erase(it);
      save_locked(doc);
      // Leaves at once because erase has invalidated the iterator; ids are unique, so there is no
      // second match to look for. An unknown id gives false without a write.
      return true;
    }
  }
  return false;
}

}  // namespace tarvelo::resume_versions
