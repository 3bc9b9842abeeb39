// Runs a small Python 3 script as an independent reference for text formats.
#pragma once

#include <optional>
#include <string>

#include "lib/json_text.h"

namespace tarvelo::test {

// True when python3 can be run.
bool have_python();
// Why python3 cannot be run here, or nothing when it can: not installed, or
// this is the Windows build of the tests, running under Wine, which cannot
// start a Linux program (the Linux build makes the same comparison).
std::optional<std::string> python_missing();

// Runs `script` as `python3 script IN OUT` with `input` in the file IN and
// returns the JSON the script wrote to OUT. Raises std::runtime_error when
// Python fails.
json run_python(const std::string& script, const std::string& input);

// Lower-case hex of bytes (Python's bytes.hex()).
std::string to_hex(const std::string& bytes);

}  // namespace tarvelo::test
