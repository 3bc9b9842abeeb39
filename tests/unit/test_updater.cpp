// The self-updater against a fake contents server on loopback.
#include "core/updater.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "core/release_manifest.h"
#include "lib/b64.h"
#include "lib/clock.h"
#include "lib/files.h"
#include "lib/http_client.h"
#include "lib/json_text.h"
#include "platform/fake/fake_platform.h"
#include "platform/platform.h"
#include "tests/support/fake_server.h"
#include "tests/support/host.h"
#include "tests/support/program.h"
#include "tray/tray_app.h"

namespace tarvelo::updater {
namespace {

namespace fs = std::filesystem;
namespace rm = release_manifest;
using test::FakeServer;
using test::Reply;
using test::TempDir;

const std::string PREFIX = "/repos/maker/tarvelo/contents/tarvelo-build";
const std::string TOKEN = "ghp_0123456789abcdefghijklmnopqrstuvwxyzAB";

const rm::KeyPair& maker_key() {
  static const rm::KeyPair k = rm::generate_key();
  return k;
}
const rm::KeyPair& other_key() {
  static const rm::KeyPair k = rm::generate_key();
  return k;
}

// Standard base64 broken into lines of 60, as the contents endpoint sends it.
std::string b64_lines(const std::string& bytes) {
  std::string flat = b64::encode(bytes), out;
  for (std::size_t i = 0; i < flat.size(); i += 60) out += flat.substr(i, 60) + "\n";
  return out;
}

Reply contents_reply(const std::string& bytes, const std::string& name = "file") {
  json j = json::object();
  j["name"] = name;
  j["type"] = "file";
  j["encoding"] = "base64";
  j["content"] = b64_lines(bytes);
  return Reply::json(json_text::dumps(j));
}

using Files = std::map<std::string, std::string>;

// Every file under `dir`, relative path -> bytes.
Files snapshot(const fs::path& dir) {
  Files out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).generic_string()] = files::read_file(e.path());
  return out;
}

class Updater : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_env("TARVELO_APP_DIR", app.str());
    platform::set_env("GH_API", (server.base_url() + PREFIX));
    platform::set_env("GH_TOKEN", TOKEN);
    // As the real contents endpoint does, the fake refuses requests that do
    // not say who is asking.
    server.set_gate([](const test::RecordedRequest& r) -> std::optional<Reply> {
      if (r.header("User-Agent").value_or("").empty())
        return Reply::json(R"({"message": "Request forbidden by administrative rules. )"
                           R"(Please make sure your request has a User-Agent header."})", 403);
      return std::nullopt;
    });
  }
  void TearDown() override {
    platform::set_env("TARVELO_APP_DIR", std::nullopt);
    platform::set_env("GH_API", std::nullopt);
    platform::set_env("GH_TOKEN", std::nullopt);
  }

  // Serves `files` and a version.json for them signed with `pem`.
  rm::Manifest publish(const std::string& version, const Files& files,
                       const std::string& pem = maker_key().private_pem) {
    rm::Manifest m;
    m.version = version;
    m.sequence = ++sequence;
    for (const auto& [path, bytes] : files) {
      m.files[path] = rm::sha256_hex(bytes);
      server.on("GET", PREFIX + "/" + path, contents_reply(bytes, path));
    }
    rm::sign(m, pem);
    serve_record(rm::to_json(m));
    return m;
  }
  void serve_record(const json& record) {
    server.on("GET", PREFIX + "/version.json", contents_reply(json_text::dumps(record), "version.json"));
  }
  void put_local(const std::string& path, const std::string& bytes) {
    files::make_dirs((app.path() / path).parent_path());
    files::write_file_atomic(app.path() / path, bytes);
  }
  std::string local(const std::string& path) { return files::read_file(app.path() / path); }
  // version.json as the check records `version` of the release last published.
  std::string installed(const std::string& version) const {
    return R"({"version": ")" + version + R"(", "sequence": )" + std::to_string(sequence) + "}";
  }
  // What a published file becomes on this system: the updater writes text
  // with the system's line breaks.
  static std::string written(const std::string& bytes) {
    return _text_mode(bytes, platform::text_line_break() == "\r\n");
  }

  // Runs check() with standard output captured.
  bool run_check(std::string& out) {
    ::testing::internal::CaptureStdout();
    bool r = false;
    try {
      r = check();
    } catch (...) {
      out = ::testing::internal::GetCapturedStdout();
      throw;
    }
    out = ::testing::internal::GetCapturedStdout();
    return r;
  }

  std::uint64_t sequence = 100;  // of the release last published
  TempDir app{"tarvelo-updater-app-"};
  TempDir elsewhere{"tarvelo-updater-etc-"};
  FakeServer server;
  TrustedKeyOverride trust{maker_key().public_hex};
  DeployFileOverride no_deploy_file{(elsewhere.path() / "deploy.env").string()};
};

const Files RELEASE = {
    {"core/pipeline.h", "#pragma once\nint answer();\n"},
    {"core/pipeline.cpp", "#include \"core/pipeline.h\"\nint answer() { return 42; }\n"},
    {"tray/tarvelo.html", "<!doctype html>\n<title>求职助理</title>\n"},
};

