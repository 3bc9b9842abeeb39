// The tests' own recruiting site (tests/support/fake_site) as its profile
// describes it: tests/data/sites/fakesite.json, read and checked as the
// program reads a site's file.
#pragma once

#include "core/site_profile.h"
#include "lib/files.h"
#include "lib/json_text.h"
#include "tests/support/fixtures.h"

namespace tarvelo::test {

inline site_profile::Profile fake_site_profile() {
  return site_profile::parse(json_text::parse(files::read_file(data_path("sites/fakesite.json"))), "fakesite",
                             "fakesite.json");
}

}  // namespace tarvelo::test
