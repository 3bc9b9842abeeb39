// Screenshots with known text, drawn by ImageMagick with the Noto CJK fonts,
// for OCR tests and the OCR benchmark. Header-only so that bench/ can use it.
#pragma once

#include <png.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace tarvelo::test {

struct TextLine {
  std::string text;
  int size = 16;   // point size (ImageMagick at 72 dpi: pixels)
  int x = 0;       // left end of the baseline
  int y = 0;       // baseline
  std::string color = "black";
};

struct InkBox {
  int x = 0, y = 0, w = 0, h = 0;
  bool empty() const { return w <= 0 || h <= 0; }
};

inline std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// Why images cannot be drawn here, or nothing.
inline std::optional<std::string> text_images_unavailable() {
  if (std::system("command -v convert >/dev/null 2>&1") != 0) return "ImageMagick (convert) is not installed";
  if (std::system("convert -list font 2>/dev/null | grep -q 'Font: Noto-Sans-CJK-SC$'") != 0)
    return "the font Noto Sans CJK SC (fonts-noto-cjk) is not installed";
  return std::nullopt;
}

inline platform::Image read_png(const std::string& path) {
  png_image pi{};
  pi.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&pi, path.c_str()))
    throw std::runtime_error("cannot read " + path + ": " + pi.message);
  pi.format = PNG_FORMAT_RGB;
  platform::Image img;
  img.width = static_cast<int>(pi.width);
  img.height = static_cast<int>(pi.height);
  img.rgb.resize(PNG_IMAGE_SIZE(pi));
  if (!png_image_finish_read(&pi, nullptr, img.rgb.data(), 0, nullptr)) {
    std::string m = pi.message;
    png_image_free(&pi);
    throw std::runtime_error("cannot decode " + path + ": " + m);
  }
  return img;
}

struct RenderOptions {
  std::string background = "white";
  bool rotate180 = false;   // the whole picture turned upside down
  int jpeg_quality = 0;     // > 0: passed through JPEG at this quality
  std::string font = "Noto-Sans-CJK-SC";
};

inline std::filesystem::path scratch_path(const std::string& ext) {
  static std::atomic<unsigned> n{0};
  static const unsigned salt = std::random_device{}();
  return std::filesystem::temp_directory_path() /
         ("tarvelo-textimg-" + std::to_string(salt) + "-" + std::to_string(n++) + ext);
}

// Draws the lines on a w x h canvas and returns the picture as 8-bit RGB.
inline platform::Image render_text(int w, int h, const std::vector<TextLine>& lines,
                                   const RenderOptions& o = {}) {
  std::string cmd = "convert -size " + std::to_string(w) + "x" + std::to_string(h) + " xc:" +
                    shell_quote(o.background) + " -font " + shell_quote(o.font);
  for (const TextLine& l : lines)
    cmd += " -fill " + shell_quote(l.color) + " -pointsize " + std::to_string(l.size) + " -annotate +" +
           std::to_string(l.x) + "+" + std::to_string(l.y) + " " + shell_quote(l.text);
  if (o.rotate180) cmd += " -rotate 180";
  auto png = scratch_path(".png");
  std::string target = png.string();
  std::filesystem::path jpg;
  if (o.jpeg_quality > 0) {
    jpg = scratch_path(".jpg");
    cmd += " -quality " + std::to_string(o.jpeg_quality) + " " + shell_quote(jpg.string()) + " && convert " +
           shell_quote(jpg.string()) + " -type TrueColor " + shell_quote("png24:" + target);
  } else {
    cmd += " -type TrueColor " + shell_quote("png24:" + target);
  }
  int rc = std::system(cmd.c_str());
  std::error_code ec;
  if (!jpg.empty()) std::filesystem::remove(jpg, ec);
  if (rc != 0) throw std::runtime_error("convert failed: " + cmd);
  platform::Image img = read_png(target);
  std::filesystem::remove(png, ec);
  return img;
}