TEST(UpdaterTracked, EachSourceUnitStandsForItsHeaderAndSourceInListOrder) {
  ASSERT_EQ(TRACKED_FILES.size(), 15u);
  EXPECT_EQ(TRACKED_FILES.front(), "version.json");
  EXPECT_EQ(TRACKED_FILES.back(), "start.bat");
  ASSERT_EQ(TRACKED_PATHS.size(), 26u);
  EXPECT_EQ(TRACKED_PATHS[0], "version.json");
  EXPECT_EQ(TRACKED_PATHS[1], "core/pipeline.h");
  EXPECT_EQ(TRACKED_PATHS[2], "core/pipeline.cpp");
  EXPECT_EQ(TRACKED_PATHS[3], "core/prompts_v2.h");
  EXPECT_EQ(TRACKED_PATHS[22], "tray/tray_app.cpp");
  EXPECT_EQ(TRACKED_PATHS[23], "tray/tarvelo.html");
  EXPECT_EQ(TRACKED_PATHS[24], "requirements.txt");
  EXPECT_EQ(TRACKED_PATHS[25], "start.bat");
}

TEST_F(Updater, NewVersionWritesTheFilesRecordsTheVersionAndPrintsTheLine) {
  put_local("version.json", R"({"version": "2.2.2"})");
  publish("2.3.0", RELEASE);
  std::string out;
  EXPECT_TRUE(run_check(out));
  EXPECT_EQ(out, "[Updater] v2.2.2 → v2.3.0，更新 3 个文件\n");
  for (const auto& [path, bytes] : RELEASE) EXPECT_EQ(local(path), written(bytes)) << path;
  EXPECT_EQ(local("version.json"), installed("2.3.0"));

  // Every request carried the bearer token, the program's name and version,
  // the API's media type, and nothing else of ours.
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 4u);  // version.json and the three listed files
  EXPECT_EQ(reqs[0].path, PREFIX + "/version.json");
  EXPECT_EQ(reqs[1].path, PREFIX + "/core/pipeline.h");
  EXPECT_EQ(reqs[2].path, PREFIX + "/core/pipeline.cpp");
  EXPECT_EQ(reqs[3].path, PREFIX + "/tray/tarvelo.html");
  for (const auto& r : reqs) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.header("Authorization").value_or(""), "Bearer " + TOKEN);
    EXPECT_EQ(r.header("User-Agent").value_or(""), std::string("Tarvelo/") + tray_app::VERSION);
    EXPECT_EQ(r.header("Accept").value_or(""), "application/vnd.github+json");
    std::vector<std::string> names;
    for (const auto& h : r.headers) names.push_back(h.first);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Accept", "Authorization", "Host", "User-Agent"}));
    EXPECT_FALSE(r.has_body);
  }

  // The restarted program finds the published version and does nothing.
  server.clear_requests();
  EXPECT_FALSE(run_check(out));
  EXPECT_EQ(out, "");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(Updater, WithoutLocalVersionTheLineShowsAnEmptyLocalVersion) {
  publish("1.0", {{"tray/tarvelo.html", "<p>x</p>"}});
  std::string out;
  EXPECT_TRUE(run_check(out));
  EXPECT_EQ(out, "[Updater] v → v1.0，更新 1 个文件\n");
  EXPECT_EQ(local("version.json"), installed("1.0"));
}

TEST_F(Updater, UnreadableLocalVersionCountsAsNone) {
  for (const std::string bad : {"not json", "[\"2.3.0\"]", "{\"other\": 1}", "{\"version\": 3}"}) {
    put_local("version.json", bad);
    EXPECT_EQ(_local_version(), "") << bad;
  }
  put_local("version.json", R"({"version": "2.3.0", "x": 1})");
  EXPECT_EQ(_local_version(), "2.3.0");
}

TEST_F(Updater, EqualVersionsMakeOneRequestOnly) {
  put_local("version.json", R"({"version": "2.3.0"})");
  publish("2.3.0", RELEASE);
  std::string out;
  EXPECT_FALSE(run_check(out));
  EXPECT_EQ(out, "");
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_FALSE(fs::exists(app.path() / "core"));
}

TEST_F(Updater, AnOlderPublishedVersionReplacesTheFilesToo) {
  put_local("version.json", R"({"version": "9.0"})");
  publish("1.0", RELEASE);
  std::string out;
  EXPECT_TRUE(run_check(out));
  EXPECT_EQ(local("version.json"), installed("1.0"));
}

