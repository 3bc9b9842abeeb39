// Between the program and its tray module (tarvelo-tray-qt.so), which holds
// the Qt tray: the program loads the module, and with it Qt and some thirty
// libraries Qt needs, only when a desktop session is there.
#pragma once

#include <string>
#include <vector>

#include "platform/platform.h"

namespace tarvelo::platform::tray_module {

inline constexpr int VERSION = 2;
inline constexpr const char* FILE_NAME = "tarvelo-tray-qt.so";
// extern "C" const Entry* tarvelo_tray_module(); in the module.
inline constexpr const char* ENTRY_SYMBOL = "tarvelo_tray_module";

// What the module offers: the platform's tray functions of the same names,
// with failures as text (empty: none) so that no exception crosses.
struct Entry {
  int version;
  bool (*tray_available)();
  // Returns when the loop ended (""), or at once with why no icon can be shown.
  std::string (*tray_run)(const TrayIcon& icon);
  void (*tray_stop)();
  void (*tray_set_menu)(const std::vector<TrayMenuItem>& menu);
  std::string (*tray_notify)(const std::string& title, const std::string& message);
  void (*tray_set_tooltip)(const std::string& tooltip);
};

}  // namespace tarvelo::platform::tray_module
