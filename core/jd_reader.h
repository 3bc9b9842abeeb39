// Reads the job description open in the browser the way a person would:
// finds and clicks the page's expand button by OCR, then selects all and
// copies, scrolls a little and copies again until the copy stops changing,
// and merges the copies without repeated lines.
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/ocr_item.h"
#include "platform/platform.h"

namespace tarvelo::jd_reader {

using ocr::OcrItem;

// The words that mark an expand button, by recruiting site (keys and words
// in this order).
extern const std::vector<std::pair<std::string, std::vector<std::string>>> PLATFORM_BUTTONS;

inline constexpr int DEFAULT_MAX_SCROLLS = 30;
inline constexpr int CLICK_JITTER = 5;          // pixels, each axis, -5..5
inline constexpr const char* CLICK_STEP_NAME = "jd_expand";
inline constexpr int UNCHANGED_TO_STOP = 3;     // unchanged copies in a row
inline constexpr double EXTRA_PAUSE_CHANCE = 0.2;

// A reading that stopped on purpose: the window it reads is not a job page, it
// lost the focus, or the user cancelled. The message says, for the user, what
// happened and what to do.
class ReadStopped : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class ReadCancelled : public ReadStopped {
 public:
  ReadCancelled() : ReadStopped("已取消读取") {}
};

// A window whose title holds this is Tarvelo's own page (every view's title
// ends in " · Tarvelo").
inline constexpr const char* OWN_PAGE_MARK = "Tarvelo";

// Whether the window belongs to a web browser, told by its program (any
// Chromium- or Firefox-based browser, Edge, Safari and the browsers common in
// China). A window whose program cannot be told counts as one.
bool is_browser(const platform::FocusedWindow& w);

// The window that work on a site's page is done in: the one with the
// keyboard focus, when it is a browser window that does not show Tarvelo's
// own page. Raises ReadStopped (with what to do) otherwise. The messages name
// what is missing and the page the user is to click in its place.
struct TargetWords {
  std::string missing;  // "要读取的窗口"
  std::string page;     // "职位页面"
};
platform::FocusedWindow target_window(const TargetWords& words);
// A reading's window: target_window for a job page.
platform::FocusedWindow _target_window();

// Where a reading stands, for progress reports.
struct Progress {
  std::string stage;   // "waiting", "capturing", "expanding" (OCR and the click),
                       // "loading_ocr" (the OCR engine is being loaded, at the
                       // first reading and after a minute without one),
                       // "copying", "scrolling", "merging", "done"
  int scrolls = 0;     // scrolls made so far
  int max_scrolls = 0;
  int copies = 0;      // copies taken so far
  bool expanded = false;
  std::string window;  // the title of the window being read
};
using ProgressFn = std::function<void(const Progress&)>;
// Asked before every action; true stops the reading with ReadCancelled.
using CancelFn = std::function<bool()>;

// The merged description ("" when nothing was copied), read from the window
// with the keyboard focus (see _target_window). Before every action (the
// capture, the click, each copy and scroll, the final Ctrl+0) the reading
// checks that the same window still has the focus and that it was not
// cancelled, and raises ReadStopped when not. The expand button is looked for
// only inside that window. Failures of OCR and of the desktop (the fail-safe
// among them) end the reading and reach the caller.
// With `reset_zoom` off the page's zoom is left as the user set it (no
// final Ctrl+0). `expand_words`, when given, are the expand button's words
// (a site profile's) instead of the built-in ones of `platform`.
std::string read_jd(int max_scrolls = DEFAULT_MAX_SCROLLS,
                    const std::optional<std::string>& platform = std::nullopt,
                    const ProgressFn& on_progress = nullptr, const CancelFn& cancelled = nullptr,
                    bool reset_zoom = true, const std::vector<std::string>& expand_words = {});

// Told with true just before the OCR engine is loaded, and with false once
// it is.
using EngineLoadFn = std::function<void(bool loading)>;

// The private steps, open to tests.
// Recognition by the first engine that finds anything. With `stop`, the
// second engine may end its list with the first box whose text satisfies it
// (what _find_text then picks is the same).
std::vector<OcrItem> _ocr(const platform::Image& img,
                          const std::function<bool(const std::string&)>& stop = nullptr,
                          const EngineLoadFn& on_engine_load = nullptr);
std::vector<std::string> _get_expand_keywords(const std::optional<std::string>& platform);
std::optional<OcrItem> _find_text(const std::vector<OcrItem>& items, const std::vector<std::string>& keywords);
// The middle of a box (halves rounded down), before the jitter.
platform::Point _click_point(const OcrItem& box);
// With `within`, only that window's part of the image is recognised (text of
// other windows is never clicked), and `before_click` runs right before the
// click (the reading's checks).
bool _click_expand(const platform::Image& img, const std::optional<std::string>& platform,
                   const EngineLoadFn& on_engine_load = nullptr,
                   const std::optional<platform::FocusedWindow>& within = std::nullopt,
                   const std::function<void()>& before_click = nullptr,
                   const std::vector<std::string>& expand_words = {});
std::string _copy_all();
std::string _merge(const std::vector<std::string>& texts);

// Unicode white space as the merge trims it (U+0009..U+000D, U+001C..U+001F,
// U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000).
bool is_space(char32_t c);
// `text` without leading and trailing white space.
std::string strip(const std::string& text);
// True when the text holds a character that is not white space.
bool has_content(const std::string& text);
// The first `n` code points of UTF-8 text.
std::string first_code_points(const std::string& text, std::size_t n);

}  // namespace tarvelo::jd_reader