// The repository cannot be reached, refuses, lacks version.json, or answers
// something that does not decode: nothing is touched, printed or restarted.
TEST_F(Updater, NoPublishedVersionTouchesNothingAndPrintsNothing) {
  put_local("version.json", R"({"version": "2.2.2"})");
  const Files before = snapshot(app.path());
  http::ScopedTimeoutScale fast(0.02);  // the 15 s limit becomes 0.3 s

  struct Case {
    const char* name;
    std::optional<Reply> reply;  // none: nothing listens at the address
  };
  Reply slow = contents_reply(R"({"version": "9.9"})");
  slow.delay_seconds = 3;
  json no_content = json::object();
  no_content["name"] = "version.json";
  json empty_content = no_content;
  empty_content["content"] = "";
  json bad_padding = no_content;
  bad_padding["content"] = "eyJ2ZXJzaW9uIjogIjkuOSJ9YQ";  // a last group without its "=="
  json not_utf8 = no_content;
  not_utf8["content"] = b64::encode("{\"version\": \"\xff\"}");
  const std::vector<Case> cases = {
      {"unreachable", std::nullopt},
      {"slow answer", slow},
      {"404", Reply::json(R"({"message": "Not Found"})", 404)},
      {"token refused", Reply::json(R"({"message": "Bad credentials"})", 401)},
      {"body not JSON", Reply::text("<html>rate limited</html>")},
      {"no content", Reply::json(json_text::dumps(no_content))},
      {"empty content", Reply::json(json_text::dumps(empty_content))},
      {"wrong padding", Reply::json(json_text::dumps(bad_padding))},
      {"content not UTF-8", Reply::json(json_text::dumps(not_utf8))},
      {"content not JSON", contents_reply("version 9.9")},
      {"content a list", contents_reply(R"(["9.9"])")},
      {"no version member", contents_reply(R"({"files": {}})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.reply) {
      server.on("GET", PREFIX + "/version.json", *c.reply);
    } else {
      platform::set_env("GH_API", ("http://127.0.0.1:" + std::to_string(test::refused_port()) + PREFIX));
    }
    std::string out;
    EXPECT_FALSE(run_check(out));
    EXPECT_EQ(out, "");
    EXPECT_EQ(snapshot(app.path()), before);
    platform::set_env("GH_API", (server.base_url() + PREFIX));
  }
}

// NaN, Infinity and -Infinity are not JSON, wherever they stand in an answer
// of the repository: such an answer counts as no answer.
TEST_F(Updater, NumberWordsInAnAnswerAreNotJson) {
  auto with_member = [](std::string object_text, const std::string& member) {
    object_text.insert(object_text.rfind('}'), ", " + member);
    return object_text;
  };
  put_local("version.json", R"({"version": "2.2.2"})");
  const rm::Manifest m = publish("2.3.0", RELEASE);
  const Files before = snapshot(app.path());
  const std::string record = json_text::dumps(rm::to_json(m));
  json answer = json::object();
  answer["content"] = b64_lines(record);
  for (const auto& [what, reply] : std::vector<std::pair<std::string, Reply>>{
           {"the answer", Reply::json(with_member(json_text::dumps(answer), "\"size\": NaN"))},
           {"the record", contents_reply(with_member(record, "\"note\": [Infinity, -Infinity]"))}}) {
    SCOPED_TRACE(what);
    server.clear_requests();
    server.on("GET", PREFIX + "/version.json", reply);
    EXPECT_EQ(_remote_version(), "");
    std::string out;
    EXPECT_FALSE(run_check(out));
    EXPECT_EQ(out, "");
    EXPECT_EQ(snapshot(app.path()), before);
    for (const auto& r : server.requests()) EXPECT_EQ(r.path, PREFIX + "/version.json");
  }

  // A file whose answer holds one does not arrive; the others are written and
  // the version is left for the next start.
  serve_record(rm::to_json(m));
  json file = json::object();
  file["content"] = b64_lines(RELEASE.at("tray/tarvelo.html"));
  server.on("GET", PREFIX + "/tray/tarvelo.html", Reply::json(with_member(json_text::dumps(file), "\"size\": NaN")));
  std::string out;
  EXPECT_TRUE(run_check(out));
  EXPECT_EQ(local("core/pipeline.cpp"), written(RELEASE.at("core/pipeline.cpp")));
  EXPECT_FALSE(fs::exists(app.path() / "tray/tarvelo.html"));
  EXPECT_EQ(local("version.json"), R"({"version": "2.2.2"})");
}

TEST_F(Updater, ContentBrokenIntoLinesAndStrayCharactersDecodes) {
  json answer = json::object();
  std::string flat = b64::encode(R"({"version": "3.1"})");
  std::string messy;
  for (std::size_t i = 0; i < flat.size(); ++i) {
    messy += flat[i];
    if (i % 5 == 4) messy += (i % 2) ? "\r\n" : " *";
  }
  answer["content"] = messy;
  server.on("GET", PREFIX + "/version.json", Reply::json(json_text::dumps(answer)));
  EXPECT_EQ(_remote_version(), "3.1");
}

TEST_F(Updater, AnAnswerThatIsAListFailsTheWholeCheck) {
  put_local("version.json", R"({"version": "2.2.2"})");
  server.on("GET", PREFIX + "/version.json", Reply::json(R"([{"name": "a"}])"));
  std::string out;
  EXPECT_THROW(run_check(out), std::runtime_error);
  EXPECT_EQ(local("version.json"), R"({"version": "2.2.2"})");
}

TEST_F(Updater, ADirectoryPathFailsTheCheckAndKeepsTheVersion) {
  put_local("version.json", R"({"version": "2.2.2"})");
  put_local("core/pipeline.h", "old header\n");
  publish("2.3.0", RELEASE);
  // core/pipeline.cpp is a directory in the repository: its listing is a list.
  server.on("GET", PREFIX + "/core/pipeline.cpp",
            Reply::json(R"([{"name": "a.cpp", "type": "file"}, {"name": "b", "type": "dir"}])"));
  std::string out;
  try {
    run_check(out);
    ADD_FAILURE() << "check() returned";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("core/pipeline.cpp"), std::string::npos) << e.what();
  }
  EXPECT_EQ(local("version.json"), R"({"version": "2.2.2"})");
  EXPECT_EQ(local("core/pipeline.h"), "old header\n");
  EXPECT_FALSE(fs::exists(app.path() / "tray/tarvelo.html"));
}

