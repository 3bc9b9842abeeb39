// Whole-file reads and atomic whole-file writes, paths and UTF-8. The
// program's folders are in lib/app_dir.h (included here).
//
// read_file, write_file_atomic, remove_file and the folders stand on the
// operating system: they are built with the platform layer, on the
// contract's files and environment (platform/common/lib_on_contract.cpp).
// The rest is portable and lives in lib/files.cpp.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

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
bool exists(const fs::path& p);
// Removes a file; a missing file is no error.
void remove_file(const fs::path& p);
// Creates the folder and every missing parent.
void make_dirs(const fs::path& p);

}  // namespace tarvelo::files
