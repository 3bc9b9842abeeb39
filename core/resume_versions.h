// Named versions of the resume (a resume rewritten for one job, the resume as
// it was before another version replaced it), kept beside the vault and
// encrypted like it.
//
// All versions live in one file, state_dir()/.resume_versions: one Fernet
// token under the vault's own key, over the UTF-8 JSON text
//   {"format": 1, "versions": [{"id", "name", "text", "created", "updated",
//                               "source"}, ...]}
// (ids are 16 lower-case hex digits; times are seconds since the epoch;
// members this program does not know are kept as they are). The file is
// written whole, atomically, readable by the current user only; nothing of it
// is ever in clear on disk or in the log. The current resume stays in the
// vault's own files, untouched by this store.
//
// A file that cannot be turned back into versions (damaged, or written under
// a key that is gone) is never overwritten: reading it raises Unreadable, and
// the next save renames it aside (.resume_versions.damaged-<local time>),
// logs that, tells the page (damaged_files) and starts a new file.
//
// Operations are safe from any number of threads: each is one
// read-modify-write under the unit's one lock.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "lib/json_text.h"

namespace tarvelo::resume_versions {

inline constexpr const char* FILE_NAME = ".resume_versions";
inline constexpr std::size_t MAX_VERSIONS = 50;
// Characters (code points) of one version's text, and of a name.
inline constexpr std::size_t MAX_CHARS = 100000;
inline constexpr std::size_t MAX_NAME_CHARS = 60;
// Where a version came from.
inline constexpr const char* SOURCE_GENERATED = "generate_resume";  // P7's rewrite
inline constexpr const char* SOURCE_RESUME = "resume";              // the resume as the user saved it
inline constexpr const char* SOURCE_KEPT = "kept";                  // the resume another version replaced

// state_dir() / FILE_NAME.
std::filesystem::path default_path();

struct Version {
  std::string id;
  std::string name;
  std::string text;
  double created = 0;
  double updated = 0;
  std::string source;
  std::size_t chars() const;
};

// What the user asked for cannot be done (an empty or taken name, a text too
// long, the store full); the message says why in the user's words.
class Refused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The file is there but cannot be read as versions; the message says so in
// the user's words. The file is left as it is.
class Unreadable : public std::runtime_error {
 public:
  // `why`: what is wrong with the file, in a few words (for the log line of
  // the file set aside).
  Unreadable(const std::string& message, std::string why) : std::runtime_error(message), why_(std::move(why)) {}
  const std::string& why() const { return why_; }

 private:
  std::string why_;
};

// What a save did.
struct Saved {
  Version version;
  bool added = true;      // false: keep() found the text already kept
  std::string set_aside;  // the name an unreadable file was given, or ""
};

// The name with white space (also the ideographic space) trimmed from both
// ends; Refused when it is empty, too long, holds a control character or a
// control of the text's direction, or shows nothing (only invisible
// characters such as zero-width spaces and direction marks).
std::string checked_name(const std::string& name);

class Store {
 public:
  // `file`: where the versions live; `key`: the vault's Fernet key (asked at
  // every operation, so a key the vault makes later is the one used).
  Store(std::filesystem::path file, std::function<std::string()> key);

  // Every version, newest first. Raises Unreadable.
  std::vector<Version> list();
  // One version; nothing when no version has this id. Raises Unreadable.
  std::optional<Version> get(const std::string& id);
  // A new version. Refused for an empty text, one longer than MAX_CHARS, a
  // name checked_name refuses or one that another version has, or a store
  // that holds MAX_VERSIONS already.
  Saved add(const std::string& name, const std::string& text, const std::string& source);
  // add(), unless a version already holds exactly this text: then that one,
  // unchanged (added false). A taken name gets " (2)", " (3)", ... appended.
  Saved keep(const std::string& name, const std::string& text, const std::string& source);
  // The version under its new name; nothing when no version has this id.
  // Refused as for add's name. Raises Unreadable.
  std::optional<Version> rename(const std::string& id, const std::string& name);
  // Removes the version; false when no version has this id. Raises Unreadable.
  bool remove(const std::string& id);

  const std::filesystem::path& file() const { return file_; }

 private:
  json load_locked();
  // load_locked(), or an empty set after renaming an unreadable file aside
  // (its new name in `set_aside`).
  json load_for_saving_locked(std::string& set_aside);
  void save_locked(const json& doc);
  Saved add_locked(json& doc, const std::string& name, const std::string& text, const std::string& source,
                   const std::string& set_aside);
  std::string set_aside_locked(const std::string& why);

  std::filesystem::path file_;
  std::function<std::string()> key_;
};

}  // namespace tarvelo::resume_versions
