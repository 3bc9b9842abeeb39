// The first OCR engine: the OCR library of the WeChat desktop client, when it
// is installed on this machine.
#pragma once

#include <optional>
#include <string>

#include "core/ocr_item.h"
#include "platform/platform.h"

namespace tarvelo::ocr_wechat {

using ocr::OcrItem;
using ocr::OcrResult;

inline constexpr const char* REGISTRY_KEY = "Software\\Tencent\\WeChat";
inline constexpr const char* REGISTRY_VALUE = "InstallPath";
inline constexpr const char* DLL_NAME = "WeChatOCR.dll";
inline constexpr const char* DLL_BELOW_PROGRAM_FILES = "Tencent/WeChat/WeChatOCR.dll";
inline constexpr const char* PROGRAM_FILES_DEFAULT = "C:/Program Files";
inline constexpr const char* PROGRAM_FILES_X86_DEFAULT = "C:/Program Files (x86)";
// Temporary images are "_qv_ocr-<unique>.png" in the TEMP folder: each
// recognition has a file of its own, so overlapping readings never share one.
inline constexpr const char* TEMP_IMAGE_PREFIX = "_qv_ocr";

// Recognition through the WeChat library. Never fails: every failure gives
// the empty list (and one "[ocr_wechat] 调用失败: ..." line when the library
// was found).
OcrResult ocr_image(const platform::Image& img);
// True when the library is found.
bool available();

// The library search: the registry's InstallPath, then the two program-files
// folders. Runs anew at every call. A candidate that is not an absolute path
// is passed over without a word: it would name a file below whatever folder
// the program happens to run in. So where neither the registry nor the
// program-files variables exist (Linux), there are no candidates at all: the
// Windows defaults are not absolute paths there.
std::optional<std::string> _find_wechat_ocr_dll();
// True when `path` is absolute under the path rules of Windows (`windows`:
// a drive letter, a colon and a separator, as in C:/ or C:\, or a UNC path
// such as \\server\share or //server/share) or of POSIX systems (a leading
// slash). On Windows, C:foo and \foo depend on the current drive's folder and
// are not absolute.
bool _is_absolute_path(const std::string& path, bool windows);
// The rules of the system the program runs on.
bool _is_absolute_path(const std::string& path);
// The recognition step proper. Yields no boxes (see the .cpp).
OcrResult _call_wechat_ocr(platform::NativeLibrary& lib, const std::string& img_path);
// Writes `img` (8-bit RGB) as a PNG file, replacing any file of that name.
// Raises std::runtime_error when it cannot.
void _write_png(const platform::Image& img, const std::string& path);
// A fresh temporary image path in `temp_dir`.
std::string _temp_image_path(const std::string& temp_dir);

}  // namespace tarvelo::ocr_wechat
