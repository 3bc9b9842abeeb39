// The prompt library: the seven steps' prompts and the drafting prompt, their
// common form, their sections and the output formats that the rest of the
// program relies on.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/prompts_v2.h"
#include "lib/json_text.h"

namespace tarvelo {
namespace {

namespace pv = prompts_v2;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The indented output format of a prompt: from "{" after its heading to "}".
std::string format_block(const std::string& text) {
  const std::string heading = "## 输出格式\n";
  std::size_t start = text.find(heading + "{\n");
  if (start == std::string::npos) return "";
  start += heading.size();
  std::size_t end = text.find("\n}\n", start);
  return end == std::string::npos ? "" : text.substr(start, end + 2 - start);
}

struct PromptCase {
  const char* step;
  const char* constant;
  std::vector<std::string> sections;  // a trailing "*" matches by prefix
  std::vector<std::string> formats;   // texts that must stand in the prompt as they are
};

const std::vector<PromptCase>& cases() {
  static const std::vector<PromptCase> c = {
      {"flash_screen", pv::P1_FLASH_SCREEN_V2, {"输入", "规则（*", "示例", "输出格式", "禁止"},
       {R"({"level": "HIGH"|"MED"|"LOW", "reason": "不超过30字的原因"})"}},
      {"jd_parse", pv::P2_JD_PARSE_V2, {"输入", "规则", "输出格式", "示例"},
       {"## 输出格式\n{\n  \"core_skills\": [{\"name\": ",
        "\n  \"important_skills\": [{\"name\": \"Redis\", \"required\": false, \"weight\": 3}],\n"
        "  \"bonus_skills\": [\"大模型训练经验\"],\n"
        "  \"tools\": [\"PyTorch\", \"Docker\", \"Kubernetes\"],\n"
        "  \"summary\": \"一句话总结该职位核心要求（不超过50字）\"\n}\n"}},
      {"semantic_bridge", pv::P3_SEMANTIC_BRIDGE_V2, {"输入", "规则", "输出格式", "禁止"},
       {"## 输出格式\n{\n  \"matched_skills\": [{\"skill\": ",
        "\n  \"gap_skills\": [\"Kubernetes\"],\n  \"match_score\": 75,\n  \"skip\": false,\n"
        "  \"skip_reason\": \"\",\n  \"highlight_points\": [\"主导过日活百万的后端系统\"]\n}\n"}},
      {"generate_opener", pv::P4_GENERATE_OPENER_V2,
       {"输入", "规则（结构化ABC）:", "字数要求", "语气", "temperature", "输出格式", "禁止"},
       {R"({"opener": "...", "version": 2, "stats": {"total_chars": 120, "a_chars": 20, "b_chars": 70, "c_chars": 30}})",
        "## temperature\n0.8\n", "看到你们提到", "注意到贵司"}},
      {"harness_check", pv::P5_HARNESS_CHECK_V2, {"检查规则", "评分标准", "输出格式"},
       {R"({"passed": true|false, "score": 85, "issues": ["问题1", "问题2"], "suggestion": "修改建议"})",
        "90-100", "75-89", "50-75", "0-50"}},
      {"check_reply", pv::P6_CHECK_REPLY_V2, {"输入", "意图分类", "置信度规则", "输出格式"},
       {R"({"intent": "interested"|"neutral"|"rejected"|"need_info", "confidence": 0-100, "summary": "不超过20字"})",
        "interested", "neutral", "rejected", "need_info", "面试", "方便聊聊"}},
      {"generate_resume", pv::P7_GENERATE_RESUME_V2, {"输入", "规则", "输出结构", "禁止"},
       {R"({"sections": [{"type": "personal", "content": "姓名/电话/邮箱"}, {"type": "summary", "content": "3-5行职业摘要，突出JD关键词"}, {"type": "experience", "content": "每段经历用STAR法则重写，优先展示与JD匹配的项目"}, {"type": "education", "content": "教育背景"}, {"type": "skills", "content": "按JD排序，JD最需要的排最前"}], "version": 2})"}},
      // The drafting step reads "text"; the prompt names each input by its
      // payload key and says where a phone or WeChat number may stand.
      {"draft_reply", pv::DRAFT_REPLY_V2, {"输入", "规则", "输出格式", "禁止"},
       {"\n{\"text\": \"要发送的消息全文（一行）\"}\n", "- kind：", "- resume_text：", "- job：", "- conversation：",
        "- intent（可选）：", "reply", "follow_up", "微信号", "500字"}},
  };
  return c;
}

TEST(Prompts, TheSevenStepsAndTheDraftingStepHaveOne) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : pv::PROMPTS_V2) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"check_reply", "draft_reply", "flash_screen", "generate_opener",
                                            "generate_resume", "harness_check", "jd_parse", "semantic_bridge"}));
  for (const auto& c : cases()) EXPECT_EQ(pv::PROMPTS_V2.at(c.step), c.constant) << c.step;
  EXPECT_FALSE(pv::prompt_for("p8").has_value());
  EXPECT_FALSE(pv::prompt_for("").has_value());
  EXPECT_EQ(pv::prompt_for("jd_parse").value_or(""), pv::P2_JD_PARSE_V2);
}

