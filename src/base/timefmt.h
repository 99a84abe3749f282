// Times as the helper writes them: RFC 3339 with the fraction of a second only as long as it
// needs to be (up to nine digits), UTC written with "Z".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

using Time = std::chrono::sys_time<std::chrono::nanoseconds>;
using Clock = std::function<Time()>;

Time Now();
// The time secs seconds and nanos nanoseconds after 1970, held at the last whole second of the
// years Time holds (about 1678 to 2262) when it lies beyond them, instead of overflowing.
Time ClampedTime(std::int64_t secs, std::int64_t nanos = 0);
// "2006-01-02T15:04:05.123Z": UTC, trailing zeros of the fraction dropped, no fraction when 0.
std::string FormatRFC3339(Time t);
// FormatRFC3339 appended to out.
void AppendRFC3339(std::string& out, Time t);
// Accepts "Z" or a numeric offset and an optional fraction of 1 to 9 digits.
// Years outside 1678 to 2261 (what Time holds whole) are an error.
Result<Time> ParseRFC3339(std::string_view s);
// The same, but a well-formed time in a year outside 1678 to 2261 is held at the first or last
// instant of those years instead of failing: for times read from a file a person may edit.
Result<Time> ParseRFC3339Held(std::string_view s);
// "15:04" in the local time zone.
std::string LocalHourMinute(Time t);

}  // namespace base
