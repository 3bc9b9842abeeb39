// The configuration store: config.json in state_dir(), its defaults, the values
// that are protected at rest, and the one lock of its read-modify-writes.
//
// Protected values are stored as "protected:v1:" + base64 of the platform's
// per-user protection of the value's UTF-8 bytes. A stored protected text
// that cannot be turned back (a file copied from another account) reads as ""
// and is written back as it was, until a new value is stored under its key.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

#include "lib/json_text.h"

namespace tarvelo::config_store {

// A write refused before anything was stored: a value nested deeper than
// MAX_DEPTH levels, more than MAX_KEYS keys, a file beyond MAX_FILE_BYTES, or
// a protected key's new value that is not a text.
// Far beyond what the page stores, and small enough that a hostile body
// cannot make every later call slow.
inline constexpr int MAX_DEPTH = 32;
inline constexpr std::size_t MAX_KEYS = 256;
inline constexpr std::size_t MAX_FILE_BYTES = 1024 * 1024;
class Refused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Keys whose non-empty text values are stored protected in config.json.
inline constexpr const char* PROTECTED_KEYS[] = {"api_key", "token", "auth_token"};

// The provider of a configuration in which no AI service has been chosen yet:
// the default. Files that hold another provider keep it.
inline constexpr const char* NO_PROVIDER = "none";

// The nine defaults of the configuration, in their order.
json config_defaults();

// The stored object of config.json with protected values turned clear;
// nothing when the file is missing or cannot be read as a JSON object.
std::optional<json> read_config_file();

// The configuration: the defaults overlaid with the stored object.
json get_config();

// The one lock of config.json's read-modify-writes. The store's writing
// operations take it; any other code that reads the file and writes it back
// holds it across both (it is recursive, so the store's operations may be
// called while holding it).
std::recursive_mutex& config_mutex();

// When config.json exists but cannot be read as a JSON object (it then reads
// as the defaults), renames it aside as config.json.damaged-<local time>,
// logs it and tells the page (core/damaged_files.h); the kept name, or
// nothing when the file is sound or missing. Raises when a damaged file
// cannot be renamed. update() calls it before every write.
std::optional<std::string> keep_if_damaged();

// One read-modify-write of the whole file under the lock: `change` gets the
// current configuration and the set of keys it stores new values under (a
// protected key that could not be read keeps its stored text unless it is
// named there); the result is written back, protected values sealed. A
// result beyond the bounds, or a new value of a protected key that is not a
// text, raises Refused and nothing is written. A damaged file is kept
// (keep_if_damaged) once the result is known to be within the bounds. Then
// `before_write`, when given, does what must happen only with the write (the
// resume into its vault), before the file is written. Errors of the write go
// to the caller; what `change` or `before_write` raises leaves the file as it
// was.
void update(const std::function<void(json& cfg, std::set<std::string>& changed)>& change,
            const std::function<void()>& before_write = {});

}  // namespace tarvelo::config_store
