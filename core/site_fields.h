// The field checks shared by the parts of a site profile (its own keys in
// site_profile.cpp, the message part in site_messages.cpp): each names the
// field it finds wrong, as a ProfileError naming the file. A field is named
// by the path of the object that holds it ("" for the top of the file) and
// its key. Not for use outside the profile's readers.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "core/site_profile.h"
#include "lib/json_text.h"

namespace tarvelo::site_profile {

class FieldCheck {
 public:
  explicit FieldCheck(std::string where) : where_(std::move(where)) {}

  [[noreturn]] void fail(const std::string& why) const;

  // "path.key", or the key alone at the top of the file.
  static std::string field_name(const std::string& path, const std::string& key);

  // `obj` is an object holding only `keys`.
  void only(const json& obj, const std::string& path, const std::set<std::string>& keys) const;
  const json& member(const json& obj, const std::string& key, const std::string& path) const;
  // A list of non-empty words; `required`: present with at least one.
  std::vector<std::string> words(const json& obj, const std::string& key, const std::string& path,
                                 bool required) const;
  // A number from 0 to 1.
  double fraction(const json& obj, const std::string& key, const std::string& path) const;
  // A wait in seconds, from 1 to 120; `def` when absent.
  double seconds(const json& obj, const std::string& key, const std::string& path, double def) const;

 private:
  std::string where_;
};

}  // namespace tarvelo::site_profile