TEST_F(Updater, LineEndingsAreKeptAsPublished) {
  const Files release = {
      {"core/pipeline.cpp", "int a;\r\nint b;\r\n"},    // CR LF stays CR LF
      {"core/pipeline.h", "int a;\nint b;\n"},          // LF: the system's line break
      {"requirements.txt", "mixed\r\nlines\nend"},
  };
  publish("2.3.0", release);
  std::string out;
  EXPECT_TRUE(run_check(out));
  for (const auto& [path, bytes] : release) EXPECT_EQ(local(path), written(bytes)) << path;
}

TEST(UpdaterTextMode, LoneLineFeedsBecomeCrLfWhereThePlatformWantsIt) {
  struct Case {
    std::string in, crlf;
  } cases[] = {
      {"a\nb\n", "a\r\nb\r\n"},
      {"a\r\nb\r\n", "a\r\nb\r\n"},
      {"\n\n", "\r\n\r\n"},
      {"x\r\ny\nz", "x\r\ny\r\nz"},
      {"no break", "no break"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_text_mode(c.in, true), c.crlf) << c.in;
    EXPECT_EQ(_text_mode(c.in, false), c.in) << c.in;
  }
}

TEST_F(Updater, AFileThatIsNotUtf8IsNotWrittenAndTheVersionIsNotRecorded) {
  put_local("version.json", R"({"version": "2.2.2"})");
  put_local("core/pipeline.cpp", "old\n");
  Files release = RELEASE;
  release["core/pipeline.cpp"] = "int x; // \xC0\xAF latin-1 \xE9\n";
  publish("2.3.0", release);
  std::string out;
  EXPECT_TRUE(run_check(out));
  EXPECT_NE(out.find("[Updater] v2.2.2 → v2.3.0，更新 2 个文件\n"), std::string::npos) << out;
  EXPECT_EQ(local("core/pipeline.cpp"), "old\n");
  EXPECT_EQ(local("core/pipeline.h"), written(RELEASE.at("core/pipeline.h")));
  EXPECT_EQ(local("version.json"), R"({"version": "2.2.2"})");
}

// A listed file that the repository lacks does not stop the others, but the
// version is recorded only once the whole release is in place, so the next
// start finishes the update instead of running a mix of two versions.
TEST_F(Updater, APartialUpdateIsRetriedAtTheNextStart) {
  put_local("version.json", R"({"version": "2.2.2"})");
  publish("2.3.0", RELEASE);
  server.on("GET", PREFIX + "/core/pipeline.h", Reply::json(R"({"message": "Not Found"})", 404));
  std::string out;
  EXPECT_TRUE(run_check(out));
  EXPECT_NE(out.find("[Updater] v2.2.2 → v2.3.0，更新 2 个文件\n"), std::string::npos) << out;
  EXPECT_EQ(local("version.json"), R"({"version": "2.2.2"})");
  EXPECT_FALSE(fs::exists(app.path() / "core/pipeline.h"));

  // Still missing: the files in place are left alone, and with nothing
  // written there is no restart (no restart loop while the release stays
  // incomplete).
  const Files between = snapshot(app.path());
  EXPECT_FALSE(run_check(out));
  EXPECT_NE(out.find("[Updater] v2.2.2 → v2.3.0，更新 0 个文件\n"), std::string::npos) << out;
  EXPECT_EQ(snapshot(app.path()), between);

  publish("2.3.0", RELEASE);  // the missing file is there now
  EXPECT_TRUE(run_check(out));
  EXPECT_EQ(out, "[Updater] v2.2.2 → v2.3.0，更新 1 个文件\n");
  for (const auto& [path, bytes] : RELEASE) EXPECT_EQ(local(path), written(bytes)) << path;
  EXPECT_EQ(local("core/pipeline.h"), written(RELEASE.at("core/pipeline.h")));
  EXPECT_EQ(local("version.json"), installed("2.3.0"));
}

TEST_F(Updater, EveryDownloadFailingKeepsTheVersionAndAsksForNoRestart) {
  put_local("version.json", R"({"version": "2.2.2"})");
  publish("2.3.0", RELEASE);
  for (const auto& [path, bytes] : RELEASE) server.on("GET", PREFIX + "/" + path, Reply::json("{}", 404));
  std::string out;
  EXPECT_FALSE(run_check(out));
  EXPECT_NE(out.find("[Updater] v2.2.2 → v2.3.0，更新 0 个文件\n"), std::string::npos) << out;
  EXPECT_EQ(local("version.json"), R"({"version": "2.2.2"})");
}

TEST_F(Updater, TrackedPathsThatTheReleaseDoesNotListAreNotFetched) {
  publish("2.3.0", {{"tray/tarvelo.html", "<p>only the page</p>\n"}});
  // The server also holds a file that the release does not list.
  server.on("GET", PREFIX + "/core/updater.cpp", contents_reply("evil();\n"));
  std::string out;
  EXPECT_TRUE(run_check(out));
  EXPECT_EQ(out, "[Updater] v → v2.3.0，更新 1 个文件\n");
  EXPECT_EQ(server.count(PREFIX + "/core/updater.cpp"), 0u);
  EXPECT_FALSE(fs::exists(app.path() / "core/updater.cpp"));
  EXPECT_EQ(local("version.json"), installed("2.3.0"));
}

