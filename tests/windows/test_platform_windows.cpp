// The system part of the Windows layer against real Win32 (under Wine in
// CI): files and their access rules, Chinese names, the wide environment,
// local time, DPAPI, the registry, DLLs, Winsock errors and the bridge's
// socket option.
#include <gtest/gtest.h>

#include <algorithm>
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

// The private folders: %APPDATA%\Tarvelo and %LOCALAPPDATA%\Tarvelo, made
// the user's alone.
TEST(WindowsFiles, PrivateAndRuntimeFoldersAreTheUsersAlone) {
  test::TempDir roaming, local;
  const fs::path roaming_chinese = roaming.path() / files::path_from_utf8("漫游 张三");
  test::ScopedEnv appdata("APPDATA", files::path_to_utf8(roaming_chinese));
  test::ScopedEnv localappdata("LOCALAPPDATA", local.str());
  const fs::path priv = platform::user_private_dir(), run = platform::user_runtime_dir();
  EXPECT_EQ(priv, roaming_chinese / "Tarvelo");
  EXPECT_EQ(run, local.path() / "Tarvelo");
  for (const fs::path& dir : {priv, run}) {
    ASSERT_TRUE(fs::is_directory(dir)) << dir;
    EXPECT_TRUE(platform::is_owner_only(dir)) << dir;
  }
  EXPECT_EQ(platform::user_private_dir(), priv) << "an existing folder is taken as it is";

  // A relative APPDATA is not the user's folder: the known folder is.
  test::ScopedEnv relative("APPDATA", "relative\\folder");
  const fs::path known = platform::user_private_dir();
  EXPECT_TRUE(known.is_absolute()) << known;
  EXPECT_EQ(known.filename(), "Tarvelo");
}

// Of racing creators exactly one makes the file, with its whole content;
// the others are told, and nothing is left behind.
TEST(WindowsFiles, ExclusiveCreationHasOneWinner) {
  test::TempDir dir;
  const fs::path p = dir.path() / files::path_from_utf8("令牌 token");
  for (int round = 0; round < 5; ++round) {
    platform::remove_file(p);
    std::vector<std::thread> threads;
    std::vector<int> made(8, 0);
    for (int i = 0; i < 8; ++i)
      threads.emplace_back([&, i] { made[i] = platform::create_file(p, std::string(1000, char('a' + i)), true); });
    for (auto& t : threads) t.join();
    int winners = 0, winner = -1;
    for (int i = 0; i < 8; ++i)
      if (made[i]) ++winners, winner = i;
    ASSERT_EQ(winners, 1) << "round " << round;
    EXPECT_EQ(platform::read_file(p), std::string(1000, char('a' + winner)));
    EXPECT_TRUE(platform::is_owner_only(p));
  }
  EXPECT_FALSE(platform::create_file(p, "other", false));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(files::path_to_utf8(e.path().filename()));
  EXPECT_EQ(names, std::vector<std::string>{"令牌 token"});
  EXPECT_THROW(platform::create_file(dir.path() / "missing" / "f", "x", false), platform::Error);
}

// Writes beneath a root: missing folders made, and names that Windows reads
// as something else (a stream, a drive, another folder, a trimmed name)
// refused before anything is written.
TEST(WindowsFiles, WritesBeneathARootTakeOnlyPlainNames) {
  test::TempDir root;
  platform::replace_file_beneath(root.path(), "核心/sites/boss.json", "{}", false);
  EXPECT_EQ(platform::read_file(root.path() / files::path_from_utf8("核心/sites/boss.json")), "{}");
  for (const char* bad : {"a:b", "core/x.txt:stream", "C:/x", "a\\b", "core./x", "x.", "core /x", "a/../b", ""})
    EXPECT_THROW(platform::replace_file_beneath(root.path(), bad, "x", false), platform::Error) << bad;
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(root.path()))
    names.push_back(files::path_to_utf8(fs::relative(e.path(), root.path()).generic_wstring()));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"核心", "核心/sites", "核心/sites/boss.json"}));
  platform::replace_file(root.path() / "plain", "a file", false);
  try {
    platform::replace_file_beneath(root.path(), "plain/x.txt", "x", false);
    ADD_FAILURE() << "written beneath a file";
  } catch (const platform::LinkRefused& e) {
    EXPECT_EQ(e.folder(), "plain");
  }
}

}  // namespace
}  // namespace tarvelo
