// The content server: answers a GET or HEAD for one open file the way browsers rely on for
// previews and resumable downloads. Content-Type, Last-Modified, the conditional headers in
// RFC 9110's order (412, 304), If-Range, byte ranges (206, multipart/byteranges, 416) and
// Accept-Ranges. The bytes go out with Response::SendFile, ranges and parts included, so
// memory never grows with the file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/timefmt.h"
#include "http/date.h"
#include "http/message.h"
#include "http/mime.h"

namespace http {

// Answers r for the file open as fd (read with pread only, so its offset is untouched; it is
// not closed). name picks the Content-Type through types, else the first bytes are sniffed;
// a Content-Type the caller set is kept. modTime gives Last-Modified (whole seconds); the Unix
// epoch means unknown and turns the date conditions off. An ETag the caller set takes part in
// If-Match, If-None-Match and If-Range. size is the byte count to serve. An error is returned
// only when writing the reply failed (the peer left, the file shrank); the reply is then cut
// short and nothing more can be sent.
base::Status ServeContent(const Request& r, Response& w, const MimeTable& types, std::string_view name,
                          base::Time modTime, int fd, int64_t size);

// For a reply made in memory from a file (a thumbnail): answers r's conditional headers against
// the ETag the caller set and modTime as ServeContent does, and says whether it wrote the
// reply (304 or 412). When not, the caller sends the representation itself.
bool AnswerPreconditions(const Request& r, Response& w, base::Time modTime);
// The Content-Disposition value that makes a browser save the file under name: "attachment;
// filename*=UTF-8''" and name percent-encoded as one URL path segment (ASCII letters, digits
// and "-_.~$&+:=@" stay; every other byte becomes "%" and two upper-case hex digits).
std::string AttachmentDisposition(std::string_view name);

}  // namespace http
