// Site profiles: the shipped ones load, a bad one is a clear error naming the
// file and the field, and a site's name can never leave the profiles' folder.
#include "core/site_profile.h"

#include "core/site_messages.h"
#include "core/site_screen.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "lib/files.h"
#include "platform/platform.h"
#include "tests/support/program.h"

namespace tarvelo {
namespace {

namespace sp = site_profile;
namespace fs = std::filesystem;

// A smallest working profile in format 1, parsed afresh on each call, so a test can change its
// copy without touching another's. The raw string passes the double backslash on to the JSON
// parser, which makes the card pattern \d+-\d+K. It has no messages, expand or chat_input_timeout,
// and since it loads, those keys may be left out.
json good() {
  return json::parse(R"({
    "format": 1, "site": "demo", "name": "示例",
    "regions": {"list": {"left": 0, "top": 0.1, "right": 0.4, "bottom": 1},
                "detail": {"left": 0.4, "top": 0.1, "right": 1, "bottom": 1},
                "chat": {"left": 0.3, "top": 0.1, "right": 1, "bottom": 1}},
    "card": {"pattern": "\\d+-\\d+K"},
    "chat_button": ["立即沟通"], "chat_input": ["请输入"], "send_button": ["发送"], "send_by": "button",
    "daily_limit": ["已达上限"], "login": ["扫码登录"], "risk": ["安全验证"]
  })");
}

// Points the program at an empty temporary folder, so the profiles a test finds are the ones it
// wrote or copied there itself. GoogleTest builds a new fixture for each test, so nothing carries
// over from one to the next.
class SiteProfiles : public ::testing::Test {
 protected:
  void SetUp() override { platform::set_env("TARVELO_APP_DIR", dir_.str()); }
  void TearDown() override { platform::set_env("TARVELO_APP_DIR", std::nullopt); }
  // Writes the text as given, without checking it, and replaces an earlier file of the same name.
  // The stream is a temporary that closes at the end of the statement, so a load right after it
  // sees the whole file.
  void put(const std::string& site, const std::string& text) {
    files::make_dirs(dir_.path() / sp::SITES_DIR);
    std::ofstream(dir_.path() / sp::SITES_DIR / (site + ".json")) << text;
  }
  test::TempDir dir_;
};

// Works on copies of the shipped profiles in the temporary folder, so the list compared after the
// loop holds these five and nothing else.
TEST_F(SiteProfiles, TheShippedProfilesLoadAndFindTheirCards) {
  fs::path shipped = fs::path(test::source_dir()) / sp::SITES_DIR;
  files::make_dirs(dir_.path() / sp::SITES_DIR);
  for (const char* site : {"boss", "lagou", "zhilian", "liepin", "51job"}) {
    SCOPED_TRACE(site);
    fs::copy_file(shipped / (std::string(site) + ".json"), dir_.path() / sp::SITES_DIR / (std::string(site) + ".json"));
    sp::Profile p = sp::load(site);
    EXPECT_EQ(p.site, site);
    EXPECT_FALSE(p.name.empty());
    EXPECT_FALSE(p.chat_button.empty());
    EXPECT_FALSE(p.risk.empty());
    // Has to stop the test rather than just note the failure, because the lines below reach
    // through p.messages.
    ASSERT_TRUE(p.messages) << "no message part";
    EXPECT_FALSE(p.messages->open.empty());
    EXPECT_FALSE(p.messages->accept.empty());
    // A header as the reply desk joins its boxes.
    std::smatch m;
    // Kept in a named string because the match results point into it; a temporary would be gone
    // before m.str() reads them.
    const std::string header = "王女士 | 澄湖证券科技 | 沟通职位：C++开发工程师";
    ASSERT_TRUE(std::regex_search(header, m, p.messages->header_regex));
    // The group numbers come from the profile, so each site's pattern may order its groups in its
    // own way as long as the numbers agree with it.
    EXPECT_EQ(m.str(p.messages->recruiter_group), "王女士");
    EXPECT_EQ(m.str(p.messages->company_group), "澄湖证券科技");
    EXPECT_EQ(m.str(p.messages->title_group), "C++开发工程师");
    // A row of the message list is known by its time label: a clock time, 昨天 or a weekday. A
    // salary such as 15-25K also has digits but must not count as a row.
    EXPECT_TRUE(std::regex_search(std::string("10:32"), p.messages->row_regex));
    EXPECT_TRUE(std::regex_search(std::string("昨天"), p.messages->row_regex));
    EXPECT_TRUE(std::regex_search(std::string("星期三"), p.messages->row_regex));
    EXPECT_FALSE(std::regex_search(std::string("15-25K"), p.messages->row_regex));
    EXPECT_FALSE(p.expand.empty());  // the reader's words for the site's expand button
  }
  // The list comes back in sorted order, digits before letters, and not in the order in which the
  // files were copied above.
  EXPECT_EQ(sp::available_sites(), (std::vector<std::string>{"51job", "boss", "lagou", "liepin", "zhilian"}));
  // Salaries as each site writes them anchor a card; other lines do not.
  const std::vector<std::tuple<const char*, const char*, bool>> salaries = {
      {"boss", "Java开发工程师 15-25K", true},     {"boss", "北京 3-5年 本科", false},
      {"lagou", "后端开发 20k-35k", true},         {"zhilian", "运营专员 8千-1.2万", true},
      {"zhilian", "8000-12000元/月", false},      {"liepin", "算法工程师 30-50k·15薪", true},
      {"51job", "测试工程师 1-1.5万", true},       {"51job", "上海-浦东新区", false}};
  // A search and not a full match, as the salary may stand behind a job title on the same line.
  // The loaded profile is a temporary, but it lives until the end of the whole expression, so
  // using its regex here is fine.
  for (const auto& [site, line, want] : salaries)
    EXPECT_EQ(std::regex_search(std::string(line), sp::load(site).card_regex), want) << site << ": " << line;
}

TEST_F(SiteProfiles, ABadProfileIsAClearErrorNamingTheField) {
  // One way to spoil a good profile, and the part of the error text that must name what was
  // spoilt.
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    const char* message_part;
  };
  // Each change breaks one rule and leaves the rest valid, so the message can be tied to that
  // rule. The misspelt chat_buton is added beside the correct key, so nothing is missing and just
  // the unknown key can be refused. The region turned round has left 0.9 and right 0.2, both
  // within 0 to 1, so it is their order that fails. Format 3 is used because 1 and 2 are both
  // accepted.
  const std::vector<Case> cases = {
      {"missing chat button", [](json& j) { j.erase("chat_button"); }, "缺少 chat_button"},
      {"empty word list", [](json& j) { j["risk"] = json::array(); }, "risk 至少要有一个词"},
      {"an empty word", [](json& j) { j["chat_input"] = json::array({""}); }, "chat_input 中有空文字"},
      {"a word that is not text", [](json& j) { j["login"] = json::array({1}); }, "login 中每一项都应是文字"},
      {"misspelt key", [](json& j) { j["chat_buton"] = json::array({"x"}); }, "未知的键 chat_buton"},
      {"region outside the screen", [](json& j) { j["regions"]["list"]["right"] = 1.5; }, "regions.list.right"},
      {"region turned round", [](json& j) { j["regions"]["chat"]["left"] = 0.9; j["regions"]["chat"]["right"] = 0.2; },
       "regions.chat"},
      {"missing region", [](json& j) { j["regions"].erase("detail"); }, "缺少 regions.detail"},
      {"bad pattern", [](json& j) { j["card"]["pattern"] = "(\\d+"; }, "card.pattern 不是有效的正则表达式"},
      {"send by something else", [](json& j) { j["send_by"] = "mouse"; }, "send_by"},
      {"a button without its words", [](json& j) { j.erase("send_button"); }, "send_button"},
      {"site differs from the file", [](json& j) { j["site"] = "other"; }, "与文件名相同"},
      {"another format", [](json& j) { j["format"] = 3; }, "format"},
      {"a time-out out of range", [](json& j) { j["chat_input_timeout"] = 0; }, "chat_input_timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from a new good profile each time, so the faults of earlier cases don't add up.
    json j = good();
    c.change(j);
    put("demo", j.dump());
    try {
      sp::load("demo");
      ADD_FAILURE() << "loaded";
    } catch (const sp::ProfileError& e) {
      std::string m = e.what();
      // The message gives the path relative to the program's folder, with forward slashes, which
      // is what a user needs to find the file.
      EXPECT_NE(m.find("core/sites/demo.json"), std::string::npos) << m;
      EXPECT_NE(m.find(c.message_part), std::string::npos) << m;
    }
  }
  // The good one loads, with "enter" needing no send button.
  json j = good();
  // The same missing send_button was an error in the cases above, where send_by was "button"; the
  // words are required just for that way of sending.
  j["send_by"] = "enter";
  j.erase("send_button");
  put("demo", j.dump());
  EXPECT_EQ(sp::load("demo").send_by, sp::SendBy::enter);
  // JSON cut off in the middle must also arrive as a ProfileError, so callers need not catch the
  // parser's own exception.
  put("broken", "{\"format\": 1,");
  EXPECT_THROW(sp::load("broken"), sp::ProfileError);
}

// A valid message part to put under "messages" in a format 2 profile. A raw string ends at the
// first closing bracket followed directly by a quote, so a pattern ending in a bracket would cut
// this one short; the header pattern has a $ in between.
json messages_part() {
  return json::parse(R"({
    "open": ["消息"], "list_anchor": ["全部消息"], "conversation_anchor": ["请输入消息"],
    "regions": {"open": {"left": 0, "top": 0, "right": 1, "bottom": 0.1},
                "list": {"left": 0, "top": 0.1, "right": 0.3, "bottom": 1},
                "header": {"left": 0.3, "top": 0.1, "right": 1, "bottom": 0.2},
                "conversation": {"left": 0.3, "top": 0.2, "right": 1, "bottom": 0.9}},
    "row_pattern": "^\\d{1,2}:\\d{2}$",
    "unread": {"by": ["badge", "dot"], "zone": {"left": 0, "right": 0.2}},
    "header": {"pattern": "^(.+?) \\| (.+?) \\| (.+)$", "recruiter": 1, "company": 2, "title": 3},
    "recruiter_side": "left",
    "cards": {"resume_request": ["想要一份您的附件简历"], "accept": ["同意"], "decline": ["拒绝"]}
  })");
}

