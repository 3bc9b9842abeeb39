/*
 * Turns a picture of the browser window into text boxes and answers questions about the page from
 * them. look comes first: it captures the window, has the text recognised and returns a Look with
 * boxes in screen coordinates. The other queries take that Look together with regions or words and
 * capture nothing themselves. Screen keeps the last picture and its boxes in picture coordinates,
 * so that with changes_only_ set the next look can have read_changes recognise just the part that
 * differs. Text is mostly compared through comparable, which drops spacing and punctuation.
 */
#include "core/site_screen.h"

#include <algorithm>
#include <tuple>

#include "core/jd_reader.h"
#include "core/screenshot.h"
#include "lib/utf8.h"

namespace tarvelo::site_screen {
namespace {

constexpr std::size_t TITLE_PREFIX = 6;     // characters of the card's title the job page must show
constexpr std::size_t CONFIRM_PREFIX = 10;  // characters of the opener that must show after sending
constexpr std::size_t MAX_LINE_BYTES = 400; // longest OCR line matched against the card pattern

// The UTF-8 sequences of `s`, one per code point (an invalid one as its bytes).
std::vector<std::string> code_points(const std::string& s) {
  // The loop advances by the decoded length, so it ends only if decode reports at least one byte
  // for invalid input too.
  std::vector<std::string> out;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = utf8::decode(s, i).length;
    out.push_back(s.substr(i, n));
    i += n;
  }
  return out;
}

char32_t decode(const std::string& cp) { return utf8::decode(cp, 0).code_point; }

// Outside ASCII everything counts as a word character unless listed below, so Chinese text stays.
bool is_word_char(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  // CJK punctuation, full-width forms' punctuation, general punctuation.
  if (c >= 0x2000 && c <= 0x206F) return false;
  if (c >= 0x3000 && c <= 0x303F) return false;
  // The gaps between this range and the next three leave full-width digits and letters as word
  // characters.
  if (c >= 0xFF00 && c <= 0xFF0F) return false;
  if (c >= 0xFF1A && c <= 0xFF20) return false;
  if (c >= 0xFF3B && c <= 0xFF40) return false;
  if (c >= 0xFF5B && c <= 0xFF65) return false;
  if (c == 0xA0 || c == 0x85 || c == 0xB7) return false;
  return true;
}

// Bytes of multi-byte UTF-8 characters are 0x80 or above, so they are never changed.
std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Unlike comparable, this keeps punctuation and case, so the card keys built from it stay more
// distinct.
std::string no_spaces(const std::string& s) {
  std::string out;
  for (const std::string& cp : code_points(s))
    if (!jd_reader::is_space(decode(cp))) out += cp;
  return out;
}

}  // namespace

// A plain byte search: case and spacing count. An empty list matches nothing, while an empty word
// would match every text.
bool contains_any(const std::string& text, const std::vector<std::string>& words) {
  for (const auto& w : words)
    if (text.find(w) != std::string::npos) return true;
  return false;
}

// Reduces text to what recognition is least likely to vary: "Java 工程师（北京）" becomes "java工程师北京".
std::string comparable(const std::string& text) {
  std::string out;
  for (const std::string& cp : code_points(text))
    if (is_word_char(decode(cp))) out += cp;
  return lower_ascii(out);
}

// Slides the first n characters of needle along hay and counts the differing positions. Wrong
// characters can be forgiven, but a missing or an extra one shifts the rest and normally fails.
// With n = 6, one wrong character in six still matches; a needle of five must match exactly.
bool contains_prefix(const std::string& hay, const std::string& needle, std::size_t n) {
  auto h = code_points(hay), nd = code_points(needle);
  if (nd.size() > n) nd.resize(n);
  // Nothing to look for counts as found, so a caller for whom that matters tests it first, as
  // shows_title does.
  if (nd.empty()) return true;
  if (h.size() < nd.size()) return false;
  // One character read wrongly is forgiven in six or more, never in fewer
  // (titles that differ by one character are other jobs).
  const int allowed = nd.size() >= 6 ? 1 : 0;
  for (std::size_t i = 0; i + nd.size() <= h.size(); ++i) {
    int wrong = 0;
    for (std::size_t k = 0; k < nd.size() && wrong <= allowed; ++k)
      if (h[i + k] != nd[k]) ++wrong;
    if (wrong <= allowed) return true;
  }
  return false;
}

