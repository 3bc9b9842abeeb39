// Drafting an answer to a recruiter: the payload it accepts, both roads to the
// AI service, the answer it lets through, and the shared breaker; against a
// fake backend and a fake chat provider on loopback.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/draft_reply.h"
#include "core/pipeline.h"
#include "core/prompts_v2.h"
#include "lib/clock.h"
#include "lib/json_text.h"
#include "lib/utf8.h"
#include "tests/support/fake_backend.h"
#include "tests/support/fake_server.h"
#include "tests/support/pipeline_fakes.h"

namespace tarvelo {
namespace {

using test::FakeServer;
using test::Reply;
namespace pl = pipeline;

json parse(const std::string& s) { return json_text::parse(s); }
// Gives the text as a JSON string literal, quotes and escapes included, so that a long prompt can
// be spliced into an expected request body.
std::string quoted(const std::string& s) { return json_text::dumps(json(s)); }
// n counts copies, not bytes. With one Chinese character as s it yields n code points but 3n bytes
// of UTF-8, which is why the limit tests below can build texts of an exact length in characters.
std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// A payload that passes every check; each call parses a fresh copy, so a test may edit it freely.
// The \n in the recruiter's message becomes a real line break after parsing, and the phone number
// in the resume is the one a draft may repeat.
json reply_payload() {
  return parse(R"({"kind": "reply", "resume_text": "张三，5年Go后端开发，电话 13800000000",
    "job": {"title": "后端工程师", "company": "澄湖证券科技", "salary": "25-35K", "description": "负责交易系统"},
    "conversation": [{"from": "me", "text": "您好，我做了5年Go"},
                     {"from": "recruiter", "text": "你好，方便发一份简历吗？\n周三能面试吗"}],
    "intent": "interested"})");
}

// Drafts go to the fake backend until use_fake_provider() rewrites the configuration. The
// breaker's count outlives a single test, so it is cleared on both sides of each one; otherwise
// failures counted here would pause the steps of the next test.
class DraftReply : public test::BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    pl::breaker_reset();
  }
  void TearDown() override { pl::breaker_reset(); }
  // Takes effect from the next draft, so a test can switch roads halfway. Nothing here switches
  // back.
  void use_fake_provider() {
    test::write_config(dir_.str(), test::provider_config("deepseek", "sk-test", "m-1", provider_.base_url() + "/v1"));
  }
  // Both servers answer as the tests' AI services do.
  void serve_fake_drafts() {
    // A request the helper does not recognise gets a 400, so a wrongly built body shows up as an
    // error and not as a draft.
    auto answer = [](const test::RecordedRequest& r) {
      if (auto a = test::draft_reply_answer(r)) return *a;
      return Reply::json("{\"error\": \"unexpected\"}", 400);
    };
    backend_.set_handler(answer);
    provider_.set_handler(answer);
  }

  FakeServer provider_;
  // The clock must be declared before its installation: members are built in this order and
  // destroyed in reverse, so the clock is uninstalled while it still exists. Time stands still
  // unless a test sets it.
  clock::ManualClock clock_{1'700'000'000.0};
  clock::ScopedClock clock_installed_{clock_.install()};
};

TEST_F(DraftReply, BackendRoadPostsTheCheckedPayloadThenThePrompt) {
  // The answer carries a line break and an extra key; the result must hold the text alone, on one
  // line.
  backend_.on("POST", "/v1/draft_reply", Reply::json(R"({"text": "您好，可以的。\n周三下午我都有空", "opening_id": "x"})"));
  json p = reply_payload();
  p["extra"] = "不会发出";
  p["job"]["url"] = "https://example.invalid/job/1";
  EXPECT_EQ(pl::draft_reply(p), parse(R"({"text": "您好，可以的。 周三下午我都有空"})"));
  auto reqs = backend_.requests_to("/v1/draft_reply");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  // Compared as text, so the order of the keys counts, with the prompt last. resume_text travels
  // as "resume", and the added "extra" and "url" are gone. Inside the raw literal \n is the JSON
  // escape: this road keeps the line break within a message.
  EXPECT_EQ(reqs[0].body,
            R"({"kind": "reply", "job": {"title": "后端工程师", "company": "澄湖证券科技", "salary": "25-35K", "description": "负责交易系统"}, )"
            R"("conversation": [{"from": "me", "text": "您好，我做了5年Go"}, {"from": "recruiter", "text": "你好，方便发一份简历吗？\n周三能面试吗"}], )"
            R"("intent": "interested", "resume": "张三，5年Go后端开发，电话 13800000000", "system_prompt": )" +
                quoted(prompts_v2::DRAFT_REPLY_V2) + "}");
  EXPECT_EQ(pl::breaker_state().failures, 0);
}

