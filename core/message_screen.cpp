/*
 * Turns the text boxes and pixels of one look at the screen into list rows, a conversation header
 * and the recruiter's latest messages. The three readers, rows(), header() and
 * recruiter_messages(), each start from boxes_in(), and their line logic relies on its reading
 * order. Unread marks come from number boxes or from red_dots(), which works on the list's capture
 * and so needs its results shifted into the look's pixels. For small badges, zone_image() needs a
 * Row from rows(), enlarged() scales the cut-out, and zone_badge() takes the boxes recognised in
 * it. Nothing is kept between calls, so each result depends on the arguments alone.
 */
#include "core/message_screen.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cctype>
#include <regex>
#include <tuple>

#include "core/history_replies.h"
#include "core/jd_reader.h"

namespace tarvelo::message_screen {
namespace {

using site_screen::centre_x;
using site_screen::centre_y;

constexpr double SIDE_MARGIN = 0.25;  // of the conversation's width: a bubble starts (or ends) within it
// Both limits are inclusive and apply to each side of a blob's bounding box, in the capture's own
// pixels.
constexpr int MIN_DOT_PX = 4, MAX_DOT_PX = 30;

// The region's boxes in reading order: line by line, each line left to
// right. Boxes of one line seldom share their top pixel (the detector's box
// follows the glyphs), so a box belongs to the line whose first box's centre
// lies within half a box height of its own.
std::vector<const ocr::OcrItem*> boxes_in(const Look& l, const site_profile::Region& r) {
  // The pointers lead into l.items, so the look must outlive the result and stay unchanged.
  std::vector<const ocr::OcrItem*> out;
  for (const auto& b : l.items)
    if (r.contains(centre_x(b), centre_y(b), l.w, l.h)) out.push_back(&b);
  std::stable_sort(out.begin(), out.end(), [](auto* a, auto* b) {
    return std::make_tuple(centre_y(*a), a->x) < std::make_tuple(centre_y(*b), b->x);
  });
  for (std::size_t start = 0; start < out.size();) {
    std::size_t end = start + 1;
    // Compares with the line's first box, not the previous one, so a line cannot drift downwards
    // box by box. With a first box of centre 100 and height 20, a box of height 18 joins at centre
    // 108 (16 < 18) but not at 109.
    while (end < out.size() &&
           2 * (centre_y(*out[end]) - centre_y(*out[start])) < std::min(out[start]->h, out[end]->h))
      ++end;
    std::stable_sort(out.begin() + static_cast<std::ptrdiff_t>(start), out.begin() + static_cast<std::ptrdiff_t>(end),
                     [](auto* a, auto* b) { return a->x < b->x; });
    start = end;
  }
  return out;
}

// A number badge: 1 to 99, or "99+".
int badge_count(const std::string& text) {
  // The whole text must match, so "12" gives 12 and "99+" gives 99, while "0", "100" and "12:30"
  // give 0, which callers take as no badge.
  static const std::regex number("^([1-9][0-9]?)(\\+)?$");
  std::smatch m;
  if (!std::regex_match(text, m, number)) return 0;
  return std::stoi(m.str(1));
}

std::string no_spaces(const std::string& text) {
  std::string out;
  for (char c : jd_reader::strip(text))
    if (c != ' ') out += c;
  return out;
}

// Compares for equality, so a message that merely contains a button's word is not taken for the
// button.
bool whole_word(const std::string& text, const std::vector<std::string>& words) {
  return std::find(words.begin(), words.end(), text) != words.end();
}

// The first kind that matches wins, so the order of the tests decides for a text that fits
// several.
std::string card_of(const Messages& m, const std::string& text) {
  if (site_screen::contains_any(text, m.resume_request)) return history::CARD_RESUME_REQUEST;
  if (site_screen::contains_any(text, m.phone_exchange)) return history::CARD_PHONE_EXCHANGE;
  if (site_screen::contains_any(text, m.wechat_exchange)) return history::CARD_WECHAT_EXCHANGE;
  return "";
}

}  // namespace

platform::Image zone_image(const Messages& m, const Look& l, const Row& row, const platform::Image& list_image) {
  const auto L = m.list.pixels(l.w, l.h);
  // The zone in the capture's pixels, clipped to it.
  const int x0 = std::max(0, static_cast<int>(m.zone_left * L.w));
  // The right edge is exclusive, hence the + 1: with a list 300 wide and zone_right 0.25, x1 is 76
  // and column 75 is still copied, as rows() counts it in the zone.
  const int x1 = std::min(list_image.width, static_cast<int>(m.zone_right * L.w) + 1);
  // Row positions are in the look's pixels while the capture starts at the list's top, so L.y is
  // taken off.
  const int y0 = std::max(0, row.top - L.y);
  const int y1 = std::min(list_image.height, row.bottom - L.y);
  platform::Image out;
  if (x1 <= x0 || y1 <= y0 ||
      list_image.rgb.size() < static_cast<std::size_t>(list_image.width) * static_cast<std::size_t>(list_image.height) * 3)
    return out;
  out.width = x1 - x0;
  out.height = y1 - y0;
  out.rgb.resize(static_cast<std::size_t>(out.width) * static_cast<std::size_t>(out.height) * 3);
  for (int y = 0; y < out.height; ++y)
    std::copy_n(list_image.rgb.begin() +
                    static_cast<std::ptrdiff_t>((static_cast<std::size_t>(y0 + y) * list_image.width + x0) * 3),
                static_cast<std::size_t>(out.width) * 3,
                out.rgb.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(y) * out.width * 3));
  return out;
}

