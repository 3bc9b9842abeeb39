// The resume's named versions through the real program: a P7 rewrite saved
// under a name, listed, shown, made the current resume (the one it replaces
// kept), renamed and deleted after a confirmation; a restart; the bridge's
// refusals; and that no text or name reaches a file or the log in clear.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "lib/json_text.h"
#include "tests/support/program.h"

namespace tarvelo {
namespace {

namespace fs = std::filesystem;

// Follows resume versions both through HTTP answers and through the bytes left in the application
// folder. Each test starts with an empty folder and home; start() can be called again to replace
// the process while the files stay, which is how a restart is tested. get() and post() insist on
// status 200, because refusals the user can act on arrive as 200 with an error object; malformed
// requests go through call(), where the 4xx status is visible. The markers in these texts and
// names are what the first test searches the files for at its end.
const std::string CURRENT = "王五\n八年 Go 后端开发，marker-CURRENT-6620";
// Has several sections, blank lines and Chinese text, so reading it back unchanged also covers
// line breaks and multi-byte characters.
const std::string REWRITE =
    "个人信息\n王五 / 139-0000-0000\n\n职业摘要\n八年 Go 后端，熟悉高并发 marker-REWRITE-4417\n\n技能\nGo、Kafka";
const std::string NAME = "甲科技 · Go 后端 marker-NAME-2208";

// A status of -1 means that no HTTP response came; the body is then the transport error's text.
struct Answer {
  int status = 0;
  json body;
};

// Reads in binary, so two readings can be compared byte for byte. A file that cannot be opened
// reads as an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ResumeVersionsBridge : public ::testing::Test {
 protected:
  void SetUp() override { start(); }

  void start() {
    test::ProgramOptions o;
    o.app_dir = app_.str();
    // Home and configuration folder point into a temporary directory, so nothing of the account
    // running the tests is read or changed.
    o.env = {{"HOME", home_.str()}, {"XDG_CONFIG_HOME", (home_.path() / ".config").string()}};
    // Clears the session bus, the displays and the API addresses inherited from the shell, so the
    // result does not depend on the machine. No fake backend is used here.
    o.unset_env = {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY", "TARVELO_LAUNCHER", "GH_API", "GH_TOKEN",
                   "TARVELO_API"};
    // Ends the old process before the new one starts on the same folder; the assignment alone
    // would build the new one first.
    program_.reset();
    program_ = std::make_unique<test::Program>(o);
    ASSERT_TRUE(program_->wait_ready(60)) << program_->output();
  }

  // An absent body is posted as an empty one, and a GET ignores both body and type.
  Answer call(const std::string& method, const std::string& target, const std::optional<std::string>& body = std::nullopt,
              const std::string& type = "application/json") {
    httplib::Client c("127.0.0.1", program_->port());
    c.set_connection_timeout(30);
    c.set_read_timeout(60);
    c.set_default_headers({{test::TOKEN_HEADER, program_->token()}});
    httplib::Result r = method == "GET" ? c.Get(target.c_str()) : c.Post(target.c_str(), body.value_or(""), type.c_str());
    if (!r) return {-1, json(httplib::to_string(r.error()))};
    json parsed;
    try {
      parsed = json_text::parse(r->body);
    } catch (const std::exception&) {
      parsed = r->body;
    }
    return {r->status, parsed};
  }
  json get(const std::string& target) {
    Answer a = call("GET", target);
    EXPECT_EQ(a.status, 200) << target << ": " << a.body.dump();
    return a.body;
  }
  // Checks for 200 even where the test expects a refusal; the refusal is then read from the
  // "error" field.
  json post(const std::string& target, const json& body) {
    Answer a = call("POST", target, json_text::dumps(body));
    EXPECT_EQ(a.status, 200) << target << ": " << a.body.dump();
    return a.body;
  }
  // Every file of the application folder that holds `needle`.
  std::vector<std::string> files_holding(const std::string& needle) const {
    std::vector<std::string> out;
    // The walk includes dot files, so the encrypted stores are searched as well as the log. Only
    // file names are returned, which keeps a failure message short.
    for (const auto& e : fs::recursive_directory_iterator(app_.path()))
      if (e.is_regular_file() && slurp(e.path()).find(needle) != std::string::npos) out.push_back(e.path().filename().string());
    return out;
  }

