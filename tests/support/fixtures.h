// The fixtures under tests/data/: the tests read nothing outside the
// repository.
#pragma once

#include <filesystem>
#include <string>

namespace tarvelo::test {

// tests/data/<relative> in the source tree.
std::filesystem::path data_path(const std::string& relative);

}  // namespace tarvelo::test
