// Local time in the user's zone (TZ, else /etc/localtime).
#include <cmath>
#include <ctime>

#include "platform/platform.h"

namespace tarvelo::platform {

clock::LocalTime local_time(double epoch) {
  // Floor, not truncation, keeps the fraction in [0, 1) before 1970 too: -0.25 gives whole second
  // -1 and fraction 0.75.
  double whole = std::floor(epoch);
  std::time_t t = static_cast<std::time_t>(whole);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  clock::LocalTime lt;
  lt.year = tm.tm_year + 1900;
  lt.month = tm.tm_mon + 1;
  lt.day = tm.tm_mday;
  lt.hour = tm.tm_hour;
  lt.minute = tm.tm_min;
  lt.second = tm.tm_sec;
  // tm_wday counts from Sunday = 0; this makes Monday 0 and Sunday (0 + 6) % 7 = 6.
  lt.weekday = (tm.tm_wday + 6) % 7;
  lt.fraction = epoch - whole;
  return lt;
}

double local_to_epoch(int year, int month, int day, int hour, int minute, double second) {
  double whole = std::floor(second);
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = static_cast<int>(whole);
  // -1 lets mktime work out from the zone's rules whether daylight saving applies; 0 would claim
  // standard time.
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  return static_cast<double>(t) + (second - whole);
}

}  // namespace tarvelo::platform
