#include "core/jd_reader.h"

#include <algorithm>
#include <set>

#include "core/click_reliability.h"
#include "core/humanize.h"
#include "core/ocr_paddle.h"
#include "core/ocr_wechat.h"
#include "core/screenshot.h"
#include "lib/clock.h"
#include "lib/rng.h"
#include "lib/text.h"
#include "lib/utf8.h"

namespace tarvelo::jd_reader {

const std::vector<std::pair<std::string, std::vector<std::string>>> PLATFORM_BUTTONS = {
    {"boss", {"查看全部", "展开", "查看更多"}},
    {"lagou", {"展开全部", "展开", "查看全部", "查看更多"}},
    {"zhilian", {"展开详情", "展开", "查看全部"}},
    {"liepin", {"展开", "查看详情", "查看更多"}},
    {"51job", {"展开", "查看详情", "查看更多"}},
};

namespace {

void report(const ProgressFn& fn, Progress& p, const char* stage) {
  p.stage = stage;
  if (fn) fn(p);
}

}  // namespace

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string strip(const std::string& text) {
  std::size_t begin = text.size(), end = 0;
  for (std::size_t i = 0; i < text.size();) {
    const utf8::Decoded d = utf8::decode(text, i);
    if (!is_space(d.code_point)) {
      if (begin == text.size()) begin = i;
      end = i + d.length;
    }
    i += d.length;
  }
  if (begin == text.size()) return "";
  return text.substr(begin, end - begin);
}

bool has_content(const std::string& text) { return !strip(text).empty(); }

std::string first_code_points(const std::string& text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < text.size() && count < n; ++count) i += utf8::decode(text, i).length;
  return text.substr(0, i);
}

// ------------------------------------------------------------ recognition and matching

std::vector<OcrItem> _ocr(const platform::Image& img, const std::function<bool(const std::string&)>& stop,
                          const EngineLoadFn& on_engine_load) {
  std::vector<OcrItem> items = ocr_wechat::ocr_image(img);
  if (!items.empty()) return items;
  return ocr_paddle::ocr_image(img, stop, on_engine_load);
}

std::vector<std::string> _get_expand_keywords(const std::optional<std::string>& platform) {
  if (platform && !platform->empty())
    for (const auto& [key, words] : PLATFORM_BUTTONS)
      if (key == *platform) return words;
  std::vector<std::string> all;
  for (const auto& [key, words] : PLATFORM_BUTTONS)
    for (const std::string& w : words)
      if (std::find(all.begin(), all.end(), w) == all.end()) all.push_back(w);
  return all;
}

std::optional<OcrItem> _find_text(const std::vector<OcrItem>& items, const std::vector<std::string>& keywords) {
  for (const OcrItem& it : items)
    for (const std::string& k : keywords)
      if (it.text.find(k) != std::string::npos) return it;
  return std::nullopt;
}

platform::Point _click_point(const OcrItem& box) {
  // Halves rounded down (toward minus infinity) even for odd negative sizes.
  auto half_down = [](int v) { return v >= 0 ? v / 2 : -((-v + 1) / 2); };
  return {box.x + half_down(box.w), box.y + half_down(box.h)};
}

