// HTTP dates: "Sun, 06 Nov 1994 08:49:37 GMT" as the engine writes them (Date, Last-Modified)
// and the three forms HTTP lets a client send (If-Modified-Since and the like).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/timefmt.h"

namespace http {

// "Sun, 06 Nov 1994 08:49:37 GMT": UTC, the fraction of a second dropped.
std::string FormatHTTPDate(base::Time t);
// Reads the three forms HTTP allows (IMF-fixdate, RFC 850, asctime); nullopt for anything
// else, or a date outside what base::Time holds.
std::optional<base::Time> ParseHTTPDate(std::string_view s);

}  // namespace http
