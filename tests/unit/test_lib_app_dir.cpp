// The folder rules: where resources and the user's files are for an
// installed program, an unpacked folder, a source tree and the override, each
// laid out for real in a temporary folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

#include "lib/app_dir.h"
#include "lib/files.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace tarvelo {
namespace {

namespace fs = std::filesystem;
using app_dirs::Layout;

void touch(const fs::path& p, const std::string& text = "x") {
  fs::create_directories(p.parent_path());
  files::write_file_atomic(p, text);
}
void page_in(const fs::path& dir) { touch(dir / "tray" / "tarvelo.html", "<!doctype html>"); }
void build_of(const fs::path& build, const fs::path& root) {
  touch(build / "CMakeCache.txt", "# This is the CMakeCache file.\nCMAKE_HOME_DIRECTORY:INTERNAL=" +
                                      files::path_to_utf8(root) + "\ntarvelo_SOURCE_DIR:STATIC=" +
                                      files::path_to_utf8(root) + "\r\n");
}

class FoldersTest : public ::testing::Test {
 protected:
  app_dirs::Folders resolve(const fs::path& exe, std::optional<std::string> override_dir = std::nullopt) {
    return app_dirs::resolve(exe, override_dir, [this] {
      ++asked_;
      if (!user_dir_) throw std::runtime_error("no home");
      return *user_dir_;
    });
  }
  test::TempDir tmp_{"tarvelo-folders-"};
  fs::path root_ = tmp_.path();
  std::optional<fs::path> user_dir_ = tmp_.path() / "home" / ".local" / "share" / "tarvelo";
  int asked_ = 0;
};

TEST_F(FoldersTest, EachLayoutPutsResourcesAndTheUsersFilesInItsPlace) {
  // An installation: bin/ and share/tarvelo/ side by side.
  const fs::path prefix = root_ / "usr";
  page_in(prefix / "share" / "tarvelo");
  // An unpacked folder: everything beside the program.
  const fs::path unpacked = root_ / "Tarvelo 2.2.2";
  page_in(unpacked);
  // A source tree with its build folder elsewhere, and a tool one level down.
  const fs::path source = root_ / "源码" / "tarvelo";
  page_in(source);
  const fs::path build = root_ / "build-out";
  build_of(build, source);
  // A build folder of another project, and one of ours whose root lost its page.
  const fs::path other = root_ / "other-build";
  touch(other / "CMakeCache.txt", "CMAKE_HOME_DIRECTORY:INTERNAL=" + files::path_to_utf8(source) + "\n");
  const fs::path stale = root_ / "stale-build";
  build_of(stale, root_ / "gone");
  // An installation under a build folder still is an installation.
  const fs::path staged = build / "staging";
  page_in(staged / "share" / "tarvelo");

  const fs::path user = *user_dir_;
  struct Case {
    const char* what;
    fs::path exe;
    Layout layout;
    fs::path resources, state;
  } cases[] = {
      {"installed", prefix / "bin" / "tarvelo", Layout::installed, prefix / "share" / "tarvelo", user},
      {"unpacked", unpacked / "tarvelo.exe", Layout::unpacked, unpacked, unpacked},
      {"source tree", build / "tarvelo", Layout::source_tree, source, source},
      {"a tool below the build folder", build / "tools" / "bench", Layout::source_tree, source, source},
      {"installed inside a build folder", staged / "bin" / "tarvelo", Layout::installed, staged / "share" / "tarvelo", user},
      {"another project's build", other / "tarvelo", Layout::unknown, other, user},
      {"a build whose root has no page", stale / "tarvelo", Layout::unknown, stale, user},
      {"nothing beside it", root_ / "loose" / "tarvelo", Layout::unknown, root_ / "loose", user},
      {"two folders above a build", build / "a" / "b" / "tarvelo", Layout::unknown, build / "a" / "b", user},
  };
  for (const auto& c : cases) {
    const app_dirs::Folders f = resolve(c.exe);
    EXPECT_EQ(f.layout, c.layout) << c.what << ": " << app_dirs::layout_name(f.layout);
    EXPECT_EQ(f.resources, c.resources) << c.what;
    EXPECT_EQ(f.state, c.state) << c.what;
  }
}

TEST_F(FoldersTest, TheOverrideWinsAndThePerUserFolderIsAskedForOnlyWhenNeeded) {
  const fs::path prefix = root_ / "usr";
  page_in(prefix / "share" / "tarvelo");
  const fs::path unpacked = root_ / "zip";
  page_in(unpacked);

  auto f = resolve(prefix / "bin" / "tarvelo", "/tmp/测试");
  EXPECT_EQ(f.layout, Layout::override_dir);
  EXPECT_EQ(f.resources, files::path_from_utf8("/tmp/测试"));
  EXPECT_EQ(f.state, f.resources);
  EXPECT_EQ(resolve(prefix / "bin" / "tarvelo", "").layout, Layout::installed) << "empty counts as unset";
  EXPECT_EQ(asked_, 1);

  asked_ = 0;
  resolve(unpacked / "tarvelo");
  resolve(unpacked / "tarvelo", "/x");
  EXPECT_EQ(asked_, 0) << "an unpacked folder and the override never touch the per-user folder";

  // Without a per-user folder (no home), the user's files stay with the resources.
  user_dir_.reset();
  f = resolve(prefix / "bin" / "tarvelo");
  EXPECT_EQ(f.layout, Layout::installed);
  EXPECT_EQ(f.state, prefix / "share" / "tarvelo");
}

TEST(AppDir, TheOverrideIsReadAtEveryCallAndTheBuildTreeIsFoundAtRunTime) {
  test::ScopedEnv env;
  env.set("TARVELO_APP_DIR", "/tmp/first");
  EXPECT_EQ(app_dir(), fs::path("/tmp/first"));
  EXPECT_EQ(state_dir(), fs::path("/tmp/first"));
  env.set("TARVELO_APP_DIR", "/tmp/第二");
  EXPECT_EQ(app_dir(), files::path_from_utf8("/tmp/第二"));
  // Unset (or empty): this test runs from the build tree, so the project root,
  // read off the build folder's cache.
  for (const std::optional<std::string>& unset : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    env.set("TARVELO_APP_DIR", unset);
    EXPECT_EQ(folders().layout, Layout::source_tree);
    EXPECT_EQ(app_dir(), fs::path(TARVELO_SOURCE_DIR));
    EXPECT_EQ(state_dir(), fs::path(TARVELO_SOURCE_DIR));
  }
}

}  // namespace
}  // namespace tarvelo
