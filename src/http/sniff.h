// Content sniffing: the MIME type of a file judged from its first bytes, for files whose name
// says nothing. The rules are the WHATWG MIME Sniffing standard's "identifying a resource with
// an unknown MIME type" (scripting allowed, so HTML is recognised), with its image, audio and
// video, font and archive patterns and the text-or-binary test at the end.
#pragma once

#include <cstddef>
#include <string_view>

namespace http {

// How many leading bytes DetectContentType looks at; more are ignored.
inline constexpr std::size_t kSniffLen = 512;

// The MIME type of content that begins with data: always a valid type, "text/plain;
// charset=utf-8" for data without binary bytes (the empty data too) and
// "application/octet-stream" when nothing else fits.
std::string_view DetectContentType(std::string_view data);

}  // namespace http