TEST_F(Updater, ARecordThatNamesUntrackedPathsWritesOnlyTrackedOnes) {
  // Signed, but listing paths outside the tracked list: they are never fetched
  // nor written, whatever they name.
  Files release = {{"tray/tarvelo.html", "<p>page</p>\n"},
                   {"../outside.txt", "x\n"},
                   {"core/evil.cpp", "y\n"}};
  publish("2.3.0", release);
  std::string out;
  EXPECT_TRUE(run_check(out));
  EXPECT_EQ(server.count(PREFIX + "/../outside.txt"), 0u);
  EXPECT_EQ(server.count(PREFIX + "/core/evil.cpp"), 0u);
  EXPECT_FALSE(fs::exists(app.path().parent_path() / "outside.txt"));
  EXPECT_EQ(snapshot(app.path()), (Files{{"tray/tarvelo.html", written("<p>page</p>\n")},
                                         {"version.json", installed("2.3.0")}}));
}

// Whatever is wrong with the signature, the record or a file: no file is
// written, the version is not recorded, and one "[Updater]" line says why.
TEST_F(Updater, ReleasesThatTheMakerDidNotSignWriteNothing) {
  put_local("version.json", R"({"version": "2.2.2"})");
  put_local("core/pipeline.cpp", "old\n");
  const Files before = snapshot(app.path());

  struct Case {
    const char* name;
    std::function<void()> serve;
    std::size_t requests;  // how many the check makes before it refuses
  };
  auto signed_record = [&](const std::string& pem) {
    rm::Manifest m;
    m.version = "2.3.0";
    m.sequence = ++sequence;
    for (const auto& [path, bytes] : RELEASE) m.files[path] = rm::sha256_hex(bytes);
    rm::sign(m, pem);
    return rm::to_json(m);
  };
  const std::vector<Case> cases = {
      {"a tampered file",
       [&] {
         publish("2.3.0", RELEASE);
         server.on("GET", PREFIX + "/core/pipeline.cpp", contents_reply("int answer() { return 41; }\n"));
       },
       3},  // version.json, pipeline.h, then the tampered pipeline.cpp
      {"a tampered version",
       [&] {
         json r = signed_record(maker_key().private_pem);
         r["version"] = "2.3.1";
         serve_record(r);
       },
       1},
      {"a tampered digest",
       [&] {
         json r = signed_record(maker_key().private_pem);
         r["files"]["core/pipeline.cpp"] = rm::sha256_hex("something else");
         serve_record(r);
       },
       1},
      {"an added file",
       [&] {
         json r = signed_record(maker_key().private_pem);
         r["files"]["core/updater.cpp"] = rm::sha256_hex("evil();\n");
         serve_record(r);
       },
       1},
      {"signed by another key", [&] { publish("2.3.0", RELEASE, other_key().private_pem); }, 1},
      {"unsigned",
       [&] {
         json r = signed_record(maker_key().private_pem);
         r.erase("signature");
         serve_record(r);
       },
       1},
      {"no digests",
       [&] {
         json r = json::object();
         r["version"] = "2.3.0";
         serve_record(r);
       },
       1},
      {"a signature that is not base64",
       [&] {
         json r = signed_record(maker_key().private_pem);
         r["signature"] = "not a signature!";
         serve_record(r);
       },
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [path, bytes] : RELEASE) server.on("GET", PREFIX + "/" + path, contents_reply(bytes));
    c.serve();
    server.clear_requests();
    std::string out;
    EXPECT_FALSE(run_check(out));
    EXPECT_EQ(snapshot(app.path()), before);
    EXPECT_EQ(server.requests().size(), c.requests);
    EXPECT_EQ(out.rfind("[Updater] ", 0), 0u) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  }
}

// A validly signed release is installed only when its sequence is greater
// than the installed one's: an old signed release played back by the
// repository (or by anyone between it and us) changes nothing.
TEST_F(Updater, AnOldSignedReleaseCannotBeInstalledAgain) {
  put_local("version.json", R"({"version": "2.2.2"})");
  const Files OLD = {{"core/pipeline.cpp", "int answer() { return 1; }  // old, with a known fault\n"}};
  std::string out;
  sequence = 49;  // published as 50
  publish("2.4.0", RELEASE);
  ASSERT_TRUE(run_check(out)) << out;
  ASSERT_EQ(local("version.json"), installed("2.4.0"));
  const Files after_new = snapshot(app.path());

  struct Case {
    const char* what;
    std::string version;
    std::uint64_t sequence;
  };
  for (const Case& c : {Case{"the older release", "2.3.0", 40}, Case{"the same sequence again", "2.4.1", 50},
                        Case{"an older sequence with a newer version text", "9.9.9", 49}}) {
    SCOPED_TRACE(c.what);
    sequence = c.sequence - 1;
    publish(c.version, OLD);
    server.clear_requests();
    EXPECT_FALSE(run_check(out));
    EXPECT_EQ(snapshot(app.path()), after_new);
    EXPECT_EQ(server.requests().size(), 1u) << "nothing of a refused release is fetched";
    EXPECT_EQ(out, "[Updater] 发布的版本 v" + c.version + " 的发布序号 " + std::to_string(c.sequence) +
                       " 不大于已安装的 50，不能回到旧的发布，已拒绝更新\n");
  }

  // The maker can still go back to old files: published anew, they carry a
  // newer sequence.
  sequence = 59;
  publish("2.3.0", OLD);
  EXPECT_TRUE(run_check(out));
  EXPECT_EQ(local("core/pipeline.cpp"), written(OLD.at("core/pipeline.cpp")));
  EXPECT_EQ(local("version.json"), R"({"version": "2.3.0", "sequence": 60})");
}