namespace {
struct Rect {
  int x0, y0, x1, y1;  // x1, y1 exclusive
  bool empty() const { return x1 <= x0 || y1 <= y0; }
  // True for any overlap, even for a box wholly inside; touching is not enough. A box with x 10
  // and w 5 is not cut by a rectangle that starts at 15.
  bool cuts(const ocr::OcrItem& b) const { return b.x < x1 && b.x + b.w > x0 && b.y < y1 && b.y + b.h > y0; }
};
constexpr int CHANGE_MARGIN = 24;  // px around the changed pixels
}  // namespace

// Finds one rectangle around all changed pixels, recognises that part again and keeps the old
// boxes elsewhere. before_items must belong to before, and boxes are in picture coordinates both
// going in and coming out.
ocr::OcrResult read_changes(const platform::Image& before, const ocr::OcrResult& before_items,
                            const platform::Image& now,
                            const std::function<ocr::OcrResult(const platform::Image&)>& ocr) {
  const int w = now.width, h = now.height;
  if (before.width != w || before.height != h || before.rgb.size() != now.rgb.size()) return ocr(now);
  // Starts inside out, so the first changed row sets all four edges, and it stays empty when no
  // row differs.
  Rect r{w, h, 0, 0};
  const std::size_t row = static_cast<std::size_t>(w) * 3;
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* a = before.rgb.data() + y * row;
    const std::uint8_t* b = now.rgb.data() + y * row;
    if (std::equal(a, a + row, b)) continue;
    int first = 0, last = w - 1;
    while (first < w && std::equal(a + first * 3, a + first * 3 + 3, b + first * 3)) ++first;
    while (last > first && std::equal(a + last * 3, a + last * 3 + 3, b + last * 3)) --last;
    r.x0 = std::min(r.x0, first);
    r.x1 = std::max(r.x1, last + 1);
    r.y0 = std::min(r.y0, y);
    r.y1 = std::max(r.y1, y + 1);
  }
  // Identical pictures cost no recognition at all.
  if (r.empty()) return before_items;
  r = {std::max(0, r.x0 - CHANGE_MARGIN), std::max(0, r.y0 - CHANGE_MARGIN), std::min(w, r.x1 + CHANGE_MARGIN),
       std::min(h, r.y1 + CHANGE_MARGIN)};
  // A box that the rectangle cuts is read again whole.
  for (bool grew = true; grew;) {
    // Growing around one box can cut into another, so the passes repeat until one changes nothing.
    // This ends because the rectangle only grows and is held within the picture.
    grew = false;
    for (const auto& b : before_items)
      if (r.cuts(b)) {
        Rect u{std::max(0, std::min(r.x0, b.x - 4)), std::max(0, std::min(r.y0, b.y - 4)),
               std::min(w, std::max(r.x1, b.x + b.w + 4)), std::min(h, std::max(r.y1, b.y + b.h + 4))};
        // A box already inside still counts as cut, so growth is judged by the edges; otherwise
        // the loop would never end.
        if (u.x0 != r.x0 || u.y0 != r.y0 || u.x1 != r.x1 || u.y1 != r.y1) r = u, grew = true;
      }
  }
  // Most of the screen changed: read it whole.
  if (static_cast<double>(r.x1 - r.x0) * (r.y1 - r.y0) > 0.6 * w * h) return ocr(now);
  platform::Image crop;
  crop.width = r.x1 - r.x0;
  crop.height = r.y1 - r.y0;
  crop.rgb.resize(static_cast<std::size_t>(crop.width) * crop.height * 3);
  for (int y = 0; y < crop.height; ++y)
    std::copy_n(now.rgb.data() + (r.y0 + y) * row + r.x0 * 3, crop.width * 3,
                crop.rgb.data() + static_cast<std::size_t>(y) * crop.width * 3);
  ocr::OcrResult out;
  // Uses the same test as the growing loop, so each old box is either kept here or lies whole in
  // the crop and is read again, never both.
  for (const auto& b : before_items)
    if (!r.cuts(b)) out.push_back(b);
  for (auto b : ocr(crop)) {
    // Recognition counts from the crop's corner; this moves the box back to the picture's.
    b.x += r.x0;
    b.y += r.y0;
    out.push_back(b);
  }
  // Reading order: top to bottom, then left to right.
  std::stable_sort(out.begin(), out.end(),
                   [](const ocr::OcrItem& a, const ocr::OcrItem& b) { return std::tie(a.y, a.x) < std::tie(b.y, b.x); });
  return out;
}

