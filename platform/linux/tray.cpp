// The tray icon on Qt's QSystemTrayIcon (XEmbed trays and StatusNotifierItem),
// built as the tray module that the program loads on a desktop (see
// tray_module.h and tray_loader.cpp).
#include <QAction>
#include <QApplication>
#include <QFont>
#include <QIcon>
#include <QImage>
#include <QImageReader>
#include <QLibraryInfo>
#include <QMenu>
#include <QMetaObject>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QThread>

#include <sys/syscall.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "platform/linux/tray_module.h"
#include "platform/platform.h"

namespace tarvelo::platform {

namespace detail {
bool x11_display_reachable();
bool x11_tray_present();
}  // namespace detail

namespace {

std::mutex g_mu;
QApplication* g_app = nullptr;      // made once, on the main thread; lives for the process
QSystemTrayIcon* g_icon = nullptr;  // while tray_run runs
QMenu* g_menu = nullptr;            // its menu, while tray_run runs
std::function<void()> g_default_action;  // its default item's action (loop thread only)
bool g_running = false;
bool g_stop_pending = false;  // a tray_stop() before the loop started

bool has_env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

bool on_main_thread() { return ::syscall(SYS_gettid) == ::getpid(); }

bool wayland_plugin_present() {
  const QString dir = QLibraryInfo::path(QLibraryInfo::PluginsPath) + "/platforms";
  for (const char* f : {"libqwayland-generic.so", "libqwayland-egl.so"})
    if (std::filesystem::exists((dir + "/" + f).toStdString())) return true;
  return false;
}

// Why Qt could not start here (it would abort the process), or empty.
std::string no_session_reason() {
  const bool x11 = has_env("DISPLAY");
  const bool wayland = has_env("WAYLAND_DISPLAY");
  if (!x11 && !wayland) return "no desktop session (neither DISPLAY nor WAYLAND_DISPLAY is set)";
  if (x11 && detail::x11_display_reachable()) return {};
  if (wayland && wayland_plugin_present()) return {};
  if (x11) return "cannot connect to the X display " + std::string(std::getenv("DISPLAY"));
  return "no Wayland support for the tray is installed";
}

// The one QApplication of the process (call with g_mu held).
QApplication* ensure_app() {
  if (g_app) return g_app;
  if (QCoreApplication::instance()) {
    g_app = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (!g_app) throw Error("cannot show a tray icon: another kind of Qt application is running");
    return g_app;
  }
  const std::string why = no_session_reason();
  if (!why.empty()) throw Error("cannot show a tray icon: " + why);
  static int argc = 1;
  static char arg0[] = "tarvelo";
  static char* argv[] = {arg0, nullptr};
  g_app = new QApplication(argc, argv);
  // Qt takes the user's locale for everything; numbers written with the C
  // library (JSON, logs) must keep the decimal point.
  std::setlocale(LC_NUMERIC, "C");
  // The menu is the only window; closing it must not end the loop.
  QApplication::setQuitOnLastWindowClosed(false);
  return g_app;
}

QIcon make_qicon(const TrayIcon& t) {
  if (!t.icon_path.empty()) {
    const QString path = QString::fromStdString(t.icon_path);
    QImageReader reader(path);
    if (reader.canRead()) {
      QIcon icon(path);
      if (!icon.isNull() && !icon.availableSizes().isEmpty()) return icon;
      QImage img = reader.read();
      if (!img.isNull()) return QIcon(QPixmap::fromImage(img));
    }
  }
  const int w = t.icon.width, h = t.icon.height;
  if (w > 0 && h > 0) {
    const auto n = static_cast<std::size_t>(w) * h;
    if (t.icon_rgba.size() == n * 4) {
      QImage img(t.icon_rgba.data(), w, h, w * 4, QImage::Format_RGBA8888);
      return QIcon(QPixmap::fromImage(img.copy()));
    }
    if (t.icon.rgb.size() == n * 3) {
      QImage img(t.icon.rgb.data(), w, h, w * 3, QImage::Format_RGB888);
      return QIcon(QPixmap::fromImage(img.copy()));
    }
  }
  // Nothing usable: a fully transparent square still gives the icon a place.
  QImage blank(64, 64, QImage::Format_RGBA8888);
  blank.fill(Qt::transparent);
  return QIcon(QPixmap::fromImage(blank));
}

// Menu actions run on the loop's thread; an exception must not cross Qt.
void run_action(const std::function<void()>& action) {
  if (!action) return;
  try {
    action();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tray: a menu action failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "tray: a menu action failed\n");
  }
}

// Fills `menu` with the items (on the loop's thread); the first default item
// becomes the action of a click on the icon.
void fill_menu(QMenu& menu, const std::vector<TrayMenuItem>& items) {
  menu.clear();
  g_default_action = nullptr;
  for (const auto& item : items) {
    QAction* a = menu.addAction(QString::fromStdString(item.text));
    if (item.is_default) {
      QFont f = a->font();
      f.setBold(true);
      a->setFont(f);
      if (!g_default_action) g_default_action = item.action;
    }
    auto action = item.action;
    QObject::connect(a, &QAction::triggered, [action] { run_action(action); });
  }
}

void stop_on_loop_thread() {
  if (g_icon) g_icon->hide();
  QCoreApplication::quit();
}

bool session_present() { return has_env("DISPLAY") || has_env("WAYLAND_DISPLAY"); }

bool available() {
  if (!session_present()) return false;
  {
    std::lock_guard<std::mutex> lk(g_mu);
    if (!g_app && !QCoreApplication::instance() && !on_main_thread()) {
      // A Qt application belongs on the main thread: answer from X alone.
      return detail::x11_display_reachable() && detail::x11_tray_present();
    }
    try {
      ensure_app();
    } catch (const Error&) {
      return false;
    }
  }
  return QSystemTrayIcon::isSystemTrayAvailable();
}

void run(const TrayIcon& t) {
  QApplication* app;
  {
    std::lock_guard<std::mutex> lk(g_mu);
    app = ensure_app();
    if (g_running) throw Error("the tray icon is already shown");
    if (g_stop_pending) {
      g_stop_pending = false;
      return;
    }
  }
  if (!t.name.empty()) {
    QCoreApplication::setApplicationName(QString::fromStdString(t.name));
    QGuiApplication::setApplicationDisplayName(QString::fromStdString(t.name));
  }

  QMenu menu;
  fill_menu(menu, t.menu);
  QSystemTrayIcon icon;
  icon.setIcon(make_qicon(t));
  icon.setToolTip(QString::fromStdString(t.tooltip));
  icon.setContextMenu(&menu);
  // A left click runs the default item. A double click starts with a click,
  // so it runs it once, not twice.
  QObject::connect(&icon, &QSystemTrayIcon::activated, [](QSystemTrayIcon::ActivationReason r) {
    if (r == QSystemTrayIcon::Trigger) run_action(g_default_action);
  });

  {
    std::lock_guard<std::mutex> lk(g_mu);
    if (g_stop_pending) {  // stopped while the icon was being built
      g_stop_pending = false;
      return;
    }
    g_icon = &icon;
    g_menu = &menu;
    g_running = true;
  }
  icon.show();
  app->exec();
  icon.hide();
  QCoreApplication::processEvents();  // the icon leaves the tray now, not at exit
  {
    std::lock_guard<std::mutex> lk(g_mu);
    g_icon = nullptr;
    g_menu = nullptr;
    g_running = false;
    g_stop_pending = false;
  }
  g_default_action = nullptr;
}

void stop() {
  std::lock_guard<std::mutex> lk(g_mu);
  if (!g_running || !g_app) {
    g_stop_pending = true;
    return;
  }
  if (QThread::currentThread() == g_app->thread()) {
    // From a menu action: the icon leaves the tray now, the loop ends when
    // the action returns.
    stop_on_loop_thread();
    return;
  }
  QMetaObject::invokeMethod(g_app, [] { stop_on_loop_thread(); }, Qt::QueuedConnection);
}

void set_menu(const std::vector<TrayMenuItem>& items) {
  std::lock_guard<std::mutex> lk(g_mu);
  if (!g_running || !g_app) return;
  QMetaObject::invokeMethod(
      g_app,
      [items] {
        if (g_menu) fill_menu(*g_menu, items);
      },
      Qt::QueuedConnection);
}

void set_tooltip(const std::string& tooltip) {
  std::lock_guard<std::mutex> lk(g_mu);
  if (!g_running || !g_app) return;
  const QString t = QString::fromStdString(tooltip);
  QMetaObject::invokeMethod(
      g_app,
      [t] {
        if (g_icon) g_icon->setToolTip(t);
      },
      Qt::QueuedConnection);
}

void notify(const std::string& title, const std::string& message) {
  std::lock_guard<std::mutex> lk(g_mu);
  if (!g_running || !g_app) throw Error("no tray icon is shown");
  const QString t = QString::fromStdString(title), m = QString::fromStdString(message);
  QMetaObject::invokeMethod(
      g_app,
      [t, m] {
        if (g_icon) g_icon->showMessage(t, m, QSystemTrayIcon::Warning, 15000);
      },
      Qt::QueuedConnection);
}

// The failure of `f` as text ("" when none), so that no exception crosses
// the module's boundary.
template <class F>
std::string or_why(F&& f) {
  try {
    f();
    return "";
  } catch (const std::exception& e) {
    const std::string why = e.what();
    return why.empty() ? "the tray failed" : why;
  } catch (...) {
    return "the tray failed";
  }
}

std::string run_or_why(const TrayIcon& icon) {
  return or_why([&] { run(icon); });
}
std::string notify_or_why(const std::string& title, const std::string& message) {
  return or_why([&] { notify(title, message); });
}

const tray_module::Entry ENTRY = {tray_module::VERSION, available,     run_or_why, stop,
                                  set_menu,             notify_or_why, set_tooltip};

}  // namespace
}  // namespace tarvelo::platform

extern "C" __attribute__((visibility("default"))) const tarvelo::platform::tray_module::Entry* tarvelo_tray_module() {
  return &tarvelo::platform::ENTRY;
}
