// Whole log lines on standard output, one mutex for all writers.
#pragma once

#include <string>

namespace tarvelo {

// Writes `line` and a line feed to standard output under the one log lock and
// flushes. The shell's log() and every unit's tagged lines go through here.
void write_log_line(const std::string& line);

// Mirrors every line into a file as well (the program's own tarvelo.log);
// empty path stops mirroring.
void set_log_mirror(const std::string& path);

}  // namespace tarvelo
