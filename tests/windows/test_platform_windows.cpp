// The system part of the Windows layer against real Win32 (under Wine in
// CI): files and their access rules, Chinese names, the wide environment,
// local time, DPAPI, the registry, DLLs, Winsock errors and the bridge's
// socket option.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "lib/files.h"
#include "platform/platform.h"
#include "tests/support/host.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace tarvelo {
namespace {

namespace fs = std::filesystem;

TEST(WindowsFiles, OwnerOnlyFilesAndFilesMadePrivate) {
  test::TempDir dir;
  const fs::path secret = dir.path() / "secret.json";
  platform::replace_file(secret, "{}", true);
  EXPECT_TRUE(platform::is_owner_only(secret));
  test::let_others_read(secret, true);
  EXPECT_FALSE(platform::is_owner_only(secret));
  // Replacing as a secret gives the new file the user's ACL again.
  platform::replace_file(secret, "{\"a\": 1}", true);
  EXPECT_TRUE(platform::is_owner_only(secret));
  EXPECT_EQ(platform::read_file(secret), "{\"a\": 1}");

  const fs::path plain = dir.path() / "plain.json";
  platform::replace_file(plain, "x", false);
  test::let_others_read(plain, true);
  EXPECT_FALSE(platform::is_owner_only(plain));
  platform::make_owner_only(plain);
  EXPECT_TRUE(platform::is_owner_only(plain));
  EXPECT_EQ(platform::read_file(plain), "x");
  EXPECT_THROW(platform::make_owner_only(dir.path() / "missing"), platform::Error);
  EXPECT_THROW(platform::is_owner_only(dir.path() / "missing"), platform::Error);
}

}  // namespace
}  // namespace tarvelo
