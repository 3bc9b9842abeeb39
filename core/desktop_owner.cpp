/*
 * Hands the desktop to one named holder at a time within this process, through a single
 * mutex-guarded name that acquire sets, release clears and busy_text turns into words.
 */
#include "core/desktop_owner.h"

#include <mutex>

namespace tarvelo::desktop_owner {
namespace {

std::mutex g_mu;
std::optional<std::string> g_holder;

}  // namespace

bool acquire(const std::string& who) {
  std::lock_guard lk(g_mu);
  // Refuses the current holder as well, so acquires do not nest.
  if (g_holder) return false;
  g_holder = who;
  return true;
}

void release(const std::string& who) {
  std::lock_guard lk(g_mu);
  if (g_holder == who) g_holder.reset();
}

std::optional<std::string> holder() {
  std::lock_guard lk(g_mu);
  return g_holder;
}

std::string busy_text() {
  const auto who = holder();
  if (who == std::optional<std::string>("send_loop")) return "自动投递正在运行";
  if (who == std::optional<std::string>("reading")) return "正在读取职位描述";
  if (who == std::optional<std::string>("reply_desk")) return "正在查看回复";
  return "桌面正被另一项任务使用";
}

}  // namespace tarvelo::desktop_owner
