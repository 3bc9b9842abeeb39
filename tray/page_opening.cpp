#include "tray/page_opening.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/platform.h"
#include "tray/bridge_keys.h"
#include "tray/bridge_token.h"
#include "tray/tray_app.h"

namespace tarvelo::tray_app {

namespace {

std::mutex g_bridge_mu;
std::condition_variable g_bridge_cv;
Bridge g_bridge = Bridge::starting;
int g_run = 0;

std::atomic<bool> g_tray_wanted{true};

std::string browser_why(platform::BrowserNotOpened::Why why) {
  switch (why) {
    case platform::BrowserNotOpened::Why::no_opener: return "系统里没有用来打开网页的程序（Linux 上是 xdg-utils 里的 xdg-open）";
    case platform::BrowserNotOpened::Why::no_browser: return "系统里没有设置默认浏览器，或者设置的浏览器都没能启动";
    case platform::BrowserNotOpened::Why::browser_failed: break;
  }
  return "浏览器没能启动";
}

// No browser took the page: the log says why, and a balloon of the tray icon
// what to do, with an address to open by hand (a fresh one-time code: it is
// shown, never logged).
void browser_not_opened(const platform::BrowserNotOpened& e) {
  log("没能打开浏览器：" + browser_why(e.why()) + "（" + e.what() + "）。请点托盘图标重新打开界面。");
  if (!g_tray_wanted) return;
  std::string address = page_url();
  try {
    address = page_link();
  } catch (const std::exception&) {
    // Without the token the plain address, which says where to open it from.
  }
  notify_once_the_tray_shows("Tarvelo 没能打开浏览器",
                             "没能打开浏览器：请点托盘图标，或在浏览器里打开 " + address + "（60 秒内有效，只能用一次）");
}

}  // namespace

int begin_run() {
  std::lock_guard lock(g_bridge_mu);
  g_bridge = Bridge::starting;
  return ++g_run;
}

int current_run() {
  std::lock_guard lock(g_bridge_mu);
  return g_run;
}

void set_bridge(Bridge state, int run) {
  {
    std::lock_guard lock(g_bridge_mu);
    if (run != g_run) return;
    g_bridge = state;
  }
  g_bridge_cv.notify_all();
}

Bridge bridge_state() {
  std::lock_guard lock(g_bridge_mu);
  return g_bridge;
}

void wait_until_the_bridge_fails() {
  std::unique_lock lock(g_bridge_mu);
  g_bridge_cv.wait(lock, [] { return g_bridge == Bridge::failed; });
}

void set_tray_wanted(bool wanted) { g_tray_wanted = wanted; }

std::string port_taken_text(int p) {
  return "端口 " + std::to_string(p) + " 已被其他程序占用，Tarvelo 的网页服务无法启动。" +
         "请关闭占用该端口的程序后重新启动 Tarvelo。";
}

std::string page_link() {
  return page_url() + "?code=" + bridge_keys::make_code(bridge_token::token(), port(), bridge_keys::now_ms());
}

void notify_once_the_tray_shows(const std::string& title, const std::string& message) {
  std::thread([title, message] {
    for (int i = 0; i < 150; ++i) {
      try {
        platform::tray_notify(title, message);
        return;
      } catch (const std::exception&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    }
  }).detach();
}

// A run that could not take its port opens nothing (the port's holder is not
// ours to send the browser to) and says so.
void open_page(std::function<void()> settled, const std::string& view) {
  auto done = [settled] {
    if (settled) settled();
  };
  if (bridge_state() == Bridge::failed) {
    const std::string why = port_taken_text(port());
    log(why);
    if (g_tray_wanted) notify_once_the_tray_shows("Tarvelo 无法打开界面", why);
    return done();
  }
  std::string target = page_url();
  try {
    target = bridge_token::write_launcher(port(), page_link() + (view.empty() ? "" : "#" + view));
  } catch (const std::exception& e) {
    log(std::string("无法准备界面的打开文件: ") + e.what());
  }
  try {
    platform::open_url(target, [done](const platform::BrowserNotOpened* failure) {
      if (failure) browser_not_opened(*failure);
      done();
    });
  } catch (const platform::BrowserNotOpened& e) {
    browser_not_opened(e);
    done();
  } catch (const std::exception& e) {
    log(std::string("无法打开浏览器: ") + e.what() + "（请从托盘图标打开界面）");
    done();
  }
}

void open_page_and_wait() {
  auto mu = std::make_shared<std::mutex>();
  auto cv = std::make_shared<std::condition_variable>();
  auto settled = std::make_shared<bool>(false);
  open_page([mu, cv, settled] {
    {
      std::lock_guard lock(*mu);
      *settled = true;
    }
    cv->notify_all();
  });
  std::unique_lock lock(*mu);
  cv->wait_for(lock, std::chrono::duration<double>(platform::OPEN_URL_WATCH_SECONDS + 2), [&] { return *settled; });
}

}  // namespace tarvelo::tray_app
