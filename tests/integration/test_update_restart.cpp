// The real program updating itself at start-up from a fake contents server:
// a release signed with tarvelo-release is applied to a temporary APP_DIR and
// the program restarts; a tampered release changes nothing.
//
// The program under test is the variant that trusts the build's throw-away
// test key (the release tool generated it; its private key stays in the build
// folder).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "lib/b64.h"
#include "lib/files.h"
#include "lib/json_text.h"
#include "tests/support/fake_server.h"
#include "tests/support/program.h"

namespace tarvelo {
namespace {

namespace fs = std::filesystem;
using test::FakeServer;
using test::Program;
using test::ProgramOptions;
using test::Reply;
using test::TempDir;

const std::string PREFIX = "/repos/maker/tarvelo/contents/tarvelo-build";
const std::string TOKEN = "ghp_integrationTOKEN0123456789abcdefghij";
using Files = std::map<std::string, std::string>;

Files snapshot(const fs::path& dir) {
  Files out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::string rel = fs::relative(e.path(), dir).generic_string();
    // The run's own output and the job history it opens.
    if (rel.rfind(".program-output-", 0) == 0 || rel == "tarvelo.log" || rel.rfind("history.db", 0) == 0) continue;
    out[rel] = files::read_file(e.path());
  }
  return out;
}

Reply contents_reply(const std::string& bytes) {
  std::string flat = b64::encode(bytes), lines;
  for (std::size_t i = 0; i < flat.size(); i += 60) lines += flat.substr(i, 60) + "\n";
  json j = json::object();
  j["type"] = "file";
  j["encoding"] = "base64";
  j["content"] = lines;
  return Reply::json(json_text::dumps(j));
}

// Processes of this test's program other than `known`: found by the
// TARVELO_APP_DIR that only they carry.
std::set<pid_t> instances_in(const std::string& app_dir) {
  std::set<pid_t> out;
  const std::string marker = "TARVELO_APP_DIR=" + app_dir;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::ifstream in(e.path() / "environ", std::ios::binary);
    if (!in) continue;
    std::stringstream ss;
    ss << in.rdbuf();
    std::string env = ss.str();
    std::size_t pos = 0;
    while (pos < env.size()) {
      std::size_t end = env.find('\0', pos);
      if (end == std::string::npos) end = env.size();
      if (env.compare(pos, end - pos, marker) == 0) {
        pid_t pid = static_cast<pid_t>(std::stol(name));
        if (pid != ::getpid()) out.insert(pid);
        break;
      }
      pos = end + 1;
    }
  }
  return out;
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0 && fs::exists("/proc/" + std::to_string(pid) + "/environ"); }

void end_process(pid_t pid) {
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 250 && alive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (alive(pid)) ::kill(pid, SIGKILL);
}

// The program built with the tests' release key: the Windows one when the
// tests speak to the Windows build (TARVELO_TESTKEY_EXE names it then, and
// TARVELO_TESTKEY_PRIVATE the private half of its key).
std::string testkey_exe() {
  const char* p = std::getenv("TARVELO_TESTKEY_EXE");
  return p && *p ? std::string(p) : std::string(TARVELO_TESTKEY_EXE);
}

// The private half of the key that program holds.
std::string testkey_private() {
  const char* p = std::getenv("TARVELO_TESTKEY_PRIVATE");
  return p && *p ? std::string(p) : std::string(TARVELO_TESTKEY_PRIVATE);
}

// A published text file as the updater writes it: with CR LF on Windows.
std::string as_written(const std::string& bytes) {
  if (!test::program_is_emulated()) return bytes;
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\n' && (i == 0 || bytes[i - 1] != '\r')) out += '\r';
    out += bytes[i];
  }
  return out;
}

template <class Pred>
bool wait_until(Pred pred, double seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return pred();
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto p = text.find(part); p != std::string::npos; p = text.find(part, p + part.size())) ++n;
  return n;
}

class UpdateRestart : public ::testing::Test {
 protected:
  void SetUp() override {
    files::make_dirs(app.path() / "core");
    files::make_dirs(app.path() / "tray");
    files::write_file_atomic(app.path() / "version.json", R"({"version": "2.2.2"})");
    files::write_file_atomic(app.path() / "core/pipeline.cpp", "// old pipeline\n");
    files::write_file_atomic(app.path() / "tray/tarvelo.html", "<p>old page</p>\n");

    release = {
        {"core/pipeline.cpp", "// new pipeline\nint step() { return 2; }\n"},
        {"core/pipeline.h", "#pragma once\nint step();\n"},
        {"tray/tarvelo.html", "<!doctype html>\n<title>Tarvelo 新版</title>\n"},
    };
    fs::path dir = work.path() / "release";
    for (const auto& [path, bytes] : release) {
      files::make_dirs((dir / path).parent_path());
      files::write_file_atomic(dir / path, bytes);
    }
    fs::path record = work.path() / "version.json";
    std::string cmd = std::string(TARVELO_RELEASE_TOOL) + " sign --key " + testkey_private() +
                      " --version 2.4.0 --dir " + dir.string() + " --out " + record.string() + " > " +
                      (work.path() / "sign.out").string() + " 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << files::read_file(work.path() / "sign.out");
    // The real contents endpoint refuses requests without a User-Agent.
    server.set_gate([](const test::RecordedRequest& r) -> std::optional<Reply> {
      if (r.header("User-Agent").value_or("").empty()) return Reply::json(R"({"message": "forbidden"})", 403);
      return std::nullopt;
    });
    server.on("GET", PREFIX + "/version.json", contents_reply(files::read_file(record)));
    for (const auto& [path, bytes] : release) server.on("GET", PREFIX + "/" + path, contents_reply(bytes));
  }

