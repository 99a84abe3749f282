// The one way the service writes JSON: writeJSON for data, fail / failErr for errors in the
// form {"customMessage": ..., "statusCode": ...}, badRequest for a caller's mistake, and
// readJSON for request bodies.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "http/message.h"

namespace server {

// Largest JSON request body readJSON accepts.
inline constexpr size_t kMaxJSONBody = 1 << 20;

inline constexpr std::string_view kErrNoRootText = "no such shared folder";
inline const base::Error errNoRoot{base::ErrKind::NoRoot, std::string(kErrNoRootText), 0};
inline constexpr std::string_view kErrBadRequestText = "bad request";
inline constexpr std::string_view kMsgNameTooLong = "That name is too long";
// The answer to a caller's mistake that came with no message of its own (a body that could not
// be read, a refusal made below the service).
inline constexpr std::string_view kMsgBadRequest = "Vantry Connect could not use that request";

// Content-Type "application/json; charset=utf-8", Cache-Control "no-store", the status, then
// the compact JSON and one line end. Writing errors are ignored: the status is already out.
void writeJSON(http::Response& w, int status, const base::json::value& v);
// The same reply for JSON that is already encoded (text ends with its line end); for replies
// too large to build as a tree of values first.
void writeJSONText(http::Response& w, int status, std::string_view text);
// The headers of every JSON reply (its type, no caching), for a reply written in pieces.
void setJSONHeaders(http::Response& w);
void fail(http::Response& w, int status, std::string_view message);
// The reply the error's kind calls for (a name too long for the volume, whatever its kind, is
// 400 kMsgNameTooLong). An error's text is never shown: a BadRequest answers with its message
// (badRequest's, kept through Wrap) or kMsgBadRequest, every other kind with its fixed words.
void failErr(http::Response& w, const base::Error& e);
// An error of kind BadRequest with the message to show; its text is "bad request: <message>".
base::Error badRequest(std::string_view message);
// Reads one JSON value from the body (at most kMaxJSONBody bytes; what follows the first
// value is not read). Empty, malformed, oversized and unreadable bodies are BadRequest errors,
// so failErr answers the caller's mistake with 400.
base::Result<base::json::value> readJSON(http::Request& r);

}  // namespace server