// The box of pixels that differ from the background (white) by much.
inline InkBox ink_box(const platform::Image& img) {
  int x0 = img.width, y0 = img.height, x1 = -1, y1 = -1;
  for (int y = 0; y < img.height; ++y)
    for (int x = 0; x < img.width; ++x) {
      const std::uint8_t* p = &img.rgb[(static_cast<std::size_t>(y) * img.width + x) * 3];
      if (p[0] < 160 || p[1] < 160 || p[2] < 160) {
        x0 = std::min(x0, x);
        y0 = std::min(y0, y);
        x1 = std::max(x1, x);
        y1 = std::max(y1, y);
      }
    }
  if (x1 < 0) return {};
  return {x0, y0, x1 - x0 + 1, y1 - y0 + 1};
}

// Where one line's ink lands on a w x h canvas (drawn alone on white).
inline InkBox line_ink_box(int w, int h, const TextLine& line) {
  TextLine l = line;
  l.color = "black";
  return ink_box(render_text(w, h, {l}));
}

// Unicode code points of UTF-8 text (invalid bytes count one each).
inline std::u32string code_points(const std::string& s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    if (i + n > s.size()) n = 1;
    char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1f) : n == 3 ? (c & 0x0f) : (c & 0x07);
    for (int k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
    out.push_back(cp);
    i += n;
  }
  return out;
}

// Levenshtein distance in code points.
inline std::size_t edit_distance(const std::string& a, const std::string& b) {
  std::u32string x = code_points(a), y = code_points(b);
  std::vector<std::size_t> prev(y.size() + 1), cur(y.size() + 1);
  for (std::size_t j = 0; j <= y.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= x.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= y.size(); ++j)
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (x[i - 1] == y[j - 1] ? 0 : 1)});
    std::swap(prev, cur);
  }
  return prev[y.size()];
}

inline std::string without_spaces(const std::string& s) {
  std::string out;
  for (char c : s)
    if (c != ' ') out += c;
  return out;
}

// Character accuracy of `got` against `want`: 1 - distance / length of want,
// with spaces left out of both (OCR of CJK text does not keep them reliably).
inline double char_accuracy(const std::string& want_text, const std::string& got_text) {
  std::string want = without_spaces(want_text), got = without_spaces(got_text);
  std::size_t n = code_points(want).size();
  if (n == 0) return got.empty() ? 1.0 : 0.0;
  double d = static_cast<double>(edit_distance(want, got));
  return std::max(0.0, 1.0 - d / static_cast<double>(n));
}

// A job page as a screenshot would show it: headings, body lines at several
// sizes, and the six expand words among them (some alone, some on a row with
// other text). Scaled to the canvas width.
inline std::vector<TextLine> job_page_lines(int width) {
  const int right = width - 260;
  return {
      {"高级后端开发工程师", 32, 60, 70},
      {"北京 · 3-5年 · 本科 · 25-40K", 18, 60, 115},
      {"查看全部", 16, right, 115},
      {"职位描述", 24, 60, 175},
      {"岗位职责：负责公司核心交易系统的设计与开发", 16, 60, 215},
      {"参与技术方案评审，推动系统性能优化", 14, 60, 245},
      {"展开", 14, right, 245},
      {"任职要求：计算机相关专业本科及以上学历", 18, 60, 285},
      {"熟悉分布式系统、消息队列和缓存的原理", 16, 60, 320},
      {"查看更多", 18, 60, 360},
      {"加分项：有开源项目经验者优先", 20, 60, 405},
      {"展开全部", 16, 60, 445},
      {"公司福利：五险一金、带薪年假、年度体检", 15, 60, 485},
      {"展开详情", 20, right, 485},
      {"工作地点：北京市海淀区中关村软件园", 16, 60, 525},
      {"查看详情", 12, 60, 565},
      {"联系人：王女士  人事经理  刚刚活跃", 13, 60, 600},
      {"举报该职位  ·  分享  ·  微信扫码", 12, 60, 630},
  };
}

inline const std::vector<std::string>& expand_words() {
  static const std::vector<std::string> w = {"查看全部", "展开", "查看更多", "展开全部", "展开详情", "查看详情"};
  return w;
}

}  // namespace tarvelo::test
