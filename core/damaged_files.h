// Settings files that cannot be read are kept, never overwritten.
//
// A file of the user's (config.json, daily_count.json) that exists but does
// not hold what it should reads as the defaults, as always; before anything
// is written over it, it is renamed aside to "<name>.damaged-<local time>"
// in its folder, a line is logged and the page is told (notices()), so that
// nothing the user had in it is lost without a word.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "lib/json_text.h"

namespace tarvelo::damaged_files {

// What the file holds that makes it damaged, in the user's words; nothing
// when it does not exist, cannot be read at all (that is not damage: a
// locked file, no access), or holds JSON (a JSON object when
// `object_required`).
std::optional<std::string> json_damage(const std::filesystem::path& file, bool object_required);

// The name a damaged `file` is kept under in its folder:
// "<name>.damaged-YYYYMMDD-HHMMSS" in local time, then "-2", "-3", ... when
// that name is taken.
std::string kept_name(const std::filesystem::path& file);

// Renames `file` aside under kept_name(), logs "[Tarvelo] <what> <name>
// 无法读取（<why>），已原样另存为 <kept name>，<consequence>" and adds a notice
// for the page. Returns the kept name. Raises std::runtime_error when the
// file cannot be renamed (it is then left as it is).
std::string keep(const std::filesystem::path& file, const std::string& what, const std::string& why,
                 const std::string& consequence);

// keep() when json_damage() finds damage; the kept name, or nothing.
std::optional<std::string> keep_if_damaged(const std::filesystem::path& file, bool object_required,
                                           const std::string& what, const std::string& consequence);

// The files kept in this run, oldest first: {"file", "kept_as", "folder",
// "time" (seconds since the epoch), "message"}.
json notices();
// Forgets them (tests).
void clear_notices();

}  // namespace tarvelo::damaged_files
