#include "http/date.h"

#include <fmt/format.h>

#include <array>
#include <chrono>

#include "base/ascii.h"

namespace http {

namespace {

using namespace std::chrono;

constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads an HTTP date left to right.
class DateScanner {
 public:
  explicit DateScanner(std::string_view s) : s_(s) {}
  bool Lit(std::string_view lit) {
    if (!s_.starts_with(lit)) return false;
    s_.remove_prefix(lit.size());
    return true;
  }
  // Exactly n digits.
  bool Num(size_t n, int& out) {
    if (s_.size() < n) return false;
    out = 0;
    for (size_t i = 0; i < n; ++i) {
      if (s_[i] < '0' || s_[i] > '9') return false;
      out = out * 10 + (s_[i] - '0');
    }
    s_.remove_prefix(n);
    return true;
  }
  // One of names, letter case ignored, followed by a byte that is not a letter.
  template <size_t N>
  bool Name(const std::array<std::string_view, N>& names, int& index) {
    size_t len = 0;
    while (len < s_.size() && ((s_[len] >= 'a' && s_[len] <= 'z') || (s_[len] >= 'A' && s_[len] <= 'Z'))) ++len;
    for (size_t i = 0; i < N; ++i) {
      if (base::EqualFoldASCII(s_.substr(0, len), names[i])) {
        index = static_cast<int>(i);
        s_.remove_prefix(len);
        return true;
      }
    }
    return false;
  }
  // "hh:mm:ss"
  bool Clock(int& h, int& m, int& s) {
    return Num(2, h) && Lit(":") && Num(2, m) && Lit(":") && Num(2, s) && h < 24 && m < 60 && s < 60;
  }
  bool Done() const { return s_.empty(); }

 private:
  std::string_view s_;
};

// A valid date beyond the years base::Time holds is held at their edge, as file times are, so
// that it still compares as far past or far future.
std::optional<base::Time> makeTime(int y, int mon, int d, int h, int m, int s) {
  year_month_day ymd{year(y), month(static_cast<unsigned>(mon + 1)), day(static_cast<unsigned>(d))};
  if (!ymd.ok()) return std::nullopt;
  auto secs = sys_seconds(sys_days(ymd)) + hours(h) + minutes(m) + seconds(s);
  return base::ClampedTime(secs.time_since_epoch().count());
}

}  // namespace

std::string FormatHTTPDate(base::Time t) {
  auto secs = floor<seconds>(t);
  auto d = floor<days>(secs);
  year_month_day ymd{d};
  hh_mm_ss<seconds> hms{secs - d};
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[weekday(d).c_encoding()], unsigned(ymd.day()),
                     kMonths[unsigned(ymd.month()) - 1], int(ymd.year()), hms.hours().count(), hms.minutes().count(),
                     hms.seconds().count());
}

std::optional<base::Time> ParseHTTPDate(std::string_view s) {
  int wd, d, mon, y, h, m, sec;
  {  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
    DateScanner p(s);
    if (p.Name(kDays, wd) && p.Lit(", ") && p.Num(2, d) && p.Lit(" ") && p.Name(kMonths, mon) && p.Lit(" ") &&
        p.Num(4, y) && p.Lit(" ") && p.Clock(h, m, sec) && p.Lit(" GMT") && p.Done())
      return makeTime(y, mon, d, h, m, sec);
  }
  {  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"; two-digit years from 69 are 19xx.
    DateScanner p(s);
    if (p.Name(kLongDays, wd) && p.Lit(", ") && p.Num(2, d) && p.Lit("-") && p.Name(kMonths, mon) && p.Lit("-") &&
        p.Num(2, y) && p.Lit(" ") && p.Clock(h, m, sec) && p.Lit(" GMT") && p.Done())
      return makeTime(y >= 69 ? 1900 + y : 2000 + y, mon, d, h, m, sec);
  }
  {  // asctime: "Sun Nov  6 08:49:37 1994"
    DateScanner p(s);
    if (p.Name(kDays, wd) && p.Lit(" ") && p.Name(kMonths, mon) && p.Lit(" ") &&
        (p.Lit(" ") ? p.Num(1, d) : p.Num(2, d)) && p.Lit(" ") && p.Clock(h, m, sec) && p.Lit(" ") && p.Num(4, y) &&
        p.Done())
      return makeTime(y, mon, d, h, m, sec);
  }
  return std::nullopt;
}

}  // namespace http