// A record of the first format (signed without a sequence) is refused, even
// with a good signature over its own text: it names no order.
TEST_F(Updater, ARecordWithoutSequenceIsRefused) {
  put_local("version.json", R"({"version": "2.2.2"})");
  rm::Manifest m = publish("2.3.0", RELEASE);
  json record = rm::to_json(m);
  record.erase("sequence");
  serve_record(record);
  const Files before = snapshot(app.path());
  std::string out;
  EXPECT_FALSE(run_check(out));
  EXPECT_EQ(snapshot(app.path()), before);
  EXPECT_EQ(out.rfind("[Updater] 发布的版本 v2.3.0 没有有效签名", 0), 0u) << out;
}

// A folder inside APP_DIR that is a symbolic link is never written through;
// each refused file says so in one line and the release is not recorded.
TEST_F(Updater, AFolderThatIsALinkIsNotWrittenThrough) {
  put_local("version.json", R"({"version": "2.2.2"})");
  const fs::path outside = elsewhere.path() / "outside";
  fs::create_directories(outside);
  if (!test::make_link(outside, app.path() / "core", true))
    GTEST_SKIP() << "this system makes no links for the tests";
  publish("2.3.0", RELEASE);
  std::string out;
  EXPECT_TRUE(run_check(out)) << "the page was written";
  EXPECT_TRUE(fs::is_empty(outside)) << "nothing went through the link";
  EXPECT_EQ(local("tray/tarvelo.html"), written(RELEASE.at("tray/tarvelo.html")));
  EXPECT_EQ(local("version.json"), R"({"version": "2.2.2"})") << "an incomplete release is not recorded";
  EXPECT_EQ(out,
            "[Updater] 拒绝写入 core/pipeline.h：程序目录中的 core 是符号链接或不是文件夹\n"
            "[Updater] 拒绝写入 core/pipeline.cpp：程序目录中的 core 是符号链接或不是文件夹\n"
            "[Updater] v2.2.2 → v2.3.0，更新 1 个文件\n"
            "[Updater] 2 个文件未能更新，版本未记录，下次启动将重试\n");

  // A link deeper down, and one to a file, are refused too.
  fs::remove(app.path() / "core");
  fs::create_directories(app.path() / "tray");
  fs::remove_all(app.path() / "tray");
  ASSERT_TRUE(test::make_link(outside, app.path() / "tray", true));
  files::make_dirs(app.path() / "core");
  ASSERT_TRUE(test::make_link(outside / "x.h", app.path() / "core" / "pipeline.h", false));
  publish("2.3.1", RELEASE);
  EXPECT_TRUE(run_check(out));
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_FALSE(fs::is_symlink(app.path() / "core" / "pipeline.h")) << "a link in the file's place is replaced, not followed";
  EXPECT_EQ(local("core/pipeline.h"), written(RELEASE.at("core/pipeline.h")));
  EXPECT_NE(out.find("[Updater] 拒绝写入 tray/tarvelo.html：程序目录中的 tray 是符号链接或不是文件夹\n"), std::string::npos) << out;
}

// Texts from the repository reach log lines escaped: a version cannot forge
// a line or send terminal controls.
TEST_F(Updater, ControlCharactersOfAPublishedVersionAreEscapedInTheLog) {
  put_local("version.json", R"({"version": "2.2.2"})");
  publish("2.3\x1b[2J\xc2\x9b\x07", RELEASE);
  std::string out;
  EXPECT_TRUE(run_check(out));
  EXPECT_EQ(out, "[Updater] v2.2.2 → v2.3\\x1b[2J\\u009b\\x07，更新 3 个文件\n");
}

TEST_F(Updater, WithoutATrustedKeyUpdatesAreOffAndSaySoOnce) {
  TrustedKeyOverride none("");
  publish("2.3.0", RELEASE);
  std::string first, second;
  EXPECT_FALSE(run_check(first));
  EXPECT_FALSE(run_check(second));
  EXPECT_EQ(first.rfind("[Updater] ", 0), 0u) << first;
  EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), 1);
  EXPECT_EQ(second, "");
  EXPECT_EQ(server.requests().size(), 0u);
  EXPECT_TRUE(snapshot(app.path()).empty());
}

// ------------------------------------------------------------ deployment settings

TEST_F(Updater, MissingDeploymentSettingsMeanNoRequestAtAll) {
  publish("2.3.0", RELEASE);
  for (const char* name : {"GH_API", "GH_TOKEN"}) {
    SCOPED_TRACE(name);
    SetUp();
    platform::set_env(name, std::nullopt);
    std::string out;
    EXPECT_FALSE(run_check(out));
    EXPECT_EQ(out, "");
    EXPECT_EQ(server.requests().size(), 0u);
  }
  EXPECT_TRUE(snapshot(app.path()).empty());
}

