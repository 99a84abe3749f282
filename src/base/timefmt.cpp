#include "base/timefmt.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <ctime>

namespace base {

using namespace std::chrono;

Time Now() { return time_point_cast<nanoseconds>(system_clock::now()); }

Time ClampedTime(std::int64_t secs, std::int64_t nanos) {
  constexpr std::int64_t kLimit = duration_cast<seconds>(Time::duration::max()).count() - 1;
  return Time(seconds(std::clamp<std::int64_t>(secs, -kLimit, kLimit)) + nanoseconds(nanos % 1000000000));
}

void AppendRFC3339(std::string& out, Time t) {
  auto day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss<nanoseconds> hms{t - day};
  // Time holds the years 1678 to 2262 only: always four digits.
  const int year = int(ymd.year());
  const char y[4] = {char('0' + year / 1000), char('0' + year / 100 % 10), char('0' + year / 10 % 10),
                     char('0' + year % 10)};
  out.append(y, 4);
  auto two = [&out](char sep, unsigned v) {
    const char d[3] = {sep, char('0' + v / 10 % 10), char('0' + v % 10)};
    out.append(d, 3);
  };
  two('-', unsigned(ymd.month()));
  two('-', unsigned(ymd.day()));
  two('T', static_cast<unsigned>(hms.hours().count()));
  two(':', static_cast<unsigned>(hms.minutes().count()));
  two(':', static_cast<unsigned>(hms.seconds().count()));
  long long frac = hms.subseconds().count();
  if (frac != 0) {
    char digits[9];
    for (int i = 8; i >= 0; --i, frac /= 10) digits[i] = char('0' + frac % 10);
    int n = 9;
    while (digits[n - 1] == '0') --n;
    out += '.';
    out.append(digits, static_cast<std::size_t>(n));
  }
  out += 'Z';
}

std::string FormatRFC3339(Time t) {
  std::string out;
  out.reserve(30);
  AppendRFC3339(out, t);
  return out;
}

namespace {

// The years a nanosecond count from 1970 in 64 bits can hold whole.
constexpr int kMinYear = 1678;
constexpr int kMaxYear = 2261;

bool number(std::string_view s, size_t pos, size_t len, int& out) {
  if (pos + len > s.size()) return false;
  for (size_t i = pos; i < pos + len; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  std::from_chars(s.data() + pos, s.data() + pos + len, out);
  return true;
}

}  // namespace

namespace {

Result<Time> parseRFC3339(std::string_view s, bool hold) {
  auto bad = [&] { return Fail(fmt::format("parsing time \"{}\": not RFC 3339", s)); };
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  if (s.size() < 20 || !number(s, 0, 4, y) || s[4] != '-' || !number(s, 5, 2, mo) || s[7] != '-' ||
      !number(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !number(s, 11, 2, h) || s[13] != ':' ||
      !number(s, 14, 2, mi) || s[16] != ':' || !number(s, 17, 2, sec))
    return bad();
  size_t pos = 19;
  long long frac = 0;
  if (s[pos] == '.') {
    size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    size_t n = pos - start;
    if (n == 0 || n > 9) return bad();
    std::from_chars(s.data() + start, s.data() + pos, frac);
    for (size_t i = n; i < 9; ++i) frac *= 10;
  }
  if (pos >= s.size()) return bad();
  minutes offset{0};
  if (s[pos] == 'Z' || s[pos] == 'z') {
    if (pos + 1 != s.size()) return bad();
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh = 0, om = 0;
    if (pos + 6 != s.size() || !number(s, pos + 1, 2, oh) || s[pos + 3] != ':' || !number(s, pos + 4, 2, om))
      return bad();
    offset = hours(oh) + minutes(om);
    if (s[pos] == '-') offset = -offset;
  } else {
    return bad();
  }
  year_month_day ymd{year(y), month(unsigned(mo)), day(unsigned(d))};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return bad();
  if (y < kMinYear || y > kMaxYear) {
    if (!hold) return bad();
    if (y < kMinYear) return Time(sys_days(year(kMinYear) / January / 1));
    return Time(sys_days(year(kMaxYear) / December / 31) + days(1) - nanoseconds(1));
  }
  Time t = sys_days(ymd) + hours(h) + minutes(mi) + seconds(sec) + nanoseconds(frac);
  return t - offset;
}

}  // namespace

Result<Time> ParseRFC3339(std::string_view s) { return parseRFC3339(s, false); }

Result<Time> ParseRFC3339Held(std::string_view s) { return parseRFC3339(s, true); }

std::string LocalHourMinute(Time t) {
  std::time_t secs = system_clock::to_time_t(time_point_cast<system_clock::duration>(t));
  std::tm local{};
  localtime_r(&secs, &local);
  return fmt::format("{:02}:{:02}", local.tm_hour, local.tm_min);
}

}  // namespace base