bool _click_expand(const platform::Image& img, const std::optional<std::string>& platform,
                   const EngineLoadFn& on_engine_load, const std::optional<platform::FocusedWindow>& within,
                   const std::function<void()>& before_click, const std::vector<std::string>& expand_words) {
  std::vector<std::string> keywords = expand_words.empty() ? _get_expand_keywords(platform) : expand_words;
  // Only the first box that holds a keyword counts, so recognition may end
  // there: the boxes before it are the same, and so is the match.
  auto holds_keyword = [&keywords](const std::string& text) {
    for (const std::string& k : keywords)
      if (text.find(k) != std::string::npos) return true;
    return false;
  };
  std::vector<OcrItem> items;
  if (within) {
    // Only the window's part of the screen: text of other windows (Tarvelo's
    // own page beside the job page among them) is never clicked.
    const int x0 = std::max(0, within->x), y0 = std::max(0, within->y);
    const int x1 = std::min(img.width, within->x + within->width), y1 = std::min(img.height, within->y + within->height);
    if (x1 > x0 && y1 > y0) {
      platform::Image part;
      part.width = x1 - x0;
      part.height = y1 - y0;
      part.rgb.resize(static_cast<std::size_t>(part.width) * part.height * 3);
      for (int row = 0; row < part.height; ++row)
        std::copy_n(img.rgb.begin() + (static_cast<std::ptrdiff_t>(y0 + row) * img.width + x0) * 3, part.width * 3,
                    part.rgb.begin() + static_cast<std::ptrdiff_t>(row) * part.width * 3);
      items = _ocr(part, holds_keyword, on_engine_load);
      for (OcrItem& it : items) {
        it.x += x0;
        it.y += y0;
      }
      // A box the engine placed beyond the part is none of the window's.
      std::erase_if(items, [&](const OcrItem& it) {
        const platform::Point m = _click_point(it);
        return m.x < x0 || m.y < y0 || m.x >= x1 || m.y >= y1;
      });
    }
  } else {
    items = _ocr(img, holds_keyword, on_engine_load);
  }
  std::optional<OcrItem> hit = _find_text(items, keywords);
  if (!hit) return false;
  platform::Point p = _click_point(*hit);
  int cx = p.x + static_cast<int>(rng::integer(-CLICK_JITTER, CLICK_JITTER));
  int cy = p.y + static_cast<int>(rng::integer(-CLICK_JITTER, CLICK_JITTER));
  if (before_click) before_click();
  if (!click_reliability::safe_click(cx, cy, CLICK_STEP_NAME)) return false;
  humanize::human_wait(1.0, 2.0);
  return true;
}

// ------------------------------------------------------------ copying and merging

std::string _copy_all() {
  platform::clipboard_set("");
  clock::sleep_for(0.2);
  platform::key_combo({"ctrl", "a"});
  clock::sleep_for(0.3);
  platform::key_combo({"ctrl", "c"});
  clock::sleep_for(0.3);
  return platform::clipboard_get().value_or("");
}

std::string _merge(const std::vector<std::string>& texts) {
  std::set<std::string> seen;
  std::string out;
  bool first = true;
  for (const std::string& copy : texts) {
    for (const std::string& piece : text::split(copy, '\n')) {
      std::string line = strip(piece);
      if (!line.empty() && seen.insert(line).second) {
        if (!first) out += '\n';
        out += line;
        first = false;
      }
    }
  }
  return out;
}

// ------------------------------------------------------------ the window

namespace {

// Lower-case parts of the program names of web browsers.
constexpr const char* BROWSER_APPS[] = {
    "chrom",   "firefox",  "msedge", "microsoft-edge", "brave",   "vivaldi", "opera",   "yandex",
    "safari",  "360",      "qqbrowser", "sogou",        "2345",    "liebao",  "ucbrowser", "quark",
    "maxthon", "thorium",  "librewolf", "waterfox",     "floorp",  "epiphany", "falkon", "midori",
    "konqueror", "seamonkey", "palemoon", "iexplore",   "browser",
};

std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string quoted_title(const platform::FocusedWindow& w) {
  return w.title.empty() ? std::string("无标题窗口") : "“" + first_code_points(w.title, 60) + "”";
}

// The checks made before every action of a reading.
class Guard {
 public:
  Guard(const platform::FocusedWindow& target, const CancelFn& cancelled) : target_(target), cancelled_(cancelled) {}
  void check() const {
    if (cancelled_ && cancelled_()) throw ReadCancelled();
    const std::optional<platform::FocusedWindow> now = platform::focused_window();
    if (!now)
      throw ReadStopped("读取中职位页面失去了焦点，已停止：读取期间请不要切换窗口，也不要动鼠标和键盘。");
    if (now->id != target_.id)
      throw ReadStopped("读取中当前窗口换成了" + quoted_title(*now) +
                        "，已停止：读取期间请不要切换窗口，也不要动鼠标和键盘。");
  }

 private:
  platform::FocusedWindow target_;
  const CancelFn& cancelled_;
};

}  // namespace