TEST_F(DraftReply, DirectRoadSendsThePromptAndTheConversationOneMessageALine) {
  use_fake_provider();
  provider_.on("POST", "/v1/chat/completions", Reply::json(test::chat_reply(R"({"text": "好的，简历稍后发您"})")));
  json p = reply_payload();
  // A job field that is missing appears as an empty text in the prompt, not as a missing key.
  p["job"].erase("salary");
  EXPECT_EQ(pl::draft_reply(p), parse(R"({"text": "好的，简历稍后发您"})"));
  auto reqs = provider_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  json body = parse(reqs[0].body);
  EXPECT_EQ(body["messages"][0]["content"], prompts_v2::DRAFT_REPLY_V2);
  // The recruiter's line break becomes a space here, unlike in the backend's body, so that each
  // line of the conversation starts with its speaker.
  EXPECT_EQ(body["messages"][1]["content"],
            "消息类型:\nreply（回复HR最新的一条消息）\n\n"
            "职位:\n{\"title\": \"后端工程师\", \"company\": \"澄湖证券科技\", \"salary\": \"\", \"description\": \"负责交易系统\"}\n\n"
            "对话记录:\n我：您好，我做了5年Go\nHR：你好，方便发一份简历吗？ 周三能面试吗\n\n"
            "意图:\ninterested\n\n"
            "用户简历:\n张三，5年Go后端开发，电话 13800000000");
  EXPECT_EQ(backend_.requests().size(), 0u);

  // A follow-up of a greeting without an answer, with no job known.
  provider_.clear_requests();
  // A follow-up may have an empty conversation, where a reply may not. Without a job the four
  // fields are sent empty, and without an intent its whole section is left out.
  EXPECT_EQ(pl::draft_reply(parse(R"({"kind": "follow_up", "resume_text": "张三", "conversation": []})")),
            parse(R"({"text": "好的，简历稍后发您"})"));
  EXPECT_EQ(parse(provider_.requests().at(0).body)["messages"][1]["content"],
            "消息类型:\nfollow_up（打过招呼后没有收到回复，写一条跟进消息）\n\n"
            "职位:\n{\"title\": \"\", \"company\": \"\", \"salary\": \"\", \"description\": \"\"}\n\n"
            "对话记录:\n（还没有对话）\n\n用户简历:\n张三");
}

