// A fresh temporary folder for a test, removed with everything in it at the end.
#pragma once

#include <filesystem>
#include <string>

namespace tarvelo::test {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "tarvelo-test-");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // The path as UTF-8, for environment variables and messages.
  std::string str() const;

 private:
  std::filesystem::path path_;
};

}  // namespace tarvelo::test
