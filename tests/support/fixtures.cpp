#include "tests/support/fixtures.h"

namespace tarvelo::test {

std::filesystem::path data_path(const std::string& relative) {
  return std::filesystem::path(TARVELO_SOURCE_DIR) / "tests" / "data" / relative;
}

}  // namespace tarvelo::test
