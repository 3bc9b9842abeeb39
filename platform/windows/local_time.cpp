// Local time in the user's zone on Windows.
//
// Windows keeps its zone in the system settings, applied here with the
// rules of each year (GetTimeZoneInformationForYear). A TZ
// variable, which Windows itself never sets but developer tools and tests do,
// wins when it holds a POSIX rule ("CST-8", "CET-1CEST,M3.5.0,M10.5.0/3"); it
// is read here, since the C library's reading of it knows only the United
// States' summer-time rules. A TZ that is not such a rule (a zone name such as
// "Asia/Shanghai", which needs a zone database that Windows does not have) is
// ignored, and the system's zone holds.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/windows/text.h"

namespace tarvelo::platform {

namespace {

using i64 = long long;

// Days since 1970-01-01 of a proleptic Gregorian date (any month, day >= 1
// within the month).
i64 days_from_civil(i64 y, int m, int d) {
  y -= m <= 2;
  const i64 era = (y >= 0 ? y : y - 399) / 400;
  const i64 yoe = y - era * 400;
  const i64 doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const i64 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void civil_from_days(i64 z, i64& y, int& m, int& d) {
  z += 719468;
  const i64 era = (z >= 0 ? z : z - 146096) / 146097;
  const i64 doe = z - era * 146097;
  const i64 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const i64 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const i64 mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2);
}

i64 floor_div(i64 a, i64 b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

bool is_leap(i64 y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Local seconds since the epoch of fields that may be out of range (they
// roll over as mktime's do).
i64 local_seconds(int year, int month, int day, int hour, int minute, i64 second) {
  const i64 months = static_cast<i64>(year) * 12 + (month - 1);
  const i64 y = floor_div(months, 12);
  const int m = static_cast<int>(months - y * 12) + 1;
  const i64 days = days_from_civil(y, m, 1) + (day - 1);
  return days * 86400 + static_cast<i64>(hour) * 3600 + static_cast<i64>(minute) * 60 + second;
}

clock::LocalTime fields_of(i64 local, double fraction) {
  const i64 days = floor_div(local, 86400);
  const i64 secs = local - days * 86400;
  clock::LocalTime lt;
  i64 y = 0;
  civil_from_days(days, y, lt.month, lt.day);
  lt.year = static_cast<int>(y);
  lt.hour = static_cast<int>(secs / 3600);
  lt.minute = static_cast<int>(secs / 60 % 60);
  lt.second = static_cast<int>(secs % 60);
  // 1970-01-01 was a Thursday (3 when Monday is 0).
  lt.weekday = static_cast<int>(((days % 7) + 7 + 3) % 7);
  lt.fraction = fraction;
  return lt;
}

// ---------------------------------------------------------------- POSIX rules

struct Rule {
  char kind = 'M';  // 'J' (1..365, no leap day), 'N' (0..365), 'M' (month.week.weekday)
  int a = 0, b = 0, c = 0;
  i64 time = 7200;  // local seconds after midnight
};

struct PosixZone {
  i64 std_west = 0;  // seconds west of UTC (POSIX sign: "CST-8" is -28800)
  bool has_dst = false;
  i64 dst_west = 0;
  Rule start, end;
};

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}
  bool done() const { return i_ == s_.size(); }
  bool eat(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  bool name() {
    if (eat('<')) {
      const std::size_t start = i_;
      while (i_ < s_.size() && s_[i_] != '>') ++i_;
      if (i_ == s_.size() || i_ - start < 3) return false;
      ++i_;
      return true;
    }
    const std::size_t start = i_;
    while (i_ < s_.size() && ((s_[i_] >= 'A' && s_[i_] <= 'Z') || (s_[i_] >= 'a' && s_[i_] <= 'z'))) ++i_;
    return i_ - start >= 3;
  }
  std::optional<i64> number(int max) {
    const std::size_t start = i_;
    i64 v = 0;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9' && i_ - start < 4) v = v * 10 + (s_[i_++] - '0');
    if (i_ == start || v > max) return std::nullopt;
    return v;
  }
  // [+|-]hh[:mm[:ss]]
  std::optional<i64> offset(int max_hours) {
    i64 sign = 1;
    if (eat('-')) sign = -1;
    else eat('+');
    auto h = number(max_hours);
    if (!h) return std::nullopt;
    i64 v = *h * 3600;
    if (eat(':')) {
      auto m = number(59);
      if (!m) return std::nullopt;
      v += *m * 60;
      if (eat(':')) {
        auto s = number(59);
        if (!s) return std::nullopt;
        v += *s;
      }
    }
    return sign * v;
  }
  std::optional<Rule> rule() {
    Rule r;
    if (eat('J')) {
      auto n = number(365);
      if (!n || *n < 1) return std::nullopt;
      r.kind = 'J';
      r.a = static_cast<int>(*n);
    } else if (eat('M')) {
      auto m = number(12);
      if (!m || *m < 1 || !eat('.')) return std::nullopt;
      auto w = number(5);
      if (!w || *w < 1 || !eat('.')) return std::nullopt;
      auto d = number(6);
      if (!d) return std::nullopt;
      r.kind = 'M';
      r.a = static_cast<int>(*m);
      r.b = static_cast<int>(*w);
      r.c = static_cast<int>(*d);
    } else {
      auto n = number(365);
      if (!n) return std::nullopt;
      r.kind = 'N';
      r.a = static_cast<int>(*n);
    }
    if (eat('/')) {
      auto t = offset(167);
      if (!t) return std::nullopt;
      r.time = *t;
    }
    return r;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

std::optional<PosixZone> parse_posix(std::string_view tz) {
  if (!tz.empty() && tz[0] == ':') return std::nullopt;  // a zone file: not a rule
  Parser p(tz);
  PosixZone z;
  if (!p.name()) return std::nullopt;
  auto off = p.offset(24);
  if (!off) return std::nullopt;
  z.std_west = *off;
  if (p.done()) return z;
  if (!p.name()) return std::nullopt;
  z.has_dst = true;
  z.dst_west = z.std_west - 3600;
  if (!p.done() && p.peek() != ',') {
    auto d = p.offset(24);
    if (!d) return std::nullopt;
    z.dst_west = *d;
  }
  if (p.done()) {
    // No rules given: those of the United States since 2007, as other
    // systems assume.
    z.start = Rule{'M', 3, 2, 0, 7200};
    z.end = Rule{'M', 11, 1, 0, 7200};
    return z;
  }
  if (!p.eat(',')) return std::nullopt;
  auto s = p.rule();
  if (!s || !p.eat(',')) return std::nullopt;
  auto e = p.rule();
  if (!e || !p.done()) return std::nullopt;
  z.start = *s;
  z.end = *e;
  return z;
}

// The local seconds (since the epoch) at which a rule changes the clock in `year`.
i64 rule_local(const Rule& r, i64 year) {
  i64 day = days_from_civil(year, 1, 1);
  switch (r.kind) {
    case 'J':
      day += r.a - 1 + ((is_leap(year) && r.a >= 60) ? 1 : 0);
      break;
    case 'N':
      day += r.a;
      break;
    default: {
      const i64 first = days_from_civil(year, r.a, 1);
      const int first_wd = static_cast<int>(((first % 7) + 7 + 4) % 7);  // 0 = Sunday
      i64 d = first + ((r.c - first_wd + 7) % 7) + static_cast<i64>(r.b - 1) * 7;
      const int next_month = r.a == 12 ? 1 : r.a + 1;
      const i64 month_end = days_from_civil(r.a == 12 ? year + 1 : year, next_month, 1);
      while (d >= month_end) d -= 7;
      day = d;
    }
  }
  return day * 86400 + r.time;
}

bool in_dst(const PosixZone& z, i64 utc) {
  if (!z.has_dst) return false;
  i64 y = 0;
  int m = 0, d = 0;
  civil_from_days(floor_div(utc - z.std_west, 86400), y, m, d);
  const i64 start = rule_local(z.start, y) + z.std_west;  // while standard time runs
  const i64 end = rule_local(z.end, y) + z.dst_west;      // while summer time runs
  if (start < end) return utc >= start && utc < end;
  return !(utc >= end && utc < start);  // southern hemisphere: summer spans the new year
}

// ---------------------------------------------------------------- the zone in force

std::mutex g_mu;
std::string g_tz_seen;
std::optional<PosixZone> g_posix;
bool g_seen_any = false;

std::optional<PosixZone> posix_zone() {
  std::optional<std::string> tz = env("TZ");
  std::lock_guard<std::mutex> lk(g_mu);
  const std::string key = tz ? *tz : std::string("\x01unset");
  if (!g_seen_any || key != g_tz_seen) {
    g_tz_seen = key;
    g_seen_any = true;
    g_posix = tz ? parse_posix(*tz) : std::nullopt;
  }
  return g_posix;
}

constexpr i64 EPOCH_AS_FILETIME = 11644473600LL;  // seconds from 1601-01-01 to 1970-01-01

bool to_systemtime(i64 secs_since_1970, SYSTEMTIME& st) {
  const i64 s1601 = secs_since_1970 + EPOCH_AS_FILETIME;
  if (s1601 < 0) return false;
  ULARGE_INTEGER u;
  u.QuadPart = static_cast<unsigned long long>(s1601) * 10000000ULL;
  FILETIME ft{u.LowPart, u.HighPart};
  return ::FileTimeToSystemTime(&ft, &st) != FALSE;
}

i64 seconds_of(const SYSTEMTIME& st) {
  return days_from_civil(st.wYear, st.wMonth, st.wDay) * 86400 + st.wHour * 3600 + st.wMinute * 60 + st.wSecond;
}

// Seconds west of UTC of the system's zone at `utc`, with the summer-time
// rules of that year.
i64 system_west_at(i64 utc) {
  SYSTEMTIME u{}, l{};
  if (to_systemtime(utc, u)) {
    TIME_ZONE_INFORMATION year_rules{};
    if (::GetTimeZoneInformationForYear(u.wYear, nullptr, &year_rules) &&
        ::SystemTimeToTzSpecificLocalTime(&year_rules, &u, &l))
      return utc - seconds_of(l);
    if (::SystemTimeToTzSpecificLocalTime(nullptr, &u, &l)) return utc - seconds_of(l);
  }
  TIME_ZONE_INFORMATION tzi{};
  if (::GetTimeZoneInformation(&tzi) == TIME_ZONE_ID_INVALID) return 0;
  return static_cast<i64>(tzi.Bias) * 60;
}

}  // namespace

clock::LocalTime local_time(double epoch) {
  const double whole = std::floor(epoch);
  const i64 t = static_cast<i64>(whole);
  i64 west = 0;
  if (auto z = posix_zone()) west = in_dst(*z, t) ? z->dst_west : z->std_west;
  else west = system_west_at(t);
  return fields_of(t - west, epoch - whole);
}

double local_to_epoch(int year, int month, int day, int hour, int minute, double second) {
  const double whole = std::floor(second);
  const i64 local = local_seconds(year, month, day, hour, minute, static_cast<i64>(whole));
  const double fraction = second - whole;
  if (auto z = posix_zone()) {
    if (z->has_dst) {
      const i64 as_dst = local + z->dst_west;
      if (in_dst(*z, as_dst)) return static_cast<double>(as_dst) + fraction;
    }
    // Standard time; also a time that the spring change skips, which lands
    // as far past the change as it lies past the skipped hour's start.
    return static_cast<double>(local + z->std_west) + fraction;
  }
  // The system's zone: the offset at the standard-time reading, tried again at
  // its own result, decides (the two agree but around a change).
  i64 guess = local + system_west_at(local);
  const i64 west = system_west_at(guess);
  guess = local + west;
  if (system_west_at(guess) != west) guess = local + system_west_at(guess);
  return static_cast<double>(guess) + fraction;
}

}  // namespace tarvelo::platform
