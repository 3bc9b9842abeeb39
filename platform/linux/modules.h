// The program's modules, loaded at run time: looked for by absolute path
// only, beside the program (the build, a portable folder), then in the lib
// folder of an installed program.
#pragma once

#include <string>

namespace tarvelo::platform::detail {

// Loads the module `file` (once per process; it stays loaded) and returns
// what its entry point `symbol` gives, or nullptr with `why`.
const void* load_module(const std::string& file, const char* symbol, std::string& why);

}  // namespace tarvelo::platform::detail