// Expects img.rgb to hold width * height * 3 bytes, because the matrix reads that buffer in place.
platform::Image enlarged(const platform::Image& img, int zoom) {
  platform::Image out;
  if (img.width <= 0 || img.height <= 0 || zoom < 1) return out;
  cv::Mat src(img.height, img.width, CV_8UC3, const_cast<std::uint8_t*>(img.rgb.data()));
  out.width = img.width * zoom;
  out.height = img.height * zoom;
  out.rgb.resize(static_cast<std::size_t>(out.width) * static_cast<std::size_t>(out.height) * 3);
  // Wraps out.rgb itself. Its size and type already match what cv::resize produces, so the result
  // is written straight into the returned image.
  cv::Mat dst(out.height, out.width, CV_8UC3, out.rgb.data());
  // Cubic: the digits' edges stay sharp enough for the detector.
  cv::resize(src, dst, dst.size(), 0, 0, cv::INTER_CUBIC);
  return out;
}

int zone_badge(const ocr::OcrResult& items) {
  int best = 0;
  for (const auto& b : items) best = std::max(best, badge_count(jd_reader::strip(b.text)));
  return best;
}

std::vector<Dot> red_dots(const platform::Image& img) {
  std::vector<Dot> out;
  if (img.width <= 0 || img.height <= 0 ||
      img.rgb.size() < static_cast<std::size_t>(img.width) * static_cast<std::size_t>(img.height) * 3)
    return out;
  cv::Mat rgb(img.height, img.width, CV_8UC3, const_cast<std::uint8_t*>(img.rgb.data()));
  cv::Mat hsv, low, high, red;
  cv::cvtColor(rgb, hsv, cv::COLOR_RGB2HSV);
  // Red wraps round the hue circle (OpenCV's hue runs 0..180).
  cv::inRange(hsv, cv::Scalar(0, 120, 120), cv::Scalar(10, 255, 255), low);
  cv::inRange(hsv, cv::Scalar(170, 120, 120), cv::Scalar(180, 255, 255), high);
  cv::bitwise_or(low, high, red);
  std::vector<std::vector<cv::Point>> contours;
  cv::findContours(red, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
  for (const auto& c : contours) {
    // The box gives a cheap test of size and shape before pixels are counted: 10 by 16 passes
    // (0.625), 10 by 18 does not (0.56). A full disc covers about 78% of its box, well above the
    // 60% asked for below.
    const cv::Rect r = cv::boundingRect(c);
    if (r.width < MIN_DOT_PX || r.height < MIN_DOT_PX || r.width > MAX_DOT_PX || r.height > MAX_DOT_PX) continue;
    const double aspect = static_cast<double>(r.width) / r.height;
    if (aspect < 0.6 || aspect > 1.6) continue;
    // Filled and round: a red outline or a red letter is not a dot.
    if (cv::countNonZero(red(r)) < 0.6 * r.area()) continue;
    out.push_back({r.x + r.width / 2, r.y + r.height / 2});
  }
  std::sort(out.begin(), out.end(), [](const Dot& a, const Dot& b) { return std::tie(a.y, a.x) < std::tie(b.y, b.x); });
  return out;
}

std::vector<Row> rows(const Messages& m, const Look& l, const platform::Image* list_image) {
  const auto L = m.list.pixels(l.w, l.h);
  const auto in_list = boxes_in(l, m.list);
  std::vector<const ocr::OcrItem*> anchors;
  // Each box that matches row_regex starts a row; without a match there are no rows at all.
  for (const auto* b : in_list)
    if (std::regex_search(jd_reader::strip(b->text), m.row_regex)) anchors.push_back(b);
  if (anchors.empty()) return {};
  // Rows are as tall as the distance between their anchors.
  std::vector<int> gaps;
  for (std::size_t i = 1; i < anchors.size(); ++i) gaps.push_back(anchors[i]->y - anchors[i - 1]->y);
  // With a single anchor there is no distance to measure, so three times its height stands in.
  int pitch = 3 * anchors.front()->h;
  if (!gaps.empty()) {
    // The median keeps one missed anchor from stretching the rows: gaps of 72, 70 and 144 give 72.
    std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
    pitch = std::max(gaps[gaps.size() / 2], anchors.front()->h + 1);
  }
  const int zone_x0 = L.x + static_cast<int>(m.zone_left * L.w);
  const int zone_x1 = L.x + static_cast<int>(m.zone_right * L.w);
  std::vector<Dot> dots;
  if (m.by_dot && list_image)
    for (Dot d : red_dots(*list_image)) dots.push_back({d.x + L.x, d.y + L.y});

  std::vector<Row> out;
  for (std::size_t i = 0; i < anchors.size(); ++i) {
    Row row;
    // A row starts a quarter of the pitch above its anchor: pitch 72 and an anchor at 300 give 282
    // to 354.
    row.top = std::max(L.y, anchors[i]->y - pitch / 4);
    row.bottom = std::min(L.y + L.h, row.top + pitch);
    // Ending where the next row starts keeps a box's centre from falling in two rows.
    if (i + 1 < anchors.size()) row.bottom = std::min(row.bottom, anchors[i + 1]->y - pitch / 4);
    const ocr::OcrItem* target = nullptr;
    for (const auto* b : in_list) {
      const int cy = centre_y(*b);
      if (cy < row.top || cy >= row.bottom || b == anchors[i]) continue;
      const std::string text = jd_reader::strip(b->text);
      const bool in_zone = centre_x(*b) >= zone_x0 && centre_x(*b) <= zone_x1;
      // The number is left out of the key even when by_badge is off; otherwise the key would
      // change with the unread count.
      if (in_zone && badge_count(text) > 0) {
        if (m.by_badge) row.badge = std::max(row.badge, badge_count(text));
        continue;
      }
      row.key += no_spaces(text);
      // The click goes to the first box in reading order that is neither the anchor nor in the
      // unread zone; failing that, to the middle of the row.
      if (!target && !in_zone) target = b;
    }
    for (const Dot& d : dots)
      if (d.y >= row.top && d.y < row.bottom && d.x >= zone_x0 && d.x <= zone_x1) row.dot = true;
    row.x = target ? centre_x(*target) : L.x + L.w / 2;
    row.y = target ? centre_y(*target) : (row.top + row.bottom) / 2;
    out.push_back(std::move(row));
  }
  return out;
}

std::optional<Header> header(const Messages& m, const Look& l) {
  std::string joined;
  for (const auto* b : boxes_in(l, m.header)) {
    const std::string text = jd_reader::strip(b->text);
    if (text.empty()) continue;
    // The separator lets header_regex tell where one box ends and the next begins; empty texts are
    // skipped so that it never doubles.
    if (!joined.empty()) joined += " | ";
    joined += text;
  }
  std::smatch g;
  if (joined.empty() || !std::regex_search(joined, g, m.header_regex)) return std::nullopt;
  // A group number of 0 or less, or a group that took no part in the match, gives an empty field.
  auto group = [&](int n) { return n > 0 && g[n].matched ? jd_reader::strip(g.str(n)) : std::string(); };
  Header h{group(m.recruiter_group), group(m.company_group), group(m.title_group)};
  // A title alone does not make a header.
  if (h.recruiter.empty() && h.company.empty()) return std::nullopt;
  return h;
}

NewMessages recruiter_messages(const Messages& m, const Look& l) {
  const auto C = m.conversation.pixels(l.w, l.h);
  struct Line {
    const ocr::OcrItem* box;
    std::string text;
    bool recruiter, user;
    std::string card;
  };
  std::vector<Line> lines;
  for (const auto* b : boxes_in(l, m.conversation)) {
    Line line{b, jd_reader::strip(b->text), false, false, ""};
    if (line.text.empty() || whole_word(line.text, m.accept) || whole_word(line.text, m.decline)) continue;
    const double from_left = static_cast<double>(b->x - C.x) / C.w;
    const double from_right = static_cast<double>(C.x + C.w - (b->x + b->w)) / C.w;
    // The nearer edge wins when both are within the margin, and a tie counts as left. In a width
    // of 800, a box at 40 and 300 wide is left (0.05 against 0.575); a centred one at 300 and 200
    // wide (0.375 on both sides) is neither.
    const bool left = from_left < SIDE_MARGIN && from_left <= from_right;
    const bool right = from_right < SIDE_MARGIN && from_right < from_left;
    line.recruiter = m.recruiter_side == site_messages::Side::left ? left : right;
    line.user = m.recruiter_side == site_messages::Side::left ? right : left;
    line.card = card_of(m, line.text);
    lines.push_back(std::move(line));
  }
  std::size_t start = 0;
  // Cards on the user's side do not move the start. Without a line by the user, everything visible
  // counts as new.
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i].user && lines[i].card.empty()) start = i + 1;

  NewMessages out;
  const Line* prev = nullptr;
  for (std::size_t i = start; i < lines.size(); ++i) {
    const Line& line = lines[i];
    // Cards are accepted from the middle as well as from the recruiter's side. Clearing prev keeps
    // the following line from being joined to the card's text.
    if (!line.card.empty() && !line.user) {
      out.messages.push_back(line.text);
      out.card = line.card;
      prev = nullptr;
      continue;
    }
    if (!line.recruiter) {
      prev = nullptr;  // a time or a notice between two bubbles
      continue;
    }
    // The next line of the same bubble: just below, starting where it starts.
    const bool same_bubble = prev && line.box->y - (prev->box->y + prev->box->h) < prev->box->h * 0.6 &&
                             std::abs(line.box->x - prev->box->x) <= prev->box->h;
    // While prev is set, messages.back() is the bubble that prev belongs to, which makes appending
    // valid. If prev ends at 120 with height 20, a line at 130 joins (10 < 12) and one at 132 does
    // not.
    if (same_bubble) {
      // Latin words broken over two lines keep a space between them.
      std::string& m = out.messages.back();
      // Neither text is empty, since empty lines were dropped above. The casts matter because
      // UTF-8 bytes can be negative as char, which std::isalnum does not accept.
      if (std::isalnum(static_cast<unsigned char>(m.back())) && std::isalnum(static_cast<unsigned char>(line.text[0])))
        m += ' ';
      m += line.text;
    }
    else
      out.messages.push_back(line.text);
    prev = &line;
  }
  return out;
}

}  // namespace tarvelo::message_screen