TEST(Prompts, CommonFormRoleThenSections) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.step);
    const std::string text = c.constant;
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    EXPECT_NE(text.substr(text.size() - 2), "\n\n");
    auto lines = lines_of(text);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_NE(lines[0].find("30年"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].rfind("## ", 0), std::string::npos);
    EXPECT_EQ(lines[1], "");
    EXPECT_EQ(lines[2].rfind("## ", 0), 0u);

    std::vector<std::string> headings;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].rfind("## ", 0) != 0) continue;
      headings.push_back(lines[i].substr(3));
      EXPECT_EQ(lines[i - 1], "") << "no blank line before " << lines[i];
      ASSERT_LT(i + 1, lines.size());
      EXPECT_NE(lines[i + 1], "") << "empty section " << lines[i];
    }
    ASSERT_EQ(headings.size(), c.sections.size());
    for (std::size_t i = 0; i < headings.size(); ++i) {
      const std::string& want = c.sections[i];
      if (!want.empty() && want.back() == '*')
        EXPECT_EQ(headings[i].rfind(want.substr(0, want.size() - 1), 0), 0u) << headings[i];
      else
        EXPECT_EQ(headings[i], want);
    }
    // No blank lines inside a section.
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
      if (lines[i].empty() && i != 1) {
        EXPECT_EQ(lines[i + 1].rfind("## ", 0), 0u) << "after line " << i;
      }
    }
  }
}

TEST(Prompts, OutputFormatsStandAsQuoted) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.step);
    for (const auto& f : c.formats) EXPECT_NE(std::string(c.constant).find(f), std::string::npos) << f;
  }
  // P1 closes with its temperature.
  auto p1 = lines_of(pv::P1_FLASH_SCREEN_V2);
  const std::string last = p1.back();
  const std::string t = "温度：0.2";
  ASSERT_GE(last.size(), t.size());
  EXPECT_EQ(last.substr(last.size() - t.size()), t);
}

TEST(Prompts, MultiLineFormatsAreJsonWithTheirKeysInOrder) {
  struct Block {
    const char* prompt;
    std::vector<std::string> keys;
  };
  for (const Block& b :
       {Block{pv::P2_JD_PARSE_V2, {"core_skills", "important_skills", "bonus_skills", "tools", "summary"}},
        Block{pv::P3_SEMANTIC_BRIDGE_V2,
              {"matched_skills", "gap_skills", "match_score", "skip", "skip_reason", "highlight_points"}}}) {
    const std::string block = format_block(b.prompt);
    json v = json_text::parse(block);
    std::vector<std::string> keys;
    for (const auto& [k, _] : v.items()) keys.push_back(k);
    EXPECT_EQ(keys, b.keys);
    EXPECT_EQ(lines_of(block).size(), b.keys.size() + 2);
  }
  json p2 = json_text::parse(format_block(pv::P2_JD_PARSE_V2));
  EXPECT_EQ(p2["core_skills"][0]["required"], true);
  EXPECT_EQ(p2["core_skills"][0]["weight"], 5);
}

}  // namespace
}  // namespace tarvelo
