// Whole-file reads and atomic whole-file writes, paths and UTF-8. The
// program's folders are in lib/app_dir.h (included here).
//
// read_file, write_file_atomic, remove_file and the folders stand on the
// operating system: they are built with the platform layer, on the
// contract's files and environment (platform/common/lib_on_contract.cpp).
// The rest is portable and lives in lib/files.cpp.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "lib/app_dir.h"

namespace tarvelo::files {

namespace fs = std::filesystem;

// The one way between paths and text: a path from UTF-8, and a path's UTF-8.
// (A path made from a plain std::string reads the bytes in the system's code
// page on Windows, which garbles a Chinese user name.)
fs::path path_from_utf8(std::string_view utf8);
std::string path_to_utf8(const fs::path& p);

// Reads the whole file as bytes. Raises std::runtime_error (with the system's
// message) when it cannot.
std::string read_file(const fs::path& p);
// Writes the whole file atomically: a temporary file in the same folder,
// flushed, then renamed over the target. `secret` makes it readable by the
// current user only, from its creation on (0600 on Linux).
void write_file_atomic(const fs::path& p, const std::string& bytes, bool secret = false);
// Like write_file_atomic for `rel` (a relative path of plain names, "/"
// between them) under the folder `root`, but never through a symbolic link:
// each folder below `root` is opened without following links, missing ones
// are created, and one that is a link (or not a folder) raises LinkRefused
// before anything is written. `root` itself may be reached through links.
class LinkRefused : public std::runtime_error {
 public:
  LinkRefused(const std::string& msg, std::string folder) : std::runtime_error(msg), folder_(std::move(folder)) {}
  // The refused folder, relative to the root ("core").
  const std::string& folder() const { return folder_; }

 private:
  std::string folder_;
};
void write_file_beneath(const fs::path& root, const std::string& rel, const std::string& bytes, bool secret = false);
// True when `name` is the name of a temporary file of write_file_atomic
// (".<target>.tmp-<pid>-<n>-<stamp>").
bool is_atomic_temp_name(const std::string& name);
// Removes the temporary files of write_file_atomic in `dir` (not below it)
// whose last change is at least `min_age_seconds` old: what a process that was
// killed between writing and renaming left behind. Anything else is left
// alone, and so are links. Their names; nothing when `dir` cannot be read.
std::vector<std::string> remove_stale_temporaries(const fs::path& dir, double min_age_seconds);
// Creates `p` with `bytes` only when no file of that name exists (the same
// write as write_file_atomic, put in place without replacing anything). False
// when one already existed: two processes that race both see the one file.
bool create_file_exclusive(const fs::path& p, const std::string& bytes, bool secret = false);
bool exists(const fs::path& p);
// Removes a file; a missing file is no error.
void remove_file(const fs::path& p);
// Creates the folder and every missing parent.
void make_dirs(const fs::path& p);

}  // namespace tarvelo::files
