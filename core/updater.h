// The self-updater: at start-up, compares the local version with the one that
// the update repository publishes and, when they differ, replaces the tracked
// files in APP_DIR with the published ones.
//
// Every release is signed by the maker (see core/release_manifest.h): the
// published version.json lists the SHA-256 of each file and carries an
// Ed25519 signature over the version and those digests. Nothing is written
// unless the signature verifies under the public key fixed at build time and
// each file matches its signed digest.
//
// Deployment settings: GH_API (the repository's contents address) and
// GH_TOKEN (its read token), from the environment or else from the file
// deploy.env beside the executable (KEY=VALUE lines; only used when its mode
// is 0600). The token is never logged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/json_text.h"

namespace tarvelo::updater {

// The local record of the installed version, in the folder of the user's
// files (state_dir(): APP_DIR itself unless installed), and the published
// record under the same name in the repository.
inline constexpr const char* VERSION_PATH = "version.json";

// What an update replaces, in order. Entries 2 to 12 name source units; each
// stands for its header and its source file (see TRACKED_PATHS).
inline const std::vector<std::string> TRACKED_FILES = {
    "version.json",      "core/pipeline",       "core/prompts_v2",      "core/prompts",
    "core/jd_reader",    "core/click_reliability", "core/resume_manager", "core/experiment",
    "core/automation",   "core/updater",        "tray/api",             "tray/tray_app",
    "tray/tarvelo.html", "requirements.txt",    "start.bat",
};

// The file paths of a list of entries, in order: a source unit NAME (an
// entry without an extension) gives NAME.h and NAME.cpp, any other entry
// itself.
inline std::vector<std::string> file_paths(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    auto slash = e.rfind('/');
    bool unit = e.find('.', slash == std::string::npos ? 0 : slash + 1) == std::string::npos;
    if (unit) {
      out.push_back(e + ".h");
      out.push_back(e + ".cpp");
    } else {
      out.push_back(e);
    }
  }
  return out;
}

// The files that an update may replace: file_paths(TRACKED_FILES).
inline const std::vector<std::string> TRACKED_PATHS = file_paths(TRACKED_FILES);

// Seconds allowed for each repository request.
inline constexpr double REQUEST_TIMEOUT = 15;

// Sent on every repository request: the contents API refuses requests that do
// not name their client (403), and answers in its own media type.
inline constexpr const char* USER_AGENT = "Tarvelo/2.2.2";  // the program's VERSION
inline constexpr const char* ACCEPT = "application/vnd.github+json";

// Runs one update check. True when at least one file was written (the caller
// restarts the program). A release is installed only when its signed
// sequence number is greater than the one recorded in version.json, so an
// older signed release can never be installed again (no rollback, no loop).
// An installed program (lib/app_dir.h) never updates itself: it says so once
// and returns false. Answers from the repository that are JSON but not an
// object raise std::runtime_error; everything else is reported in the result.
bool check();

// The version recorded in state_dir()/version.json, "" when there is none.
std::string _local_version();
// The release sequence recorded in version.json (member "sequence",
// a whole number), 0 when there is none.
std::uint64_t _local_sequence();

// At most one restart for an update per RESTART_INTERVAL seconds: a
// repository that keeps publishing cannot keep restarting the program. The
// time of the last one is kept in RESTART_RECORD beside version.json.
inline constexpr double RESTART_INTERVAL = 600;
inline constexpr const char* RESTART_RECORD = ".update_restart";
// Whether an update may restart the program now (clock::now_epoch()).
bool restart_allowed();
// Records that an update restarts the program now.
void note_restart();

// GET <GH_API>/<path> with the bearer token, USER_AGENT and ACCEPT; the
// parsed answer, or an empty object on any failure (network, status, not
// UTF-8, not JSON).
json _github_get(const std::string& path);

// The published version, "" when there is none. Raises std::runtime_error when
// the repository answers with JSON that is not an object.
std::string _remote_version();

// Downloads one tracked file and writes it under APP_DIR when its SHA-256 is
// `sha256_hex` (the digest that the signed release names). False when the
// repository lacks it, its content cannot be decoded or is not UTF-8, its
// digest differs, or it cannot be written. Raises std::runtime_error when the
// repository answers with JSON that is not an object (a directory).
bool _download_file(const std::string& path, const std::string& sha256_hex);

// The download and the check of _download_file, without writing: `bytes` when
// the file arrived, is UTF-8 and matches `sha256_hex`; `tampered` when it
// arrived but does not match.
struct Fetched {
  std::optional<std::string> bytes;
  bool tampered = false;
};
Fetched _fetch_file(const std::string& path, const std::string& sha256_hex);
// Writes `bytes` in text mode to APP_DIR/path, creating its folders, under a
// temporary name renamed into place; never through a folder inside APP_DIR
// that is a symbolic link. False (and one log line) on failure.
bool _write_file(const std::string& path, const std::string& bytes);

// True when APP_DIR/path already holds `bytes` as _write_file would write them.
bool _already_in_place(const std::string& path, const std::string& bytes);

// The published record (the decoded version.json of the repository); nothing
// when the repository has none or it cannot be decoded. Raises like
// _remote_version().
std::optional<json> _remote_release();

// `text` in the platform's text mode: with `crlf`, every line feed that does
// not already follow a carriage return becomes CR LF; without, unchanged.
std::string _text_mode(const std::string& text, bool crlf);

struct DeploySettings {
  std::string api;
  std::string token;
};
// GH_API and GH_TOKEN (environment first, then deploy.env), nothing when one
// is missing or unusable (an address that is not https and not loopback, a
// token with control characters); the reason is logged.
std::optional<DeploySettings> _deploy_settings();

// True for https addresses, and for http addresses of a loopback host
// (127.0.0.0/8, localhost, [::1]).
bool _address_allowed(const std::string& url);

// The trusted public key (64 hex digits): the build's key, or the one that a
// TrustedKeyOverride installs. Empty when updates are off.
std::string _trusted_key();

// Test hooks, C++ only. The trust root is deliberately not taken from the
// environment or any file: whoever could set those could replace it.
//
// Installs `public_key_hex` as the trusted key while it lives.
class TrustedKeyOverride {
 public:
  explicit TrustedKeyOverride(std::string public_key_hex);
  ~TrustedKeyOverride();
  TrustedKeyOverride(const TrustedKeyOverride&) = delete;
  TrustedKeyOverride& operator=(const TrustedKeyOverride&) = delete;

 private:
  std::optional<std::string> prev_;
};

// Reads deployment settings from `path` instead of deploy.env beside the
// executable while it lives.
class DeployFileOverride {
 public:
  explicit DeployFileOverride(std::string path);
  ~DeployFileOverride();
  DeployFileOverride(const DeployFileOverride&) = delete;
  DeployFileOverride& operator=(const DeployFileOverride&) = delete;

 private:
  std::optional<std::string> prev_;
};

}  // namespace tarvelo::updater