TEST_F(DraftReply, PayloadsItCannotUseAreRefusedInWordsBeforeAnythingIsSent) {
  // A good answer stands ready, so a payload that slipped through the checks would return a text
  // and leave a request behind, and both are tested.
  backend_.on("POST", "/v1/draft_reply", Reply::json(R"({"text": "不该到这里"})"));
  struct Case {
    const char* what;
    std::function<void(json&)> edit;
    std::string words;
  };
  // Each edit breaks one thing in an otherwise valid payload, and words is a fragment the message
  // must contain. Messages are counted from one for the user: index 1 is reported as 第 2 条.
  // Removing that message, or blanking it, leaves a reply nothing to answer.
  const std::vector<Case> cases = {
      {"not an object", [](json& p) { p = json::array(); }, "JSON 对象"},
      {"no kind", [](json& p) { p.erase("kind"); }, "reply"},
      {"unknown kind", [](json& p) { p["kind"] = "greet"; }, "follow_up"},
      {"kind not text", [](json& p) { p["kind"] = 1; }, "应当是文字"},
      {"no resume", [](json& p) { p.erase("resume_text"); }, "还没有简历"},
      {"blank resume", [](json& p) { p["resume_text"] = " \n\t"; }, "还没有简历"},
      {"resume too long", [](json& p) { p["resume_text"] = repeat("简", pl::MAX_DRAFT_RESUME_CHARS + 1); }, "简历太长"},
      {"job not an object", [](json& p) { p["job"] = "后端"; }, "职位信息"},
      {"title too long", [](json& p) { p["job"]["title"] = repeat("长", pl::MAX_DRAFT_FIELD_CHARS + 1); }, "职位名称太长"},
      {"company not text", [](json& p) { p["job"]["company"] = json::object(); }, "公司名称应当是文字"},
      {"conversation not a list", [](json& p) { p["conversation"] = "你好"; }, "列表"},
      {"message not an object", [](json& p) { p["conversation"][1] = "你好"; }, "第 2 条消息"},
      {"unknown speaker", [](json& p) { p["conversation"][0]["from"] = "hr"; }, "recruiter"},
      {"message too long", [](json& p) { p["conversation"][1]["text"] = repeat("字", pl::MAX_DRAFT_MESSAGE_CHARS + 1); },
       "第 2 条消息太长"},
      {"reply without a recruiter message", [](json& p) { p["conversation"].erase(1); }, "没有招聘方的消息"},
      {"reply to a blank bubble", [](json& p) { p["conversation"][1]["text"] = "  "; }, "没有招聘方的消息"},
      {"intent too long", [](json& p) { p["intent"] = repeat("意", pl::MAX_DRAFT_FIELD_CHARS + 1); }, "意图"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json p = reply_payload();
    c.edit(p);
    json r = pl::draft_reply(p);
    ASSERT_TRUE(r.is_object());
    // The error stands alone: no draft and no retry_after beside it.
    ASSERT_EQ(r.size(), 1u) << json_text::dumps(r);
    ASSERT_TRUE(r["error"].is_string());
    EXPECT_NE(r["error"].get<std::string>().find(c.words), std::string::npos) << r["error"];
  }
  EXPECT_EQ(backend_.requests().size(), 0u);
  // A refused payload says nothing about the service's health, so it does not count towards the
  // pause.
  EXPECT_EQ(pl::breaker_state().failures, 0);
}

TEST_F(DraftReply, LongContextIsCutToItsNewestPartAndAtTheLimitsItIsSent) {
  backend_.on("POST", "/v1/draft_reply", Reply::json(R"({"text": "好的"})"));
  json p = reply_payload();
  p["resume_text"] = repeat("简", pl::MAX_DRAFT_RESUME_CHARS);
  p["job"]["title"] = repeat("题", pl::MAX_DRAFT_FIELD_CHARS);
  // Only the description and the list of messages are shortened when too long; the other fields
  // sit exactly at their limits, since one character more would be refused.
  p["job"]["description"] = repeat("述", pl::MAX_DRAFT_DESCRIPTION_CHARS + 100);
  p["conversation"] = json::array();
  // Five messages too many: numbers 0 to 4 are dropped from the old end, so the first one sent is
  // number 5.
  for (std::size_t i = 0; i < pl::MAX_DRAFT_MESSAGES + 5; ++i)
    p["conversation"].push_back(json::object({{"from", i % 2 ? "recruiter" : "me"}, {"text", "第" + std::to_string(i) + "条"}}));
  p["conversation"].back()["text"] = repeat("新", pl::MAX_DRAFT_MESSAGE_CHARS);
  // A null intent counts as none given, and the key is left out of the request.
  p["intent"] = nullptr;
  EXPECT_EQ(pl::draft_reply(p), parse(R"({"text": "好的"})"));
  json sent = parse(backend_.requests_to("/v1/draft_reply").at(0).body);
  // The limit is in code points; size() on the string itself would count three bytes for each of
  // these characters.
  EXPECT_EQ(utf8::code_points(sent["job"]["description"].get<std::string>()).size(), pl::MAX_DRAFT_DESCRIPTION_CHARS);
  ASSERT_EQ(sent["conversation"].size(), pl::MAX_DRAFT_MESSAGES);
  EXPECT_EQ(sent["conversation"][0]["text"], "第5条");
  EXPECT_EQ(sent["conversation"].back()["text"], repeat("新", pl::MAX_DRAFT_MESSAGE_CHARS));
  EXPECT_FALSE(sent.contains("intent"));
}

TEST_F(DraftReply, AnswersWithoutAUsableTextBecomeErrorsInWords) {
  struct Case {
    const char* what;
    std::string answer;  // the backend's body
    std::string words;   // in the error; "" when the answer is a draft
    std::string draft = "";
  };
  // Two characters short of the limit, which leaves room for what the cases append. A run of line
  // breaks shrinks to one space: 498 + 1 + 1 is exactly 500 and passes, while 498 + 1 + 2 gives
  // the 501 named in the error.
  const std::string at_limit = repeat("字", pl::MAX_DRAFT_CHARS - 2);
  // Numbers are compared by their digits alone: spaces and hyphens are ignored and full-width
  // digits count as plain ones, so 138-0000-0000 matches the resume's 13800000000, even with a
  // year in front of it. Addresses are compared in lower case. Short numbers such as years,
  // salaries and times are not checked.
  const std::vector<Case> cases = {
      {"a list", "[1, 2]", "不是约定的 JSON 对象"},
      {"no text", R"({"reply": "好的"})", "没有回复的内容"},
      {"text not text", R"({"text": ["好的"]})", "没有回复的内容"},
      {"blank text", R"({"text": " \n\t\u3000 "})", "是空的"},
      {"control characters only", R"({"text": "\u0001\u0002"})", "是空的"},
      {"too long once one line", R"({"text": ")" + at_limit + R"(\n\n\n字字"})", "太长（501 个字"},
      {"at the limit once one line", R"({"text": ")" + at_limit + R"(\n字"})", "", at_limit + " 字"},
      {"the service's own error", R"({"error": "额度已用完"})", "起草回复失败：额度已用完"},
      // A number or an address that neither the resume nor the conversation holds.
      {"an invented phone number", R"({"text": "我的电话是 139 1234 5678，随时联系"})", "号码或邮箱（13912345678）"},
      {"one in full-width digits", R"({"text": "电话１３９１２３４５６７８"})", "号码或邮箱（13912345678）"},
      {"an invented address", R"({"text": "简历发您邮箱了，我的是 Zhang.San@Example.com"})", "号码或邮箱（zhang.san@example.com）"},
      {"the resume's own number", R"({"text": "可以，我的电话是138-0000-0000，2021 13800000000"})", "",
       "可以，我的电话是138-0000-0000，2021 13800000000"},
      {"short numbers", R"({"text": "5年经验，期望25-35K，周三14:00可以"})", "", "5年经验，期望25-35K，周三14:00可以"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    backend_.on("POST", "/v1/draft_reply", Reply::json(c.answer));
    json r = pl::draft_reply(reply_payload());
    if (c.words.empty()) {
      EXPECT_EQ(r, json::object({{"text", c.draft}}));
      continue;
    }
    ASSERT_TRUE(r.is_object() && r.contains("error")) << json_text::dumps(r);
    EXPECT_FALSE(r.contains("text"));
    EXPECT_NE(r["error"].get<std::string>().find(c.words), std::string::npos) << r["error"];
    // Every failure after sending starts with the same words, the service's own error included.
    EXPECT_EQ(r["error"].get<std::string>().rfind("起草回复失败：", 0), 0u) << r["error"];
  }
  // A JSON answer is a success for the breaker, whatever it holds.
  EXPECT_EQ(pl::breaker_state().failures, 0);

  // What the recruiter wrote may be repeated.
  json p = reply_payload();
  // The draft writes the number without hyphens and the address with other capitals, and both
  // still count as the recruiter's.
  p["conversation"][1]["text"] = "请打 010-8888-6666，或者发到 hr@chenghu.example";
  backend_.on("POST", "/v1/draft_reply", Reply::json(R"({"text": "好的，我稍后打01088886666，简历发到 HR@chenghu.example"})"));
  EXPECT_EQ(pl::draft_reply(p), parse(R"({"text": "好的，我稍后打01088886666，简历发到 HR@chenghu.example"})"));

  // A model that did not answer in JSON (the direct road's content object).
  use_fake_provider();
  // The provider's envelope is valid, but the model's content is a bare sentence instead of the
  // JSON object asked for.
  provider_.on("POST", "/v1/chat/completions", Reply::json(test::chat_reply("好的，我周三有空")));
  json r = pl::draft_reply(reply_payload());
  EXPECT_NE(r.value("error", "").find("JSON 格式"), std::string::npos) << json_text::dumps(r);
}

TEST_F(DraftReply, SharesTheBreakerWithEveryStep) {
  backend_.on("POST", "/v1/draft_reply", Reply::text("down", 503));
  // The third failure starts the pause, yet its own answer is still an ordinary failure without
  // retry_after; only the next call is refused.
  for (int i = 1; i <= 3; ++i) {
    json r = pl::draft_reply(reply_payload());
    EXPECT_EQ(r["error"].get<std::string>().rfind("起草回复失败：", 0), 0u) << r["error"];
    EXPECT_FALSE(r.contains("retry_after"));
    EXPECT_EQ(pl::breaker_state().failures, i);
  }
  // The clock has not moved during the loop, so the end of the pause can be compared exactly.
  const double until = clock_.now() + pl::BREAKER_PAUSE_SECONDS;
  EXPECT_EQ(pl::breaker_state().paused_until, until);
  // Another step is held back by the same three failures. It answers with a bare code, where a
  // draft is refused in words.
  EXPECT_EQ(pl::jd_parse("x"), parse(R"({"error": "breaker_open", "retry_after": )" + json_text::dumps(json(until)) + "}"));

  // While paused: refused in words, with the end of the pause, and nothing sent.
  const std::size_t sent = backend_.requests().size();
  json r = pl::draft_reply(reply_payload());
  EXPECT_EQ(r["retry_after"], until);
  EXPECT_NE(r["error"].get<std::string>().find("AI 服务暂停中"), std::string::npos) << r["error"];
  EXPECT_EQ(backend_.requests().size(), sent);

  // A draft that goes through after the pause clears the count for every step.
  clock_.set(until);
  backend_.on("POST", "/v1/draft_reply", Reply::json(R"({"text": "好的"})"));
  EXPECT_EQ(pl::draft_reply(reply_payload()), parse(R"({"text": "好的"})"));
  EXPECT_EQ(pl::breaker_state().failures, 0);
}

TEST_F(DraftReply, NothingIsSentWhileNoServiceIsChosen) {
  // An empty configuration names no provider, so the draft must stop even though a backend is
  // listening.
  test::write_config(dir_.str(), json::object());
  EXPECT_EQ(pl::draft_reply(reply_payload()), json::object({{"error", pl::NO_SERVICE_ERROR}}));
  EXPECT_EQ(backend_.requests().size(), 0u);
}

// The tests' AI services answer the step on both roads with a draft that says
// what it answers.
TEST_F(DraftReply, TheTestsFakeServicesDraftOnBothRoads) {
  serve_fake_drafts();
  const json follow_up = parse(R"({"kind": "follow_up", "resume_text": "张三", "job": {"title": "后端工程师"},
                                   "conversation": [{"from": "me", "text": "您好"}]})");
  // The backend has to come first, because use_fake_provider() is not undone between the passes.
  for (bool direct : {false, true}) {
    SCOPED_TRACE(direct ? "direct" : "backend");
    if (direct) use_fake_provider();
    EXPECT_EQ(pl::draft_reply(reply_payload()),
              json::object({{"text", test::fake_draft("reply", "你好，方便发一份简历吗？ 周三能面试吗", "")}}));
    // A follow-up has no recruiter message to quote, so its draft names the job's title instead.
    EXPECT_EQ(pl::draft_reply(follow_up), json::object({{"text", test::fake_draft("follow_up", "", "后端工程师")}}));
  }
  // Two drafts for each server, one of each kind: neither road also called the other's service.
  EXPECT_EQ(backend_.requests().size(), 2u);
  EXPECT_EQ(provider_.requests().size(), 2u);
  // Pins the wording in full, since the comparisons above use the same helper on their expected
  // side. Only the message's first question is quoted, up to its question mark.
  EXPECT_EQ(test::fake_draft("reply", "你好，方便发一份简历吗？ 周三能面试吗", ""),
            "您好，关于“你好，方便发一份简历吗？”：我简历里的项目经历正好相关，方便的话我们约个时间详细聊聊。");
}

}  // namespace
}  // namespace tarvelo
