/*
 * Joins a UTF-8 relative path onto tests/data under the source root fixed at compile time.
 */
#include "tests/support/fixtures.h"

#include "lib/files.h"

namespace tarvelo::test {

std::filesystem::path data_path(const std::string& relative) {
  return files::path_from_utf8(TARVELO_SOURCE_DIR) / "tests" / "data" / files::path_from_utf8(relative);
}

}  // namespace tarvelo::test
