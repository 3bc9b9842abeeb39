/*
 * Keeps the current holder's name behind one mutex; acquire refuses while a name is set, even the
 * same one, and release ignores a name that does not hold.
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

}  // namespace tarvelo::desktop_owner