// ------------------------------------------------------------ the screen

Screen::Screen(site_profile::Profile profile, Ocr ocr, bool changes_only)
    : profile_(std::move(profile)), ocr_(std::move(ocr)), changes_only_(changes_only) {}

// Region fractions refer to the window, so its corner is added to get screen pixels.
site_profile::Region::Pixels pixels(const Look& l, const site_profile::Region& r) {
  auto p = r.pixels(l.w, l.h);
  p.x += l.x;
  p.y += l.y;
  return p;
}

// A box belongs where its centre lies, so text that straddles a border is not tested by its edges.
bool inside(const Look& l, const site_profile::Region& r, const ocr::OcrItem& b) {
  return r.contains(centre_x(b) - l.x, centre_y(b) - l.y, l.w, l.h);
}

// Compares position, size and text of the boxes in the region, whatever their order. A window that
// moved, or a box that shifted by one pixel, makes the looks differ.
bool same_in(const Look& a, const Look& b, const site_profile::Region& r) {
  if (a.x != b.x || a.y != b.y || a.w != b.w || a.h != b.h) return false;
  auto in = [&](const Look& l) {
    std::vector<std::tuple<int, int, int, int, std::string>> out;
    for (const auto& box : l.items)
      if (inside(l, r, box)) out.emplace_back(box.x, box.y, box.w, box.h, box.text);
    std::sort(out.begin(), out.end());
    return out;
  };
  return in(a) == in(b);
}

Look Screen::look(const Area& window) {
  Look l;
  l.x = window.x;
  l.y = window.y;
  l.w = window.w;
  l.h = window.h;
  const platform::Point screen = platform::screen_size();
  // Only the part on the screen is captured, while l keeps the whole window so that region
  // fractions still fit. For a window at x -100 with width 1000, the capture starts at 0 and is
  // 900 wide, and fraction 0.5 still means screen x 400.
  const int x0 = std::max(0, window.x), y0 = std::max(0, window.y);
  const int x1 = std::min(screen.x, window.x + window.w), y1 = std::min(screen.y, window.y + window.h);
  // Returns before seen is set, which tells an off-screen window from one that shows no text.
  if (x1 <= x0 || y1 <= y0) return l;
  platform::Image img = screenshot::region(x0, y0, x1 - x0, y1 - y0);
  ocr::OcrResult items;
  // Size is compared but not position: the kept boxes count from the picture's corner, so they
  // also fit a window that has moved.
  if (changes_only_ && last_image_.width == img.width && last_image_.height == img.height && !last_image_.rgb.empty())
    items = read_changes(last_image_, last_items_, img, ocr_);
  else
    items = ocr_(img);
  last_image_ = std::move(img);
  // Must be stored before the shift below, since read_changes expects picture coordinates.
  last_items_ = items;
  last_area_ = {x0, y0, x1 - x0, y1 - y0};
  for (auto b : items) {
    b.x += x0;
    b.y += y0;
    const int cx = centre_x(b), cy = centre_y(b);
    if (cx >= x0 && cx < x1 && cy >= y0 && cy < y1) l.items.push_back(b);
  }
  l.seen = true;
  return l;
}

Look Screen::look() {
  const platform::Point screen = platform::screen_size();
  return look(Area{0, 0, screen.x, screen.y});
}

