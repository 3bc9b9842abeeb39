// Whole-file reads and atomic whole-file writes, and the application folder.
#pragma once

#include <filesystem>
#include <string>

namespace tarvelo::files {

namespace fs = std::filesystem;

// Reads the whole file as bytes. Raises std::runtime_error (with the system's
// message) when it cannot.
std::string read_file(const fs::path& p);
// Writes the whole file atomically: a temporary file in the same folder,
// flushed, then renamed over the target. `secret` creates it with mode 0600.
void write_file_atomic(const fs::path& p, const std::string& bytes, bool secret = false);
bool exists(const fs::path& p);
// Removes a file; a missing file is no error.
void remove_file(const fs::path& p);
// Creates the folder and every missing parent.
void make_dirs(const fs::path& p);
// True when `bytes` is valid UTF-8.
bool is_utf8(const std::string& bytes);
// Invalid UTF-8 sequences become U+FFFD.
std::string utf8_replace_invalid(const std::string& bytes);

}  // namespace tarvelo::files

namespace tarvelo {

// The folder of the program's resources and files: TARVELO_APP_DIR when set;
// otherwise the project's root when running from a build tree; otherwise the
// installed resource folder beside the executable.
std::filesystem::path app_dir();
// The folder of the user's own files (config.json, the job history): the
// application folder for now. Units that keep the user's state take their
// folder from here, so that it can move in one place.
std::filesystem::path state_dir();
// The same rule for a given executable, without the environment override.
std::filesystem::path app_dir_for_exe(const std::filesystem::path& exe);

}  // namespace tarvelo
