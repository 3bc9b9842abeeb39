/*
 * Makes a randomly named folder in the system's temporary directory on construction and removes
 * the whole tree on destruction, so test files share the object's lifetime.
 */
#include "tests/support/temp_dir.h"

#include <random>
#include <stdexcept>
#include <system_error>

#include "lib/files.h"

namespace tarvelo::test {

namespace fs = std::filesystem;

TempDir::TempDir(const std::string& prefix) {
  static const char* digits = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::random_device rd;
  std::mt19937_64 gen((static_cast<std::uint64_t>(rd()) << 32) ^ rd());
  const fs::path base = fs::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = prefix;
    // Ten base-36 digits follow the prefix.
    for (int i = 0; i < 10; ++i) name += digits[gen() % 36];
    std::error_code ec;
    // create_directory is false for a folder that is already there: try another name.
    if (fs::create_directory(base / name, ec) && !ec) {
      path_ = base / name;
      fs::permissions(path_, fs::perms::owner_all, fs::perm_options::replace, ec);
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder in " + files::path_to_utf8(base));
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports a failed removal instead of throwing, since an exception
  // leaving a destructor ends the program.
  fs::remove_all(path_, ec);
}

std::string TempDir::str() const { return files::path_to_utf8(path_); }

}  // namespace tarvelo::test