// Boxes are taken in the order of the look and the first hit ends the search; the order of the
// tests matters only within one box.
std::optional<std::string> Screen::risk(const Look& l) const {
  for (const auto& b : l.items) {
    if (contains_any(b.text, profile_.risk)) return "网站出现了安全验证或风险提示（“" + b.text + "”），请先在浏览器中处理";
    if (contains_any(b.text, profile_.daily_limit)) return "网站提示今日沟通已达上限（“" + b.text + "”）";
    if (contains_any(b.text, profile_.login)) return "网站要求登录（“" + b.text + "”），请先登录";
    // For words too common to search for inside longer text: "登录" here matches a box " 登录 " but
    // not "登录后查看".
    std::string whole = jd_reader::strip(b.text);
    for (const auto& w : profile_.login_exact)
      if (whole == w) return "网站要求登录（“" + b.text + "”），请先登录";
  }
  return std::nullopt;
}

// Returns the first match in the order of the look, not the best one.
std::optional<ocr::OcrItem> Screen::find_in(const Look& l, const site_profile::Region& r,
                                              const std::vector<std::string>& words) const {
  for (const auto& b : l.items)
    if (inside(l, r, b) && contains_any(b.text, words)) return b;
  return std::nullopt;
}

namespace {

// The boxes of one line of the list, left to right.
struct Line {
  // Points into the Look's items, so a Line must not outlive that Look.
  std::vector<const ocr::OcrItem*> boxes;
  int top = 0, bottom = 0;
  const ocr::OcrItem* anchor = nullptr;  // the box holding the salary, if any
};

// Leaves out a box by its address, so another box with the same text stays.
std::string line_text(const Line& line, const ocr::OcrItem* leave_out = nullptr) {
  std::string out;
  for (const ocr::OcrItem* b : line.boxes) {
    if (b == leave_out) continue;
    std::string t = jd_reader::strip(b->text);
    if (t.empty()) continue;
    if (!out.empty()) out += " ";
    out += t;
  }
  return out;
}

// The company of a card's company line: what stands before the first of
// `ends` (the whole line when none of them stands after some text).
std::string company_of(const std::string& line, const std::vector<std::string>& ends) {
  // The earliest position wins, whatever the order of ends: with "|" and "·", the line "甲公司 · 北京 |
  // 3年" gives "甲公司".
  std::size_t cut = std::string::npos;
  for (const std::string& e : ends) {
    const std::size_t at = line.find(e);
    if (at != std::string::npos && at < cut) cut = at;
  }
  if (cut == std::string::npos) return line;
  std::string before = jd_reader::strip(line.substr(0, cut));
  // A line that begins with a separator has nothing before it and is kept whole.
  return before.empty() ? line : before;
}

}  // namespace

