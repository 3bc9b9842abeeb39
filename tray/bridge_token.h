// The bridge token: what lets the user's own page (and the user's own tools)
// use the bridge, and nobody else on the machine.
//
// One random token of 256 bits per user, kept as one line of URL-safe base64
// (43 characters, no padding) in the file bridge-token of the user's private
// folder (platform::user_private_dir(), beside the master key, outside
// APP_DIR), mode 0600. It is made once and then read at every start, so a
// page that is open keeps working across restarts.
//
// Programs of the user (tests, benchmarks, scripts) send it in the header
// X-Tarvelo-Token. The page never holds it: the program opens the page
// through a launcher file in the user's runtime folder whose address carries
// a one-time code (tray/bridge_keys.h), never the token, and never on a
// command line (which every user of the machine can read); the page trades
// the code for a page key. The token itself is sent to nobody: a second start
// asks the running instance to prove that it holds it instead.
#pragma once

#include <string>

namespace tarvelo::bridge_token {

inline constexpr const char* TOKEN_FILE = "bridge-token";
inline constexpr const char* HEADER = "X-Tarvelo-Token";
// Length of a token: 32 bytes in URL-safe base64 without padding.
inline constexpr std::size_t TOKEN_CHARS = 43;

// user_private_dir()/bridge-token.
std::string token_path();

// The user's token: read from its file, or made and stored when there is none
// (or the file does not hold a token). Several processes starting at once all
// end up with the one token in the file. Read once per process. Raises
// std::runtime_error when it can neither be read nor stored.
std::string token();

// True for 43 characters of the URL-safe base64 alphabet.
bool is_well_formed(const std::string& candidate);

// Compares a presented token with the user's in time that does not depend on
// where they differ. False for an empty or malformed candidate.
bool matches(const std::string& candidate, const std::string& token);

// Writes the page's launcher, a small HTML file that sends the browser on to
// `link` (an address of the bridge with a one-time code: only characters of
// URLs, no quote or angle bracket), as <user_runtime_dir()>/open-<port>.html
// (mode 0600, replaced each time), and returns its file:// address.
std::string write_launcher(int port, const std::string& link);

}  // namespace tarvelo::bridge_token
