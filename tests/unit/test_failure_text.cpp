// What the user reads when a request fails: real failures of the HTTP client
// against loopback servers, and the causes that cannot be made here, each
// checked for its Chinese sentence (what happened, then what to do) and for
// the technical detail kept beside it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/failure_text.h"
#include "core/jd_reader.h"
#include "core/pipeline.h"
#include "lib/http_client.h"
#include "lib/json_text.h"
#include "platform/platform.h"
#include "tests/support/fake_server.h"
#include "tests/support/pipeline_fakes.h"
#include "tests/support/program.h"
#include "tests/support/silent_listener.h"

namespace tarvelo {
namespace {

using test::FakeServer;
using test::Reply;
namespace ft = failure_text;
namespace pl = pipeline;

// The search compares bytes. That suits UTF-8, where the encoding of one character never begins
// inside that of another, so a Chinese phrase cannot match by accident.
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Every message says what to do: a "：" followed by an instruction.
void expect_guidance(const std::string& text) {
  // The instruction has to start with 请 directly after a full-width colon or comma, so a 请
  // elsewhere in the sentence does not count as guidance.
  EXPECT_TRUE(has(text, "：请") || has(text, "，请") || has(text, "：服务可能正忙，请")) << text;
  // In UTF-8 each byte of a Chinese character is 0x80 or above, so one such character clears the
  // flag. The loop variable must be unsigned: where plain char is signed, those bytes are negative
  // and would pass as ASCII.
  bool ascii_only = true;
  for (unsigned char c : text) ascii_only = ascii_only && c < 0x80;
  EXPECT_FALSE(ascii_only) << text;
}

class FailureText : public ::testing::Test {
 protected:
  // The environment is set before reload_api_base() so that the reload finds this test's folder
  // and backend address. The "custom" provider written last makes the steps go to backend_ until
  // provider_step() writes another config.
  void SetUp() override {
    env_.set("TARVELO_APP_DIR", dir_.str());
    env_.set("TARVELO_API", backend_.base_url());
    // The tests talk to loopback servers, and a proxy inherited from the developer's shell could
    // catch those requests. std::nullopt removes the variable instead of setting it to an empty
    // value.
    for (const char* k : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      env_.set(k, std::nullopt);
    pl::reload_api_base();
    // The breaker's state lives outside the fixture, so failures provoked by an earlier test could
    // still hold the steps back here. TearDown() clears it again for the tests that follow.
    pl::breaker_reset();
    test::write_config(dir_.str(), json::object({{"provider", "custom"}}));  // the backend chosen
  }
  void TearDown() override { pl::breaker_reset(); }

  // Points the DeepSeek provider at the given base address and runs one step against it. The
  // breaker is reset on each call because the tables provoke one failure after another, and an
  // open breaker would answer with its pause instead of the failure under test.
  json provider_step(const std::string& base) {
    test::write_config(dir_.str(), test::provider_config("deepseek", "sk-test", "m-1", base));
    pl::breaker_reset();
    return pl::jd_parse("职位");
  }

  // Members are destroyed in reverse order: the two servers go first, then the environment guard,
  // and the folder that TARVELO_APP_DIR names goes last.
  test::TempDir dir_;
  test::ScopedEnv env_;
  FakeServer backend_;
  FakeServer provider_;
};

// One answer of the provider. The entries of parts must all occur in the sentence and none of
// absent may, which is how a case shows that an error page or an empty body adds no 说明 clause.
struct StatusCase {
  int status;
  std::string body;
  std::vector<std::string> parts;  // what the sentence holds
  std::vector<std::string> absent;
};

TEST_F(FailureText, ProviderStatusesInTheUsersWordsWithTheServicesOwnMessage) {
  // The bodies vary in where the message sits: error.message, message, error as a plain string,
  // msg and error_msg. The sentence has to quote it from each of these places.
  const std::vector<StatusCase> cases = {
      {401, R"({"error": {"message": "Authentication Fails, Your api key: ****abcd is invalid", "type": "authentication_error"}})",
       {"DeepSeek 拒绝了 API 密钥（HTTP 401）", "检查密钥", "服务商的说明：Authentication Fails, Your api key: ****abcd is invalid"}, {}},
      {403, R"({"message": "forbidden region"})", {"拒绝了 API 密钥（HTTP 403）", "服务商的说明：forbidden region"}, {}},
      {402, R"({"error": {"message": "Insufficient Balance"}})", {"余额不足（HTTP 402）", "充值"}, {}},
      {404, R"({"error": "model not found"})", {"找不到这个地址或模型（HTTP 404）", "“API 地址”和“模型名称”", "model not found"}, {}},
      {429, R"({"msg": "Rate limit reached"})", {"请求太频繁或额度已用完（HTTP 429）", "稍等", "Rate limit reached"}, {}},
      {400, R"({"error": {"message": "Model Not Exist"}})", {"不接受这次请求（HTTP 400）", "模型名称", "Model Not Exist"}, {}},
      {500, R"({"error_msg": "internal"})", {"自身出了问题（HTTP 500）", "稍后再试", "服务商的说明：internal"}, {}},
      // A proxy's error page is no message of the service's.
      {502, "<html><body><h1>502 Bad Gateway</h1></body></html>", {"自身出了问题（HTTP 502）"}, {"说明", "<html>"}},
      {503, "", {"自身出了问题（HTTP 503）"}, {"说明"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    Reply r = Reply::json(c.body, c.status);
    // rfind with position 0 tests for a prefix only. The HTML case is then served with the content
    // type a proxy's page would carry.
    if (c.body.rfind("<html>", 0) == 0) r.content_type = "text/html";
    // Every case registers the same method and path again, so the test relies on the latest reply
    // being the one served.
    provider_.on("POST", "/v1/chat/completions", r);
    const json answer = provider_step(provider_.base_url() + "/v1");
    // The next line would throw if "error" were missing or not a string. A failed ASSERT leaves
    // the whole test, so the remaining cases are not run either.
    ASSERT_TRUE(answer.contains("error") && answer["error"].is_string()) << answer.dump();
    const std::string text = answer["error"].get<std::string>();
    for (const auto& p : c.parts) EXPECT_TRUE(has(text, p)) << answer.dump() << "\n  lacks: " << p;
    for (const auto& p : c.absent) EXPECT_FALSE(has(text, p)) << text << "\n  holds: " << p;
    expect_guidance(text);
    // The detail one click away names the status and the address.
    ASSERT_TRUE(answer.contains("detail")) << answer.dump();
    EXPECT_TRUE(has(answer["detail"].get<std::string>(), std::to_string(c.status))) << answer.dump();
    EXPECT_TRUE(has(answer["detail"].get<std::string>(), "/v1/chat/completions")) << answer.dump();
  }
}

TEST_F(FailureText, ProviderConnectionFailuresAndAnswersThatCannotBeUsed) {
  struct Case {
    // The name of the case, shown by SCOPED_TRACE when a check fails.
    const char* what;
    std::function<std::string()> base;  // sets the scene, gives the address
    std::vector<std::string> parts;
  };
  test::SilentListener silent;
  const std::string refused = "http://127.0.0.1:" + std::to_string(test::refused_port()) + "/v1";
  const std::vector<Case> cases = {
      {"refused", [&] { return refused; }, {"连不上 DeepSeek（127.0.0.1:", "检查网络和代理设置", "“API 地址”"}},
      {"no answer in time",
       [&] { return silent.base_url() + "/v1"; },
       {"DeepSeek 在 120 秒内没有回答", "稍后再试"}},
      {"not JSON",
       [&] {
         // The reply is registered when base() is called, not when the table is built. This case
         // and the next share one route, so registering both up front would leave one reply for
         // the two of them.
         provider_.on("POST", "/v1/chat/completions", Reply::text("hello, this is not json"));
         return provider_.base_url() + "/v1";
       },
       {"DeepSeek 的回答不是 JSON", "OpenAI 兼容接口", "/v1"}},
      {"no choices",
       [&] {
         provider_.on("POST", "/v1/chat/completions", Reply::json(R"({"choices": []})"));
         return provider_.base_url() + "/v1";
       },
       {"DeepSeek 的回答格式不对（choices 是空列表）"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string base = c.base();
    // The scale applies to the real wait only: 120 s × 0.002 = 0.24 s, while the sentence must
    // still speak of 120 秒. It is scoped to one iteration and has to be in place before the
    // request starts.
    http::ScopedTimeoutScale fast(0.002);  // 120 s become a quarter of a second
    const json answer = provider_step(base);
    ASSERT_TRUE(answer.contains("error")) << answer.dump();
    const std::string text = answer["error"].get<std::string>();
    for (const auto& p : c.parts) EXPECT_TRUE(has(text, p)) << answer.dump() << "\n  lacks: " << p;
    expect_guidance(text);
    EXPECT_TRUE(answer.contains("detail")) << answer.dump();
  }
}

TEST_F(FailureText, BackendFailuresNameTheBackendAndItsAddress) {
  backend_.on("POST", "/v1/jd_parse", Reply::json(R"({"detail": "token expired"})", 401));
  json a = pl::jd_parse("职位");
  // The json value converts to std::string on the way into has(). If "error" were absent or not
  // text, that conversion would throw and fail the test.
  EXPECT_TRUE(has(a["error"], "Tarvelo 后端拒绝了这次请求（HTTP 401）")) << a.dump();
  EXPECT_TRUE(has(a["error"], "“后端地址”")) << a.dump();
  EXPECT_TRUE(has(a["error"], "后端的说明：token expired")) << a.dump();

  // Changing the variable alone is not relied on: reload_api_base() follows, and only then does
  // the second request go out, to a port that refuses connections.
  env_.set("TARVELO_API", "http://127.0.0.1:" + std::to_string(test::refused_port()));
  pl::reload_api_base();
  a = pl::jd_parse("职位");
  EXPECT_TRUE(has(a["error"], "连不上 Tarvelo 后端（127.0.0.1:")) << a.dump();
  EXPECT_TRUE(has(a["error"], "“后端地址”")) << a.dump();
  expect_guidance(a["error"]);
}

// Causes that a loopback test cannot bring about, from the classes the
// HTTP client raises.
TEST(FailureTextTable, EveryCauseHasItsSentence) {
  // Each case throws the exception itself, so the sentence is checked for the pair of class and
  // cause. The same cause reads differently by class: a time-out in NotDelivered is a failed
  // connection, one in LostAnswer is a missing answer.
  struct Case {
    const char* what;
    std::function<void()> raise;
    ft::Peer peer;
    std::vector<std::string> parts;
  };
  const std::string url = "https://api.example.invalid/v1/chat/completions";
  const std::vector<Case> cases = {
      {"name not found", [] { throw http::NotDelivered("Could not resolve host", http::Cause::resolve); },
       ft::Peer::provider, {"找不到服务器“api.example.invalid”", "拼写", "联网"}},
      {"certificate", [] { throw http::NotDelivered("SSL certificate problem", http::Cause::tls); },
       ft::Peer::provider, {"无法和智谱 AI（api.example.invalid）建立安全连接（证书校验失败）", "日期和时间"}},
      {"connect time-out", [] { throw http::NotDelivered("timed out while sending", http::Cause::timeout); },
       ft::Peer::provider, {"连接智谱 AI（api.example.invalid）超时", "代理"}},
      {"broken while sending", [] { throw http::NotDelivered("Send failure", http::Cause::broken); },
       ft::Peer::backend, {"请求没能发到 Tarvelo 后端", "检查网络"}},
      {"lost while reading", [] { throw http::LostAnswer("Recv failure", http::Cause::broken); },
       ft::Peer::backend, {"等待 Tarvelo 后端回答时连接断开了", "稍后再试"}},
      {"answer time-out", [] { throw http::LostAnswer("timed out waiting", http::Cause::timeout); },
       ft::Peer::backend, {"Tarvelo 后端在 60 秒内没有回答"}},
      {"unusable address", [] { throw http::BadRequest("invalid URL"); }, ft::Peer::provider,
       {"“API 地址”不是可用的网址", "https://"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      c.raise();
      // Reached only if raise() returned without throwing. Without it such a case would pass
      // unchecked.
      FAIL();
    } catch (const http::Error& e) {
      // The caller supplies the name used in the sentence. For the provider it is the label of
      // "zhipu", which the table expects as 智谱 AI.
      const std::string who = c.peer == ft::Peer::backend ? "Tarvelo 后端" : ft::provider_label("zhipu");
      // The last argument is the limit in seconds that a time-out sentence quotes: the backend
      // case expects 60 秒, so that number must come through unchanged.
      const ft::Message m = ft::of_http(e, c.peer, who, url, c.peer == ft::Peer::backend ? 60 : 120);
      for (const auto& p : c.parts) EXPECT_TRUE(has(m.text, p)) << m.text << "\n  lacks: " << p;
      expect_guidance(m.text);
      // The sentence is worded from the exception's class and cause, while its original text is
      // kept word for word as the detail.
      EXPECT_EQ(m.detail, e.what());
      const json o = ft::error_object(m);
      EXPECT_EQ(o["error"], m.text);
      EXPECT_EQ(o["detail"], e.what());
    }
  }
}

TEST(FailureTextTable, TheServicesOwnWords) {
  // An empty result means there is nothing worth quoting: an HTML page, an error object holding
  // only a code, or an empty body. Text that is not JSON, and a bare JSON string, are themselves
  // the message.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"error": {"message": "bad key", "code": 1}})", "bad key"},
      {R"({"message": "余额不足"})", "余额不足"},
      {R"({"error": "not found"})", "not found"},
      {R"({"msg": "slow down"})", "slow down"},
      {R"({"error_msg": "Open api qps request limit reached"})", "Open api qps request limit reached"},
      {R"({"detail": "Not authenticated"})", "Not authenticated"},
      {R"("just a text")", "just a text"},
      {"upstream connect error", "upstream connect error"},
      {"<!DOCTYPE html><html>nginx</html>", ""},
      {R"({"error": {"code": 42}})", ""},
      {"", ""},
  };
  for (const auto& [body, want] : cases) EXPECT_EQ(ft::service_message(body), want) << body;
  // A long message is cut, whole characters only.
  const std::string long_text(500, 'x');
  // The 500 letters become the first 300 plus the ellipsis, so the mark comes on top of the limit
  // and is not counted in it.
  const std::string cut = ft::service_message(R"({"message": ")" + long_text + "\"}");
  EXPECT_EQ(cut, std::string(300, 'x') + "…");
  EXPECT_EQ(ft::provider_label("qwen"), "阿里云百炼");
  // An id without a label of its own comes back as it is, so a sentence still has a name to show.
  EXPECT_EQ(ft::provider_label("moonshot"), "moonshot");
  // The port stays, but scheme, user name, password, path and query are dropped, which keeps
  // credentials in an address out of the sentence.
  EXPECT_EQ(ft::host_of("https://user:pw@api.x.com:8443/v1?q=1"), "api.x.com:8443");
}

// The sentence depends on the exception's type. A fail-safe stop and a cancelled reading have
// fixed texts, a platform error gets a general sentence with its own text as the detail, and any
// other exception's text is shown directly.
TEST(FailureTextTable, ReadingFailures) {
  EXPECT_EQ(ft::of_reading(platform::FailSafe("fail-safe triggered: corner")).text, "鼠标移到了屏幕角落，已停止");
  EXPECT_EQ(ft::of_reading(jd_reader::ReadCancelled()).text, "已取消读取");
  const ft::Message desk = ft::of_reading(platform::Error("cannot open display :0"));
  EXPECT_TRUE(has(desk.text, "操作桌面时出错")) << desk.text;
  EXPECT_EQ(desk.detail, "cannot open display :0");
  EXPECT_EQ(ft::of_reading(std::runtime_error("OCR 引擎创建失败")).text, "OCR 引擎创建失败");
}

// What older versions stored as reasons, and what every text of them now
// reads as: a sentence without a step's code in it.
TEST(FailureTextTable, RecordedCodesBecomeSentences) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"P1未通过", "快速筛选认为这个职位不合适"},
      {"P2失败", "解析职位描述失败"},
      {"P3建议跳过", "简历匹配建议跳过这个职位"},
      {"P4失败", "写开场白失败"},
      {"P4未生成开场白", "写开场白失败：模型的回答里没有开场白"},
      {"P5改写未生成开场白", "改写开场白失败：模型的回答里没有开场白"},
      {"P5连续3次不过", "开场白连续三次没有通过检查"},
      {"经验要求过高", "经验要求过高"},  // the model's own reason stands
      {"", ""},
  };
  for (const auto& [code, words] : cases) EXPECT_EQ(ft::reason_text(code), words) << code;
  // Only the start is compared, since what follows in the pause sentence may vary.
  const std::string pause = ft::reason_text("breaker_open");
  EXPECT_EQ(pause.rfind("AI 服务暂停中", 0), 0u) << pause;
}

// A step's failed answer in the words of the step, whatever kind of failure.
TEST(FailureTextTable, AStepsFailureNamesTheStep) {
  // A fixed time handed to the functions, so that the pause cases do not depend on the real clock.
  const double now = 1'700'000'000;
  struct Case {
    const char* step;
    json answer;
    std::string text;    // its start
    std::string detail;  // a part of it
  };
  // The answers cover an error with a detail, an open breaker, an object with content but no
  // error, a list, an empty error and an error that is an object. The last is shown as its JSON
  // text, and the empty one falls back to a general phrase.
  const std::vector<Case> cases = {
      {"P2", {{"error", "DeepSeek 拒绝了 API 密钥（HTTP 401）：请到“设置”检查密钥"}, {"detail", "HTTP 401 Unauthorized"}},
       "解析职位描述失败：DeepSeek 拒绝了 API 密钥（HTTP 401）", "HTTP 401"},
      {"P4", {{"error", "breaker_open"}, {"retry_after", now + 600}}, "写开场白失败：AI 服务暂停中", "breaker_open"},
      {"P3", {{"content", "好的！匹配度很高。"}}, "匹配简历失败：模型没有按约定的 JSON 格式回答", "好的！匹配度很高。"},
      {"P5", json::array({1}), "检查开场白失败：模型的回答是列表", "[1]"},
      {"P5-rewrite", {{"error", ""}}, "改写开场白失败：AI 服务返回了错误", ""},
      {"P1", {{"error", {{"code", 7}}}}, "快速筛选失败：{\"code\": 7}", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    const ft::Message m = ft::step_failed(c.step, c.answer, now);
    EXPECT_EQ(m.text.rfind(c.text, 0), 0u) << m.text;
    // An empty expected detail is found in any string, so those cases check the sentence alone.
    EXPECT_TRUE(has(m.detail, c.detail)) << m.detail;
  }
  // The pause says until when, in local time, and what to do.
  const std::string p = ft::pause_text(now + 1800, now);
  // The words before and after the time are checked but not the time itself, which depends on the
  // machine's time zone.
  EXPECT_TRUE(has(p, "，将于 ") && has(p, " 恢复：请")) << p;
  EXPECT_FALSE(has(ft::pause_text(now - 1, now), "将于")) << "a pause that has ended has no end to tell";
}

}  // namespace
}  // namespace tarvelo