// Groups the list's boxes into lines, takes each line with a match of the card pattern as the
// anchor of one card, shares the other lines out among the anchors and then reads title, company
// and salary from each block. Without an anchor there are no cards.
std::vector<Card> Screen::cards(const Look& l) const {
  std::vector<const ocr::OcrItem*> in_list;
  for (const auto& b : l.items)
    if (inside(l, profile_.list, b)) in_list.push_back(&b);
  std::stable_sort(in_list.begin(), in_list.end(), [](auto* a, auto* b) { return centre_y(*a) < centre_y(*b); });
  // Lines: boxes whose middles lie within the first box's height.
  std::vector<Line> lines;
  for (const ocr::OcrItem* b : in_list) {
    if (!lines.empty()) {
      // Compares with the first box and not the latest, so slightly stepped boxes cannot chain
      // several lines into one. This needs the order by height, which is why the sort from left to
      // right waits until all lines are complete.
      const ocr::OcrItem* first = lines.back().boxes.front();
      if (centre_y(*b) >= first->y && centre_y(*b) <= first->y + first->h) {
        lines.back().boxes.push_back(b);
        lines.back().bottom = std::max(lines.back().bottom, b->y + b->h);
        continue;
      }
    }
    lines.push_back(Line{{b}, b->y, b->y + b->h, nullptr});
  }
  std::vector<std::size_t> anchors;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto& line = lines[i];
    std::sort(line.boxes.begin(), line.boxes.end(), [](auto* a, auto* b) { return a->x < b->x; });
    // The leftmost match becomes the anchor, so one line yields at most one card.
    for (const ocr::OcrItem* b : line.boxes)
      if (b->text.size() <= MAX_LINE_BYTES && std::regex_search(b->text, profile_.card_regex)) {
        line.anchor = b;
        break;
      }
    if (line.anchor) anchors.push_back(i);
  }
  if (anchors.empty()) return {};
  // Needs a line below i; the callers keep i short of the last line.
  auto gap = [&](std::size_t i) { return lines[i + 1].top - lines[i].bottom; };  // below line i
  // Between two anchors the block boundary is the widest gap.
  std::vector<std::size_t> first(anchors.size()), last(anchors.size());
  for (std::size_t k = 0; k + 1 < anchors.size(); ++k) {
    std::size_t cut = anchors[k];  // the last line of card k
    for (std::size_t i = anchors[k]; i < anchors[k + 1]; ++i)
      if (gap(i) > gap(cut)) cut = i;
    last[k] = cut;
    first[k + 1] = cut + 1;
  }
  // Above the first anchor and below the last: as many lines as the
  // neighbouring card has there, and only lines set close together.
  auto tight = [&](std::size_t i) {
    const int h = lines[i].bottom - lines[i].top;
    return gap(i) <= std::max(4, h);
  };
  {
    // With several cards the line count of the second card decides alone: in the example it has 4
    // - 3 = 1 line above its anchor, so the first card takes one too. A single card has no such
    // model and takes lines for as long as they are tight.
    std::size_t want = anchors.size() > 1 ? anchors[1] - first[1] : lines.size();
    std::size_t f = anchors[0];
    while (f > 0 && want > 0 && (anchors.size() > 1 || tight(f - 1))) --f, --want;
    first[0] = f;
  }
  {
    const std::size_t k = anchors.size() - 1;
    // The same downwards: the card before has 2 - 1 = 1 line below its anchor, so the last card
    // takes at most one.
    std::size_t want = k > 0 ? last[k - 1] - anchors[k - 1] : lines.size();
    std::size_t e = anchors[k];
    while (e + 1 < lines.size() && want > 0 && (k > 0 || tight(e))) ++e, --want;
    last[k] = e;
  }
  std::vector<Card> out;
  for (std::size_t k = 0; k < anchors.size(); ++k) {
    const Line& at = lines[anchors[k]];
    // The match refers into the anchor's text, which stays in the Look while m is used.
    std::smatch m;
    std::regex_search(at.anchor->text, m, profile_.card_regex);
    Card c;
    c.salary = m.str(0);
    // The title: the block's first line, without the salary.
    std::size_t title_line = first[k];
    std::string title = title_line == anchors[k] ? line_text(at, at.anchor) : line_text(lines[title_line]);
    // A title and salary read as one box: the title is what stands before the salary.
    if (title.empty() && title_line == anchors[k])
      title = jd_reader::strip(at.anchor->text.substr(0, static_cast<std::size_t>(m.position(0))));
    // The last resort is the anchor's whole text, so a card does not end up without a title.
    if (title.empty()) title = jd_reader::strip(at.anchor->text);
    c.title = title;
    // The first line below the title that has text and is not the salary's.
    for (std::size_t i = title_line + 1; i <= last[k] && c.company.empty(); ++i)
      if (i != anchors[k]) c.company = line_text(lines[i]);
    // The salary's line beside a title of its own line: what else it holds.
    if (c.company.empty() && title_line != anchors[k]) c.company = line_text(at, at.anchor);
    c.company = company_of(c.company, profile_.company_ends);
    // Spaces are dropped so that different spacing in two readings does not make one card look
    // like two.
    c.key = no_spaces(c.title) + "|" + no_spaces(c.company) + "|" + no_spaces(c.salary);
    // The boxes are sorted by now, so the card's point is the centre of the leftmost box on its
    // title line.
    const ocr::OcrItem* target = lines[title_line].boxes.front();
    c.x = centre_x(*target);
    c.y = centre_y(*target);
    for (std::size_t i = first[k]; i <= last[k]; ++i)
      for (const ocr::OcrItem* b : lines[i].boxes) c.boxes.push_back(*b);
    // Cards with equal keys are numbered down the screen: the second K becomes "K#2", and the
    // third finds both and becomes "K#3". All are marked ambiguous, since after a scroll the same
    // card may get another number.
    int same = 0;
    for (Card& o : out)
      if (o.key == c.key || o.key.rfind(c.key + "#", 0) == 0) o.ambiguous = true, ++same;
    if (same) {
      c.ambiguous = true;
      c.key += "#" + std::to_string(same + 1);
    }
    out.push_back(c);
  }
  return out;
}