  // Both folders are declared before program_ and so outlive it.
  test::TempDir app_{"tarvelo-versions-"};
  test::TempDir home_{"tarvelo-versions-home-"};
  std::unique_ptr<test::Program> program_;
};

TEST_F(ResumeVersionsBridge, ARewriteIsSavedShownMadeCurrentRenamedAndDeleted) {
  // A resume has to exist first, so that making a version current has something to replace.
  post("/api/bridge/save-setting", json{{"key", "resume_text"}, {"value", CURRENT}});
  const std::string vault_before = slurp(app_.path() / ".resume_key");

  json empty = get("/api/bridge/resume/versions");
  EXPECT_EQ(empty["versions"], json::array());
  EXPECT_EQ(empty["limit"], 50);
  EXPECT_EQ(empty["max_chars"], 100000);

  json saved = post("/api/bridge/resume/versions/save", json{{"name", NAME}, {"text", REWRITE}, {"source", "generate_resume"}});
  ASSERT_EQ(saved["ok"], true) << saved.dump();
  const std::string id = saved["version"]["id"];
  EXPECT_EQ(saved["version"]["name"], NAME);
  // Counts characters and not bytes: the 77 includes every line break and takes each Chinese
  // character as one.
  EXPECT_EQ(saved["version"]["chars"], 77);
  EXPECT_EQ(saved["version"]["source"], "generate_resume");
  EXPECT_EQ(saved["version"]["current"], false);
  EXPECT_FALSE(saved["version"].contains("text")) << "the answer of a save does not echo the text";

  json list = get("/api/bridge/resume/versions");
  ASSERT_EQ(list["versions"].size(), 1u);
  EXPECT_EQ(list["versions"][0]["id"], id);
  EXPECT_FALSE(list["versions"][0].contains("text")) << "the list carries no texts";
  json one = get("/api/bridge/resume/versions/" + id);
  EXPECT_EQ(one["text"], REWRITE);
  EXPECT_EQ(one["name"], NAME);

  // Made current: the steps now get the rewrite, and the resume it replaced is kept.
  json used = post("/api/bridge/resume/versions/use", json{{"id", id}});
  ASSERT_EQ(used["ok"], true) << used.dump();
  EXPECT_EQ(get("/api/bridge/resume")["text"], REWRITE);
  // The configuration holds only this marker word; the text itself is not there.
  EXPECT_EQ(json_text::parse(slurp(app_.path() / "config.json"))["resume_text"], "encrypted");
  ASSERT_TRUE(used["kept"].is_object()) << used.dump();
  const std::string kept = used["kept"]["id"];
  // rfind with position 0 tests the beginning; the rest of the generated name is left open.
  EXPECT_EQ(used["kept"]["name"].get<std::string>().rfind("替换前的简历 20", 0), 0u) << used.dump();
  EXPECT_EQ(get("/api/bridge/resume/versions/" + kept)["text"], CURRENT);
  EXPECT_EQ(slurp(app_.path() / ".resume_key"), vault_before) << "the vault keeps its key";
  list = get("/api/bridge/resume/versions");
  ASSERT_EQ(list["versions"].size(), 2u);
  // Exactly one version is current: the flag must be true for the chosen id and false for the kept
  // one.
  for (const auto& v : list["versions"]) EXPECT_EQ(v["current"], v["id"] == id) << v.dump();

  // Back to the first resume: it is a version already, nothing more is kept.
  json back = post("/api/bridge/resume/versions/use", json{{"id", kept}});
  EXPECT_EQ(back["ok"], true);
  // The resume replaced this time is the rewrite, which is already stored under id, so no copy is
  // made and the count stays at 2.
  EXPECT_TRUE(back["kept"].is_null()) << back.dump();
  EXPECT_EQ(get("/api/bridge/resume")["text"], CURRENT);
  EXPECT_EQ(get("/api/bridge/resume/versions")["versions"].size(), 2u);

  // Renamed; a name another version has is refused in words.
  json renamed = post("/api/bridge/resume/versions/rename", json{{"id", id}, {"name", "甲科技定制版"}});
  EXPECT_EQ(renamed["version"]["name"], "甲科技定制版");
  json taken = post("/api/bridge/resume/versions/rename", json{{"id", kept}, {"name", "甲科技定制版"}});
  EXPECT_NE(taken["error"].get<std::string>().find("已经有一个叫“甲科技定制版”"), std::string::npos) << taken.dump();

  // Deleting asks first; only the confirmed request deletes.
  json ask = post("/api/bridge/resume/versions/delete", json{{"id", id}});
  // Without "confirm" the answer carries the question to show the user, and the count below proves
  // that nothing was deleted yet.
  EXPECT_EQ(ask["ok"], false);
  EXPECT_NE(ask["confirm"].get<std::string>().find("删除简历版本“甲科技定制版”"), std::string::npos) << ask.dump();
  EXPECT_EQ(get("/api/bridge/resume/versions")["versions"].size(), 2u);
  EXPECT_EQ(post("/api/bridge/resume/versions/delete", json{{"id", id}, {"confirm", true}}), json({{"ok", true}}));
  // get() expects 200, so a deleted id is answered with an error object and not with a 404.
  EXPECT_NE(get("/api/bridge/resume/versions/" + id)["error"].get<std::string>().find("没有这个简历版本"), std::string::npos);

  // A restart finds what is left.
  start();
  list = get("/api/bridge/resume/versions");
  ASSERT_EQ(list["versions"].size(), 1u);
  EXPECT_EQ(list["versions"][0]["id"], kept);
  // The kept version became the resume again before the restart, so the flag has to be found again
  // from what is on disk.
  EXPECT_EQ(list["versions"][0]["current"], true);

  // Nothing of a text or a name is in clear in any file, the log included.
  for (const std::string& secret : {std::string("marker-REWRITE"), std::string("marker-NAME"), std::string("甲科技"),
                                    std::string("marker-CURRENT")})
    EXPECT_EQ(files_holding(secret), std::vector<std::string>{}) << secret;
  EXPECT_EQ(program_->output().find("marker-"), std::string::npos);
  // The mask leaves only the permission bits, which must be exactly read and write for the owner;
  // any bit for group or others fails.
  EXPECT_EQ(fs::status(app_.path() / ".resume_versions").permissions() & fs::perms::mask,
            fs::perms::owner_read | fs::perms::owner_write);
}

// Settings that take no resume marker more (a file ten bytes short of its
// bound, without one): making a version current changes nothing at all,
// neither the resume nor the versions.
TEST_F(ResumeVersionsBridge, AVersionTheSettingsCannotMarkIsNotMadeCurrent) {
  post("/api/bridge/save-setting", json{{"key", "resume_text"}, {"value", CURRENT}});
  json saved = post("/api/bridge/resume/versions/save", json{{"name", NAME}, {"text", REWRITE}});
  ASSERT_EQ(saved["ok"], true) << saved.dump();
  json cfg = json_text::parse(slurp(app_.path() / "config.json"));
  // The marker is removed so that making a version current would have to add it to the file again.
  cfg.erase("resume_text");
  cfg["notes"] = "";
  // Measured with "notes" present but empty, so the key and its quotes are already counted and
  // each 'z' adds exactly one byte.
  const std::size_t size = json_text::dumps_indent2(cfg).size();
  // 1048576 - 10 - size letters bring the file to 1048566 bytes. The marker entry, "resume_text":
  // "encrypted", takes 26 characters before any comma or indent, so it cannot fit in the ten left.
  cfg["notes"] = std::string(1024 * 1024 - 10 - size, 'z');
  const std::string padded = json_text::dumps_indent2(cfg);
  { std::ofstream(app_.path() / "config.json", std::ios::binary | std::ios::trunc) << padded; }
  // Both stores are read after the padding and before the attempt, so any difference later comes
  // from the attempt.
  const std::string vault = slurp(app_.path() / ".resume_encrypted");
  const std::string versions = slurp(app_.path() / ".resume_versions");

  json used = post("/api/bridge/resume/versions/use", json{{"id", saved["version"]["id"]}});
  // value() with a default turns a missing "error" into an empty string, so the check fails with
  // the dump instead of throwing.
  EXPECT_NE(used.value("error", "").find("没有换成这个版本"), std::string::npos) << used.dump();
  EXPECT_NE(used.value("error", "").find("未保存"), std::string::npos) << used.dump();
  EXPECT_EQ(get("/api/bridge/resume")["text"], CURRENT);
  EXPECT_EQ(slurp(app_.path() / ".resume_encrypted"), vault);
  EXPECT_EQ(slurp(app_.path() / ".resume_versions"), versions) << "no version kept for a change that did not happen";
  // Compared byte for byte: the failed change may not even rewrite the configuration.
  EXPECT_EQ(slurp(app_.path() / "config.json"), padded);
  // Starting again shows that the old resume and the single version are on disk, and not just held
  // in memory.
  start();
  EXPECT_EQ(get("/api/bridge/resume")["text"], CURRENT);
  EXPECT_EQ(get("/api/bridge/resume/versions")["versions"].size(), 1u);
}

TEST_F(ResumeVersionsBridge, RequestsTheBridgeCannotTakeAreRefused) {
  const std::string route = "/api/bridge/resume/versions/save";
  // The body would be accepted as JSON; only the content type is wrong.
  EXPECT_EQ(call("POST", route, R"({"name": "a", "text": "b"})", "text/plain").status, 415);
  EXPECT_EQ(call("POST", route, "{not json").status, 400);
  EXPECT_EQ(call("POST", route, "[1, 2]").status, 400);
  EXPECT_EQ(call("POST", route, R"({"name": "a"})").status, 400);
  EXPECT_EQ(call("POST", route, R"({"name": "a", "text": 5})").status, 400);
  // "kept" is not accepted as a source from a request.
  EXPECT_EQ(call("POST", route, R"({"name": "a", "text": "b", "source": "kept"})").status, 400);
  EXPECT_EQ(call("POST", "/api/bridge/resume/versions/use", "{}").status, 400);
  EXPECT_FALSE(fs::exists(app_.path() / ".resume_versions")) << "nothing was stored";

  // What the user can act on is an error object in Chinese.
  struct Case {
    json body;
    std::string why;
  };
  // These bodies have the right shape but unusable content: a blank name, a text of line breaks
  // only, and 100001 characters, one over the limit.
  for (const Case& c : {Case{json{{"name", " "}, {"text", "简历"}}, "起个名字"},
                        Case{json{{"name", "空"}, {"text", "\n\n"}}, "简历内容是空的"},
                        Case{json{{"name", "长"}, {"text", std::string(100001, 'x')}}, "超过了简历版本 100000 个字的上限"}}) {
    json a = post(route, c.body);
    ASSERT_TRUE(a.contains("error")) << a.dump();
    EXPECT_NE(a["error"].get<std::string>().find(c.why), std::string::npos) << a.dump();
  }
  // An id is only ever looked up, never part of a path.
  for (const std::string& target : {std::string("/api/bridge/resume/versions/..%2F..%2Fconfig.json"),
                                    std::string("/api/bridge/resume/versions/0123456789abcdef")})
    EXPECT_NE(get(target)["error"].get<std::string>().find("没有这个简历版本"), std::string::npos) << target;
  // The id in a body gets the same treatment as one in the address: a relative path matches no
  // version.
  EXPECT_NE(post("/api/bridge/resume/versions/use", json{{"id", "../.resume_key"}})["error"].get<std::string>().find("没有这个简历版本"),
            std::string::npos);
}

}  // namespace
}  // namespace tarvelo