  void TearDown() override {
    // The restarted instance is not our child: end it by its id.
    for (pid_t pid : instances_in(app.str())) end_process(pid);
  }

  ProgramOptions options() {
    ProgramOptions o;
    o.app_dir = app.str();
    o.exe = testkey_exe();
    o.env["GH_API"] = server.base_url() + PREFIX;
    o.env["GH_TOKEN"] = TOKEN;
    o.unset_env = {"TARVELO_LAUNCHER"};
    return o;
  }

  TempDir app{"tarvelo-update-app-"};
  TempDir work{"tarvelo-update-work-"};
  FakeServer server;
  Files release;
};

TEST_F(UpdateRestart, ASignedReleaseIsAppliedAndTheProgramRestarts) {
  Program first(options());
  auto status = first.wait_exit(90);
  ASSERT_TRUE(status.has_value()) << "the program did not restart:\n" << first.output();
  EXPECT_EQ(*status, 0) << first.output();

  for (const auto& [path, bytes] : release)
    EXPECT_EQ(files::read_file(app.path() / path), as_written(bytes)) << path;
  EXPECT_EQ(json_text::parse(files::read_file(app.path() / "version.json"))["version"], "2.4.0");
  EXPECT_NE(first.output().find("[Updater] v2.2.2 → v2.4.0，更新 3 个文件"), std::string::npos) << first.output();
  EXPECT_NE(first.output().find("[Tarvelo] 已更新，重启中..."), std::string::npos) << first.output();

  // The new instance starts, serves the bridge again and checks once more,
  // finding nothing new.
  EXPECT_TRUE(wait_until([&] { return server.count(PREFIX + "/version.json") >= 2; }, 90))
      << "no new instance asked for the version:\n" << first.output();
  EXPECT_TRUE(wait_until([&] { return test::port_open(first.port()); }, 90)) << first.output();
  EXPECT_FALSE(instances_in(app.str()).empty());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(server.count(PREFIX + "/core/pipeline.cpp"), 1u);
  EXPECT_EQ(occurrences(first.output(), "[Updater] v"), 1u) << first.output();
}

// Started by a launcher, the program restarts through it, so that replaced
// sources are rebuilt before the new instance runs.
TEST_F(UpdateRestart, TheRestartGoesThroughTheLauncher) {
  fs::path marker = work.path() / "launched";
  fs::path launcher = work.path() / "launcher";
  files::write_file_atomic(launcher, "#!/bin/sh\necho \"$@\" >> '" + marker.string() + "'\nexec '" +
                                         std::string(TARVELO_TESTKEY_EXE) + "' \"$@\"\n");
  fs::permissions(launcher, fs::perms::owner_all);
  ProgramOptions o = options();
  o.unset_env.clear();
  o.env["TARVELO_LAUNCHER"] = launcher.string();
  Program first(o);
  auto status = first.wait_exit(90);
  ASSERT_TRUE(status.has_value()) << first.output();
  EXPECT_EQ(*status, 0) << first.output();
  ASSERT_TRUE(wait_until([&] { return files::exists(marker); }, 90)) << first.output();
  EXPECT_EQ(files::read_file(marker), "--no-tray --no-browser\n");
  EXPECT_TRUE(wait_until([&] { return server.count(PREFIX + "/version.json") >= 2; }, 90)) << first.output();
  EXPECT_EQ(json_text::parse(files::read_file(app.path() / "version.json"))["version"], "2.4.0");
}

TEST_F(UpdateRestart, ATamperedReleaseLeavesEveryFileUntouched) {
  server.on("GET", PREFIX + "/tray/tarvelo.html", contents_reply("<script>steal()</script>\n"));
  const Files before = snapshot(app.path());
  Program prog(options());
  ASSERT_TRUE(prog.wait_ready(60)) << prog.output();
  EXPECT_TRUE(wait_until([&] { return prog.output().find("[Updater] ") != std::string::npos; }, 60))
      << prog.output();
  // The signature held; the one tampered file was caught and nothing written.
  EXPECT_NE(prog.output().find("tray/tarvelo.html 与签名不符"), std::string::npos) << prog.output();
  EXPECT_EQ(server.count(PREFIX + "/tray/tarvelo.html"), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(700));  // past a restart's 0.5 s, were there one
  EXPECT_TRUE(prog.running()) << prog.output();
  EXPECT_EQ(snapshot(app.path()), before);
  EXPECT_EQ(prog.output().find("重启中"), std::string::npos) << prog.output();
  EXPECT_EQ(prog.output().find(TOKEN), std::string::npos) << "the token is never logged";
  EXPECT_EQ(instances_in(app.str()), std::set<pid_t>{prog.pid()});
}

}  // namespace
}  // namespace tarvelo