bool Screen::shows_title(const Look& l, const std::string& title) const {
  const std::string want = comparable(title);
  if (code_points(want).size() < 2) return true;  // nothing to tell it by
  // The boxes are joined without a separator, so a title broken over two lines is still found.
  std::string seen;
  for (const auto& b : l.items)
    if (inside(l, profile_.detail, b)) seen += comparable(b.text);
  return contains_prefix(seen, want, TITLE_PREFIX);
}

// Cuts text copied from the page down to the job description, using the screen as a guide: it
// starts at the first line seen in the detail region but not in the list, and stops before the
// next line seen only in the list. Lines seen in both or in neither decide nothing.
std::string Screen::detail_text(const Look& l, const std::string& copied) const {
  std::string in_detail, in_list;
  for (const auto& b : l.items) {
    // The newline keeps a match within one box, because comparable leaves no newline in the line
    // searched for.
    if (inside(l, profile_.detail, b)) in_detail += comparable(b.text) + "\n";
    if (inside(l, profile_.list, b)) in_list += comparable(b.text) + "\n";
  }
  // A line of the copy shows in a region when its letters stand there whole
  // (two at least, so that a lone digit marks nothing).
  auto shows = [](const std::string& region, const std::string& line) {
    // The size is in bytes: two Chinese characters make 6 and pass, one makes 3 and fails, and
    // plain letters or digits need four.
    return line.size() >= 4 && region.find(line) != std::string::npos;
  };
  std::vector<std::string> lines;
  // Running up to and including the size keeps the empty line after a final newline, and gives one
  // empty line for an empty copy.
  for (std::size_t i = 0; i <= copied.size();) {
    std::size_t nl = copied.find('\n', i);
    if (nl == std::string::npos) nl = copied.size();
    lines.push_back(copied.substr(i, nl - i));
    i = nl + 1;
  }
  std::size_t begin = lines.size();
  for (std::size_t i = 0; i < lines.size() && begin == lines.size(); ++i) {
    const std::string c = comparable(lines[i]);
    if (shows(in_detail, c) && !shows(in_list, c)) begin = i;
  }
  // Without a recognisable start the copy is returned uncut, so no text is lost.
  if (begin == lines.size()) return copied;
  std::size_t end = lines.size();
  for (std::size_t i = begin + 1; i < lines.size() && end == lines.size(); ++i) {
    const std::string c = comparable(lines[i]);
    if (shows(in_list, c) && !shows(in_detail, c)) end = i;
  }
  std::string out;
  for (std::size_t i = begin; i < end; ++i) {
    // The first line is never empty, since it passed the test above, so blank lines further down
    // keep their newlines.
    if (!out.empty()) out += '\n';
    out += lines[i];
  }
  return out;
}

bool Screen::opener_on_screen(const Look& l, const std::string& opener) const {
  return sent_text_shows(l, profile_.chat, opener);
}

// Tests the first 10 comparable characters with one misreading allowed, so a message shown only in
// part can still be confirmed. A text without word characters leaves nothing to look for and
// counts as shown.
bool sent_text_shows(const Look& l, const site_profile::Region& r, const std::string& text) {
  std::string seen;
  for (const auto& b : l.items)
    if (inside(l, r, b)) seen += comparable(b.text);
  return contains_prefix(seen, comparable(text), CONFIRM_PREFIX);
}

}  // namespace tarvelo::site_screen
