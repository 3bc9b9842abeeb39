// The resume vault: the resume on disk as a Fernet token under a key of its
// own (kept protected in .resume_key), and the clear text cached in memory
// for seven days.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "lib/json_text.h"

namespace tarvelo::core {

class ResumeManager {
 public:
  ResumeManager();

  // Encrypts and stores the resume; true on success. A value that is not a
  // text fails with the save failure line.
  bool save(const json& text);
  bool save(const std::string& text) { return save(json(text)); }
  bool save(const char* text) { return save(json(text)); }
  // The resume text, or "" when there is none or it cannot be read.
  std::string load();
  // Drops the cache and deletes the resume file (a missing file is no error).
  void clear();
  // Whether a resume is at hand, in memory or on disk.
  bool is_cached();
  // Reads the key file, or creates the key and the key file.
  std::string _get_key();

  std::optional<std::string> _cache;
  double _cache_time = 0;
  long long _cache_ttl = 604800;

 private:
  std::recursive_mutex _mu;  // guards the cache and both files
};

}  // namespace tarvelo::core
