#include "core/ocr_wechat.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <system_error>

#include "lib/files.h"
#include "lib/log.h"

namespace tarvelo::ocr_wechat {

namespace fs = std::filesystem;

namespace {

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

bool is_separator(char c, bool windows) { return c == '/' || (windows && c == '\\'); }

// A candidate that exists at an absolute path.
std::optional<std::string> usable(const fs::path& candidate) {
  std::string p = files::path_to_utf8(candidate);
  if (!_is_absolute_path(p) || !path_exists(candidate)) return std::nullopt;
  return p;
}

// Libraries once loaded stay loaded for the life of the process. Loading the
// same path again replaces the handle only after the new load succeeded, so
// the library is never unloaded in between.
std::mutex g_loaded_mu;
std::map<std::string, std::shared_ptr<platform::NativeLibrary>>& loaded() {
  static auto* m = new std::map<std::string, std::shared_ptr<platform::NativeLibrary>>();
  return *m;
}

}  // namespace

bool _is_absolute_path(const std::string& path, bool windows) {
  if (!windows) return !path.empty() && path[0] == '/';
  if (path.size() >= 2 && is_separator(path[0], true) && is_separator(path[1], true)) return true;
  unsigned char drive = path.empty() ? 0 : static_cast<unsigned char>(path[0]);
  return path.size() >= 3 && std::isalpha(drive) && drive < 0x80 && path[1] == ':' &&
         is_separator(path[2], true);
}

// Windows is the system whose preferred separator is the backslash.
bool _is_absolute_path(const std::string& path) {
  return _is_absolute_path(path, fs::path::preferred_separator == '\\');
}

std::optional<std::string> _find_wechat_ocr_dll() {
  // 1. The client's installation folder from the current user's registry.
  try {
    std::string install = platform::registry_read_user(REGISTRY_KEY, REGISTRY_VALUE);
    if (!install.empty()) {
      if (auto found = usable(files::path_from_utf8(install) / DLL_NAME)) return found;
    }
  } catch (const std::exception&) {
    // No key, no value, no registry: this step is skipped.
  }
  // 2. and 3. The two program-files folders.
  const std::pair<const char*, const char*> roots[] = {
      {"ProgramFiles", PROGRAM_FILES_DEFAULT},
      {"ProgramFiles(x86)", PROGRAM_FILES_X86_DEFAULT},
  };
  for (const auto& [var, fallback] : roots) {
    std::string root = platform::env(var).value_or(fallback);
    // With the system's own separator, as the path is shown and loaded.
    if (auto found = usable((files::path_from_utf8(root) / DLL_BELOW_PROGRAM_FILES).make_preferred())) return found;
  }
  return std::nullopt;
}

bool available() { return _find_wechat_ocr_dll().has_value(); }

OcrResult _call_wechat_ocr(platform::NativeLibrary& /*lib*/, const std::string& /*img_path*/) {
  // The library's recognition entry points are not driven: the reader then
  // asks the second engine, which is what it relies on.
  return {};
}

std::string _temp_image_path(const std::string& temp_dir) {
  static std::atomic<unsigned long long> counter{0};
  static const unsigned long long salt = [] {
    std::random_device rd;
    return (static_cast<unsigned long long>(rd()) << 32) ^ rd();
  }();
  char name[96];
  std::snprintf(name, sizeof name, "%s-%016llx-%llu.png", TEMP_IMAGE_PREFIX, salt,
                counter.fetch_add(1) + 1);
  return files::path_to_utf8(files::path_from_utf8(temp_dir) / name);
}

void _write_png(const platform::Image& img, const std::string& path) {
  if (img.width <= 0 || img.height <= 0 ||
      img.rgb.size() != static_cast<std::size_t>(img.width) * img.height * 3)
    throw std::runtime_error("图像数据无效 (" + std::to_string(img.width) + "x" +
                             std::to_string(img.height) + ")");
  try {
    files::write_file_atomic(files::path_from_utf8(path), platform::encode_png(img));
  } catch (const std::exception& e) {
    throw std::runtime_error("无法写入 " + path + ": " + e.what());
  }
}

OcrResult ocr_image(const platform::Image& img) {
  std::optional<std::string> dll = _find_wechat_ocr_dll();
  if (!dll) return {};
  std::string tmp;
  try {
    std::optional<std::string> temp_dir = platform::env("TEMP");
    if (!temp_dir) throw std::runtime_error("环境变量 TEMP 未设置");
    tmp = _temp_image_path(*temp_dir);
    _write_png(img, tmp);
    std::shared_ptr<platform::NativeLibrary> lib = platform::load_library(*dll);
    {
      std::lock_guard<std::mutex> lk(g_loaded_mu);
      loaded()[*dll] = lib;
    }
    OcrResult items = _call_wechat_ocr(*lib, tmp);
    std::error_code ec;
    fs::remove(tmp, ec);  // already gone is no error
    return items;
  } catch (const std::exception& e) {
    write_log_line(std::string("[ocr_wechat] 调用失败: ") + e.what());
    // Each recognition has its own file, so nothing would ever replace a
    // left-over one: remove it here (it holds a picture of the user's screen).
    if (!tmp.empty()) {
      std::error_code ec;
      fs::remove(tmp, ec);
    }
    return {};
  }
}

}  // namespace tarvelo::ocr_wechat