bool is_browser(const platform::FocusedWindow& w) {
  if (w.app.empty()) return true;
  const std::string app = ascii_lower(w.app);
  for (const char* part : BROWSER_APPS)
    if (app.find(part) != std::string::npos) return true;
  return false;
}

platform::FocusedWindow target_window(const TargetWords& words) {
  const std::optional<platform::FocusedWindow> w = platform::focused_window();
  if (!w)
    throw ReadStopped("没有找到" + words.missing + "：请在倒计时结束前点一下浏览器里的" + words.page +
                      "，让它成为当前窗口。");
  if (w->title.find(OWN_PAGE_MARK) != std::string::npos)
    throw ReadStopped("当前窗口是 Tarvelo 自己的页面，不是" + words.page + "：请在倒计时结束前点一下招聘网站的" +
                      words.page + "（两个窗口可以并排放）。");
  if (!is_browser(*w))
    throw ReadStopped("当前窗口" + quoted_title(*w) + "不是浏览器：请在倒计时结束前点一下浏览器里的" + words.page +
                      "，让它成为当前窗口。");
  return *w;
}

platform::FocusedWindow _target_window() { return target_window({"要读取的窗口", "职位页面"}); }

// ------------------------------------------------------------ the reading

std::string read_jd(int max_scrolls, const std::optional<std::string>& platform, const ProgressFn& on_progress,
                    const CancelFn& cancelled, bool reset_zoom, const std::vector<std::string>& expand_words) {
  humanize::init_input_settings();
  Progress progress;
  progress.max_scrolls = std::max(max_scrolls, 0);

  // The window is looked at before anything is done to it.
  if (cancelled && cancelled()) throw ReadCancelled();
  const platform::FocusedWindow target = _target_window();
  const Guard guard(target, cancelled);
  progress.window = target.title;

  report(on_progress, progress, "waiting");
  humanize::human_wait(1.0, 2.0);
  guard.check();
  report(on_progress, progress, "capturing");
  platform::Image img = screenshot::fullscreen();
  guard.check();
  report(on_progress, progress, "expanding");
  bool expanded = _click_expand(
      img, platform, [&](bool loading) { report(on_progress, progress, loading ? "loading_ocr" : "expanding"); },
      target, [&guard] { guard.check(); }, expand_words);
  progress.expanded = expanded;
  if (expanded) humanize::human_wait(1.0, 2.0);

  guard.check();
  report(on_progress, progress, "copying");
  std::string previous = _copy_all();
  std::vector<std::string> kept{previous};
  progress.copies = 1;
  int unchanged = 0;

  for (int i = 0; i < max_scrolls; ++i) {
    guard.check();
    report(on_progress, progress, "scrolling");
    int notches = 1;
    double pause = 0;
    switch (rng::choice(3)) {
      case 0:  // fast
        notches = static_cast<int>(rng::integer(3, 6));
        humanize::human_scroll(-notches);
        break;
      case 1:  // normal
        notches = static_cast<int>(rng::integer(1, 3));
        humanize::human_scroll(-notches);
        pause = rng::uniform(0.3, 0.8);
        break;
      default:  // slow
        humanize::human_scroll(-1);
        pause = rng::uniform(0.5, 1.5);
        break;
    }
    if (pause > 0) clock::sleep_for(pause);
    ++progress.scrolls;
    if (rng::unit() < EXTRA_PAUSE_CHANCE) humanize::human_wait(1.0, 3.0);

    guard.check();
    report(on_progress, progress, "copying");
    std::string copy = _copy_all();
    ++progress.copies;
    if (copy == previous) {
      if (++unchanged >= UNCHANGED_TO_STOP) break;
    } else {
      unchanged = 0;
      kept.push_back(copy);
      previous = std::move(copy);
    }
  }

  if (reset_zoom) {
    guard.check();
    platform::key_combo({"ctrl", "0"});
    clock::sleep_for(0.3);
  }
  report(on_progress, progress, "merging");
  std::string merged = _merge(kept);
  report(on_progress, progress, "done");
  return merged;
}

}  // namespace tarvelo::jd_reader
