// Whole log lines on standard output, one mutex for all writers.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace tarvelo {

// Writes `line` and a line feed to standard output under the one log lock and
// flushes. The shell's log() and every unit's tagged lines go through here.
// The line is written as escape_log_text(line), so a text from elsewhere (a
// version or a message from a server) can never start a line of its own or
// steer the terminal.
void write_log_line(const std::string& line);

// `text` with every control character written as an escape: \n, \r, \t, and
// \xNN for the other C0 controls and DEL; \u0085 and the other C1 controls,
// \u2028 and \u2029 (line breaks to some readers); \xNN for each byte that is
// not part of valid UTF-8. Everything else, backslashes included, as it is.
std::string escape_log_text(const std::string& text);

// The mirror file is started anew once it would grow past this size: the
// full one becomes <name>.1 (replacing an older one), so the log never takes
// more than about twice this on disk.
inline constexpr std::uint64_t LOG_ROTATE_BYTES = 5 * 1024 * 1024;
// The name of the previous, full log beside `path`.
inline std::string rotated_log_path(const std::string& path) { return path + ".1"; }

// Mirrors every line into a file as well (the program's own tarvelo.log),
// readable by the user only, rotated at LOG_ROTATE_BYTES; empty path stops
// mirroring. Built with the platform layer (platform/common).
void set_log_mirror(const std::string& path);

// What set_log_mirror installs: called with each line (its line feed
// included) under the log lock; nothing stops mirroring.
void set_log_writer(std::function<void(const std::string& line)> writer);

}  // namespace tarvelo