TEST_F(Updater, DeploymentFileBesideTheProgramIsUsedOnlyWhenPrivate) {
  platform::set_env("GH_API", std::nullopt);
  platform::set_env("GH_TOKEN", std::nullopt);
  publish("2.3.0", RELEASE);
  fs::path file = elsewhere.path() / "deploy.env";
  files::write_file_atomic(file,
                           "# update repository\n"
                           "GH_API=" + server.base_url() + PREFIX + "\n"
                           "export GH_TOKEN=\"" + TOKEN + "\"\r\n",
                           /*secret=*/true);

  test::let_others_read(file, true);
  std::string out;
  EXPECT_FALSE(run_check(out));
  EXPECT_EQ(server.requests().size(), 0u);
  EXPECT_EQ(out.rfind("[Updater] ", 0), 0u) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  EXPECT_EQ(out.find(TOKEN), std::string::npos) << "the token is never logged";

  test::let_others_read(file, false);
  EXPECT_TRUE(run_check(out)) << out;
  EXPECT_EQ(out.find(TOKEN), std::string::npos);
  EXPECT_EQ(server.requests().at(0).header("Authorization").value_or(""), "Bearer " + TOKEN);
  EXPECT_EQ(local("version.json"), installed("2.3.0"));
}

TEST_F(Updater, TheEnvironmentWinsOverTheDeploymentFile) {
  files::write_file_atomic(elsewhere.path() / "deploy.env",
                           "GH_API=http://127.0.0.1:1/nowhere\nGH_TOKEN=file-token\n", true);
  publish("2.3.0", RELEASE);
  std::string out;
  EXPECT_TRUE(run_check(out));
  EXPECT_EQ(server.requests().at(0).header("Authorization").value_or(""), "Bearer " + TOKEN);
}

TEST_F(Updater, PlainHttpToAnotherHostIsRefusedBeforeAnyRequest) {
  platform::set_env("GH_API", "http://updates.example.com/repos/maker/tarvelo/contents/tarvelo-build");
  std::string out;
  EXPECT_FALSE(run_check(out));
  EXPECT_EQ(out.rfind("[Updater] ", 0), 0u) << out;
  EXPECT_EQ(out.find("example.com"), std::string::npos) << out;
}

TEST(UpdaterAddress, HttpsEverywhereHttpOnlyOnLoopback) {
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://api.github.com/repos/o/r/contents/tarvelo-build", true},
      {"HTTPS://api.github.com/x", true},
      {"http://127.0.0.1:8080/x", true},
      {"http://127.1.2.3/x", true},
      {"http://localhost:9/x", true},
      {"http://LOCALHOST/x", true},
      {"http://[::1]:8080/x", true},
      {"http://api.github.com/x", false},
      {"http://127.0.0.1.evil.com/x", false},
      {"http://localhost.evil.com/x", false},
      {"http://128.0.0.1/x", false},
      {"http://user@evil.com/x", false},
      {"http://127.0.0.1@evil.com/x", false},
      {"http://[::2]/x", false},
      {"ftp://127.0.0.1/x", false},
      {"file:///etc/passwd", false},
      {"api.github.com/x", false},
      {"https://", false},
  };
  for (const auto& c : cases) EXPECT_EQ(_address_allowed(c.url), c.allowed) << c.url;
}

// ------------------------------------------------------------ the release tool

// The start-up thread around the check: a restart after files were written,
// the failure line when the check fails, silence when nothing is to be done.
class UpdateThread : public Updater {
 protected:
  void SetUp() override {
    Updater::SetUp();
    platform::fake::reset();
    platform::set_env("TARVELO_LAUNCHER", std::nullopt);
  }
  // Runs the thread's body on this thread, on a clock of its own; the exit
  // status when it ended the process.
  std::optional<int> run_thread(std::string& out) {
    clock::ManualClock clk;
    auto installed = clk.install();
    const std::optional<int> status = run_thread_on_installed_clock(out);
    sleeps = clk.sleeps();
    return status;
  }
  // The same on the clock a test installed.
  static std::optional<int> run_thread_on_installed_clock(std::string& out) {
    std::optional<int> status;
    ::testing::internal::CaptureStdout();
    try {
      tray_app::_check_update_bg();
    } catch (const platform::fake::ExitCalled& e) {
      status = e.status;
    }
    out = ::testing::internal::GetCapturedStdout();
    return status;
  }
  std::vector<double> sleeps;
};

TEST_F(UpdateThread, FilesWrittenLogTheRestartAndStartANewInstance) {
  put_local("version.json", R"({"version": "2.2.2"})");
  publish("2.3.0", RELEASE);
  std::string out;
  EXPECT_EQ(run_thread(out), std::optional<int>(0));
  EXPECT_EQ(out, "[Updater] v2.2.2 → v2.3.0，更新 3 个文件\n[Tarvelo] 已更新，重启中...\n");
  EXPECT_EQ(sleeps, std::vector<double>{0.5});
  EXPECT_EQ(platform::fake::restarts().size(), 1u);
}