TEST_F(SiteProfiles, TheMessagePartIsCheckedLikeTheRest) {
  // Format 1 without one loads as before; format 2 with one reads it.
  put("demo", good().dump());
  EXPECT_FALSE(sp::load("demo").messages);
  json j = good();
  // Must go together with the message part: the first case below shows that format 1 with messages
  // is refused.
  j["format"] = 2;
  j["messages"] = messages_part();
  put("demo", j.dump());
  sp::Profile p = sp::load("demo");
  ASSERT_TRUE(p.messages);
  EXPECT_TRUE(p.messages->by_badge);
  EXPECT_TRUE(p.messages->by_dot);
  EXPECT_EQ(p.messages->recruiter_side, site_messages::Side::left);
  EXPECT_EQ(p.messages->title_group, 3);
  // Card words left out of the profile give an empty list, not an error. The accept words are
  // different: the cases below show that a resume_request card without them is refused.
  EXPECT_TRUE(p.messages->phone_exchange.empty());
  EXPECT_EQ(p.messages->screen_timeout, 10.0);  // the wait for a slow page, when the profile names none
  j["messages"]["screen_timeout"] = 25;
  put("demo", j.dump());
  EXPECT_EQ(sp::load("demo").messages->screen_timeout, 25.0);
  // Taken out again so that the cases below start from the plain document; each of them copies j.
  j["messages"].erase("screen_timeout");

  struct Case {
    const char* name;
    std::function<void(json&)> change;
    const char* message_part;
  };
  // As in the table for the main part, with full paths such as messages.regions.header.bottom in
  // the expected text. Title group 4 is one more than the three groups of the header pattern. The
  // case that names nobody has to erase both recruiter and company, since one of them is enough.
  // The wait must be a number from 1 to 120, so both 0 and the text "10" are refused.
  const std::vector<Case> cases = {
      {"a message part in format 1", [](json& d) { d["format"] = 1; }, "messages 须用 format 2"},
      {"misspelt key", [](json& d) { d["messages"]["unred"] = 1; }, "messages 中有未知的键 unred"},
      {"no way in", [](json& d) { d["messages"].erase("open"); }, "缺少 messages.open"},
      {"no list anchor", [](json& d) { d["messages"]["list_anchor"] = json::array(); },
       "messages.list_anchor 至少要有一个词"},
      {"region outside the screen", [](json& d) { d["messages"]["regions"]["header"]["bottom"] = 2; },
       "messages.regions.header.bottom"},
      {"missing region", [](json& d) { d["messages"]["regions"].erase("conversation"); },
       "缺少 messages.regions.conversation"},
      {"bad row pattern", [](json& d) { d["messages"]["row_pattern"] = "(\\d"; }, "messages.row_pattern 不是有效的正则"},
      {"unknown unread way", [](json& d) { d["messages"]["unread"]["by"] = json::array({"glow"}); },
       "messages.unread.by"},
      {"zone turned round", [](json& d) { d["messages"]["unread"]["zone"] = {{"left", 0.5}, {"right", 0.1}}; },
       "messages.unread.zone"},
      {"group beyond the pattern", [](json& d) { d["messages"]["header"]["title"] = 4; }, "messages.header.title"},
      {"header naming nobody", [](json& d) { d["messages"]["header"].erase("recruiter"); d["messages"]["header"].erase("company"); },
       "recruiter 或 company"},
      {"side in the middle", [](json& d) { d["messages"]["recruiter_side"] = "middle"; }, "messages.recruiter_side"},
      {"no wait at all", [](json& d) { d["messages"]["screen_timeout"] = 0; },
       "messages.screen_timeout 应在 1 到 120 秒之间"},
      {"a wait in words", [](json& d) { d["messages"]["screen_timeout"] = "10"; }, "messages.screen_timeout 应为秒数"},
      {"card without its buttons", [](json& d) { d["messages"]["cards"].erase("accept"); },
       "缺少 messages.cards.accept"},
      {"a card word that is not text", [](json& d) { d["messages"]["cards"]["wechat_exchange"] = json::array({7}); },
       "messages.cards.wechat_exchange 中每一项都应是文字"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, so that j stays valid for the next case.
    json d = j;
    c.change(d);
    put("demo", d.dump());
    try {
      sp::load("demo");
      ADD_FAILURE() << "loaded";
    } catch (const sp::ProfileError& e) {
      std::string m = e.what();
      EXPECT_NE(m.find("core/sites/demo.json"), std::string::npos) << m;
      EXPECT_NE(m.find(c.message_part), std::string::npos) << m;
    }
  }
}

TEST_F(SiteProfiles, SiteNamesCannotLeaveTheFolder) {
  put("demo", good().dump());
  // "demo.json" is refused although a file of that name exists, because the extension is added by
  // the loader. The long name has 33 characters, all of a kind accepted elsewhere, so it fails for
  // its length.
  for (const char* bad : {"../demo", "sites/demo", "Demo", "demo.json", "-demo", "", "a b",
                          "abcdefghijklmnopqrstuvwxyz0123456"})
    EXPECT_FALSE(sp::valid_site_name(bad)) << bad;
  // A digit may come first, and an underscore or hyphen may stand inside a name; a leading hyphen
  // is refused above.
  for (const char* ok : {"boss", "51job", "my_site", "x-y"}) EXPECT_TRUE(sp::valid_site_name(ok)) << ok;
  // Outside the folder, beside it: never read.
  std::ofstream(dir_.path() / "core" / "evil.json") << good().dump();
  // From core/sites, "../evil" leads exactly to the file just written. The text of the error
  // matters here: that file's site is "demo", so having read it could also end in a ProfileError,
  // but one about the name of the file. 无效 shows that the name itself was turned down.
  try {
    sp::load("../evil");
    ADD_FAILURE() << "loaded";
  } catch (const sp::ProfileError& e) {
    EXPECT_NE(std::string(e.what()).find("无效"), std::string::npos) << e.what();
  }
  // An empty name means that no site was chosen yet, so it gets a request to choose one instead of
  // the words for an invalid name.
  try {
    sp::load("");
    ADD_FAILURE() << "loaded";
  } catch (const sp::ProfileError& e) {
    EXPECT_NE(std::string(e.what()).find("请先在设置中选择招聘网站"), std::string::npos) << e.what();
  }
  // A well-formed name without a file behind it is reported through the same exception type.
  EXPECT_THROW(sp::load("nosuch"), sp::ProfileError);
}

// A user adds or fixes a site in the data folder: the same checks, and a file
// of the same name as the program's own is the one used (and the list says so).
TEST_F(SiteProfiles, AUsersOwnProfileIsReadFromTheDataFolderAndWins) {
  put("demo", good().dump());
  // The counterpart of put() for the user's folder. Binary mode keeps the bytes, and so the file's
  // size, just as given on every platform.
  auto mine = [&](const std::string& site, const std::string& text) {
    files::make_dirs(dir_.path() / sp::USER_SITES_DIR);
    std::ofstream(dir_.path() / sp::USER_SITES_DIR / (site + ".json"), std::ios::binary) << text;
  };
  EXPECT_FALSE(sp::load("demo").user_file);
  json fixed = good();
  fixed["name"] = "我改过的示例";
  fixed["expand"] = {"展开详情"};
  mine("demo", fixed.dump());
  json added = good();
  added["site"] = "mysite";
  added["name"] = "我加的网站";
  mine("mysite", added.dump());
  sp::Profile p = sp::load("demo");
  EXPECT_EQ(p.name, "我改过的示例");
  EXPECT_TRUE(p.user_file);
  EXPECT_EQ(p.expand, std::vector<std::string>{"展开详情"});
  EXPECT_EQ(sp::load("mysite").name, "我加的网站");
  // "demo" now exists in both folders but is listed once.
  EXPECT_EQ(sp::available_sites(), (std::vector<std::string>{"demo", "mysite"}));
  auto sites = sp::list_sites();
  ASSERT_EQ(sites.size(), 2u);
  // The entries follow the sorted names, so index 0 is demo, which hides the program's file, and
  // index 1 is mysite, which has nothing to replace.
  EXPECT_TRUE(sites[0].user_file && sites[0].replaces) << sites[0].error;
  EXPECT_TRUE(sites[1].user_file && !sites[1].replaces);
  EXPECT_EQ(sites[1].name, "我加的网站");

  // The user's file is checked as the program's are; what is wrong is said, naming it.
  json bad = good();
  // The program's own demo is still there and valid, yet loading must fail: a broken user file is
  // not quietly passed over in favour of it.
  bad.erase("risk");
  mine("demo", bad.dump());
  try {
    sp::load("demo");
    ADD_FAILURE() << "a bad user profile loaded";
  } catch (const sp::ProfileError& e) {
    EXPECT_NE(std::string(e.what()).find("sites"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("risk"), std::string::npos) << e.what();
  }
  // Listing doesn't throw on a bad profile; the entry stays in the list and carries the error
  // text.
  EXPECT_FALSE(sp::list_sites()[0].error.empty());
  // Too large a file is not read at all.
  mine("demo", std::string(sp::MAX_PROFILE_BYTES + 1, ' '));
  EXPECT_THROW(
      try { sp::load("demo"); } catch (const sp::ProfileError& e) {
        EXPECT_NE(std::string(e.what()).find("太大"), std::string::npos) << e.what();
        throw;
      },
      sp::ProfileError);
  // A link out of the folder is refused (where links can be made).
  fs::remove(dir_.path() / sp::USER_SITES_DIR / "demo.json");
  // The target is a valid profile for demo, so where it lies is the one thing left to refuse.
  std::ofstream(dir_.path() / "elsewhere.json") << fixed.dump();
  std::error_code ec;
  fs::create_symlink(dir_.path() / "elsewhere.json", dir_.path() / sp::USER_SITES_DIR / "demo.json", ec);
  if (!ec) {
    try {
      sp::load("demo");
      ADD_FAILURE() << "a profile outside the folder was read";
    } catch (const sp::ProfileError& e) {
      EXPECT_NE(std::string(e.what()).find("文件夹之外"), std::string::npos) << e.what();
    }
  }
}

TEST(SiteRegions, FractionsToPixels) {
  sp::Region r{0.25, 0.1, 0.75, 1.0};
  // On 1280 by 800: x is 0.25 * 1280 = 320, y is 0.1 * 800 = 80, the width is (0.75 - 0.25) * 1280
  // = 640 and the height is (1.0 - 0.1) * 800 = 720.
  auto p = r.pixels(1280, 800);
  EXPECT_EQ(p.x, 320);
  EXPECT_EQ(p.y, 80);
  EXPECT_EQ(p.w, 640);
  EXPECT_EQ(p.h, 720);
  EXPECT_TRUE(r.contains(320, 80, 1280, 800));
  // The right and bottom edges belong to the region: 0.75 * 1280 is 960 and 1.0 * 800 is 800. One
  // pixel left of 320 or above 80 is outside.
  EXPECT_TRUE(r.contains(960, 800, 1280, 800));
  EXPECT_FALSE(r.contains(319, 400, 1280, 800));
  EXPECT_FALSE(r.contains(500, 79, 1280, 800));
}

// Where a card's line holds more than the company ("星河科技 · 北京 · 3-5年"),
// the profile says where the company ends; the job is then named, and known,
// by the company alone.
TEST(SiteCards, TheCompanyEndsWhereTheProfileSays) {
  struct Case {
    std::vector<std::string> ends;
    std::vector<std::string> company_boxes;  // the company line as OCR split it
    std::string company;
  };
  // With several marks the earliest in the line wins, whatever its place in the list: "北辰金融 · 深圳 |
  // 1-3年" is cut at the dot, not at the bar. Blanks before the mark go too, and a mark that OCR
  // put in a box of its own works like one inside the text.
  const std::vector<Case> cases = {
      {{}, {"星河科技 · 北京 · 3-5年"}, "星河科技 · 北京 · 3-5年"},
      {{"·"}, {"星河科技 · 北京 · 3-5年"}, "星河科技"},
      {{"·"}, {"星河科技·北京·3-5年"}, "星河科技"},
      {{"·"}, {"星河科技", "·", "北京"}, "星河科技"},
      {{"·", "|"}, {"云帆数据 | 上海"}, "云帆数据"},
      {{"·", "|"}, {"北辰金融 · 深圳 | 1-3年"}, "北辰金融"},
      {{"·"}, {"云帆数据"}, "云帆数据"},
      // A line that begins with the mark keeps its whole text: no company is
      // better than an empty one.
      {{"·"}, {"· 北京"}, "· 北京"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.company_boxes.front());
    sp::Profile p = sp::parse(good(), "demo", "sites/demo.json");
    // Set straight on the parsed profile, before the screen is built from it; reading the marks
    // from JSON is tested at the end.
    p.company_ends = c.ends;
    site_screen::Screen screen(p, nullptr, false);
    site_screen::Look l;
    l.w = 1000;
    l.h = 800;
    l.seen = true;
    // Title and salary share the row at y 100, and the company line follows at y 126. The list
    // region of good() covers x 0 to 400 and y 80 to 800 on this 1000 by 800 look, so the boxes
    // lie inside it. Just "30-45K" fits the card pattern; "3-5年" lacks the K and starts no second
    // card.
    l.items.push_back({"后端开发工程师", 20, 100, 140, 20, 0.99});
    l.items.push_back({"30-45K", 200, 100, 60, 20, 0.99});
    int x = 20;
    for (const auto& t : c.company_boxes) {
      l.items.push_back({t, x, 126, 120, 20, 0.99});
      // Boxes are 120 wide with a gap of 10, so three of them start at 20, 150 and 280 and the
      // last ends at 400, the region's right edge.
      x += 130;
    }
    auto cards = screen.cards(l);
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_EQ(cards[0].title, "后端开发工程师");
    EXPECT_EQ(cards[0].company, c.company);
    EXPECT_EQ(cards[0].salary, "30-45K");
  }
  // Read from the file, checked like the other word lists.
  json doc = good();
  doc["card"]["company_ends"] = {"·", "|"};
  EXPECT_EQ(sp::parse(doc, "demo", "sites/demo.json").company_ends, (std::vector<std::string>{"·", "|"}));
  // An empty mark would be found at the start of any text, so it is refused when the profile is
  // parsed, with the field named.
  doc["card"]["company_ends"] = {""};
  try {
    sp::parse(doc, "demo", "sites/demo.json");
    ADD_FAILURE() << "an empty mark was taken";
  } catch (const sp::ProfileError& e) {
    EXPECT_NE(std::string(e.what()).find("card.company_ends"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace tarvelo
