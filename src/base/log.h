// The standard log line: "YYYY/MM/DD HH:MM:SS message" in local time on standard error,
// one write per line so lines of concurrent tasks never interleave.
#pragma once

#include <fmt/format.h>

#include <string_view>

namespace base {

void LogLine(std::string_view message);

template <typename... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  LogLine(fmt::format(f, std::forward<Args>(args)...));
}

// Logs the message and ends the program with status 1.
[[noreturn]] void Fatal(std::string_view message);

}  // namespace base