// A repository that alternates two signed releases: the first update
// restarts, the next one within 10 minutes is written but does not restart,
// and the older of the two is refused from then on. Nothing loops.
TEST_F(UpdateThread, AtMostOneUpdateRestartInTenMinutesAndNoToAndFro) {
  put_local("version.json", R"({"version": "2.2.2"})");
  const Files A = {{"tray/tarvelo.html", "<p>A</p>\n"}}, B = {{"tray/tarvelo.html", "<p>B</p>\n"}};
  clock::ManualClock clk(1'800'000'000.0);
  auto installed_clock = clk.install();
  std::string out;
  publish("A", A);  // sequence 101
  EXPECT_EQ(run_thread_on_installed_clock(out), std::optional<int>(0));
  EXPECT_EQ(out, "[Updater] v2.2.2 → vA，更新 1 个文件\n[Tarvelo] 已更新，重启中...\n");

  clk.advance(30);
  publish("B", B);  // 102
  EXPECT_EQ(run_thread_on_installed_clock(out), std::nullopt) << "no second restart within 10 minutes";
  EXPECT_EQ(out, "[Updater] vA → vB，更新 1 个文件\n"
                 "[Updater] 距上次更新重启不足 10 分钟，本次不重启；新文件在下次启动时生效\n");
  EXPECT_EQ(local("tray/tarvelo.html"), written(B.at("tray/tarvelo.html")));

  // The repository plays A back: refused, however much time has passed.
  sequence = 100;
  publish("A", A);  // 101 again
  clk.advance(3600);
  EXPECT_EQ(run_thread_on_installed_clock(out), std::nullopt);
  EXPECT_EQ(out.rfind("[Updater] 发布的版本 vA 的发布序号 101 不大于已安装的 102", 0), 0u) << out;
  EXPECT_EQ(local("tray/tarvelo.html"), written(B.at("tray/tarvelo.html")));

  // A newer release ten minutes after the last restart restarts again.
  sequence = 102;
  publish("C", A);
  EXPECT_EQ(run_thread_on_installed_clock(out), std::optional<int>(0));
  EXPECT_EQ(platform::fake::restarts().size(), 2u);
}

TEST_F(UpdateThread, AFailingCheckLogsOneLineAndTheProgramGoesOn) {
  put_local("version.json", R"({"version": "2.2.2"})");
  server.on("GET", PREFIX + "/version.json", Reply::json(R"([{"name": "a"}])"));
  std::string out;
  EXPECT_EQ(run_thread(out), std::nullopt);
  EXPECT_EQ(out.rfind("[Tarvelo] 更新检查失败: ", 0), 0u) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  EXPECT_NE(out.find("version.json"), std::string::npos) << out;
  EXPECT_TRUE(platform::fake::restarts().empty());
  EXPECT_TRUE(platform::fake::exit_calls().empty());
}

TEST_F(UpdateThread, NothingToDoEndsTheThreadWithoutAMessage) {
  for (const char* published : {"2.2.2", ""}) {
    SCOPED_TRACE(published);
    put_local("version.json", R"({"version": "2.2.2"})");
    publish(published, RELEASE);
    std::string out;
    EXPECT_EQ(run_thread(out), std::nullopt);
    EXPECT_EQ(out, "");
    EXPECT_TRUE(platform::fake::restarts().empty());
    EXPECT_TRUE(sleeps.empty());
  }
}

#ifdef TARVELO_RELEASE_TOOL
TEST_F(Updater, ADirectorySignedByTheReleaseToolIsAccepted) {
  fs::path rel = elsewhere.path() / "release";
  Files release = RELEASE;
  release["tray/tray_app.cpp"] = "// 中文注释\nint main() {}\n";
  for (const auto& [path, bytes] : release) {
    files::make_dirs((rel / path).parent_path());
    files::write_file_atomic(rel / path, bytes);
  }
  files::write_file_atomic(rel / "notes.txt", "not tracked\n");
  fs::path key = elsewhere.path() / "maker.pem", pub = elsewhere.path() / "maker.hex";
  fs::path record = rel / "version.json";
  const std::string tool = TARVELO_RELEASE_TOOL;
  const std::string out_file = files::path_to_utf8(elsewhere.path() / "tool.out");
  auto u8 = [](const fs::path& p) { return files::path_to_utf8(p); };
  ASSERT_EQ(test::run_command(tool, {"keygen", u8(key), u8(pub)}, out_file), 0);
  EXPECT_TRUE(platform::is_owner_only(key)) << "the private key is readable by its owner only";
  ASSERT_EQ(test::run_command(tool, {"sign", "--key", u8(key), "--version", "2.4.0", "--dir", u8(rel), "--out", u8(record)},
                              out_file),
            0)
      << files::read_file(elsewhere.path() / "tool.out");

  std::string hex = files::read_file(pub);
  hex.erase(hex.find_last_not_of("\n") + 1);
  TrustedKeyOverride trust_tool_key(hex);
  for (const auto& [path, bytes] : release)
    server.on("GET", PREFIX + "/" + path, contents_reply(files::read_file(rel / path)));
  server.on("GET", PREFIX + "/version.json", contents_reply(files::read_file(record)));
  server.on("GET", PREFIX + "/notes.txt", contents_reply("not tracked\n"));

  std::string out;
  EXPECT_TRUE(run_check(out));
  EXPECT_EQ(out, "[Updater] v → v2.4.0，更新 4 个文件\n");
  for (const auto& [path, bytes] : release) EXPECT_EQ(local(path), written(bytes)) << path;
  EXPECT_FALSE(fs::exists(app.path() / "notes.txt"));
  const json recorded = json_text::parse(local("version.json"));
  EXPECT_EQ(recorded["version"], "2.4.0");
  EXPECT_EQ(recorded["sequence"], json_text::parse(files::read_file(record))["sequence"]);
  EXPECT_GE(recorded["sequence"].get<std::uint64_t>(), 1'700'000'000u) << "the time of signing by default";

  // The same record no longer verifies once a file in the release changes.
  files::write_file_atomic(rel / "core/pipeline.cpp", "changed\n");
  EXPECT_NE(test::run_command(tool, {"verify", "--pubkey", hex, "--dir", u8(rel), "--in", u8(record)}, out_file), 0);
}
#endif

}  // namespace
}  // namespace tarvelo::updater
