// What every upload shares, whether its body comes in one request (PUT /v1/file) or in
// pieces over several (/v1/uploads): the one path by which a request's body reaches its file,
// and the one step that puts a finished file in place under a conflict mode.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "files/conflict.h"
#include "http/message.h"
#include "paths/pinned.h"

namespace server {

// The mode of an upload's file (paths::kUploadPrefix while it is made), which it keeps in place.
inline constexpr mode_t kUploadMode = 0600;
inline constexpr std::string_view kMsgUploadUnfinished = "The upload did not finish";

// Copies the whole body to fd from its current position and flushes it to disk. Where the
// engine can, each piece moves from the connection through a pipe into the file inside the
// kernel; the bytes the engine already holds, and bodies it cannot move so, go through one
// buffer. A failure leaves what was written before it in the file.
base::Status receiveBody(http::BodyReader& body, int fd);

// An upload in place: the name it got and the file as written.
struct Stored {
  std::string name;
  paths::Info info;
};

// Puts the finished, flushed and closed file dir/temp in place as chosen (wanted is the name
// asked for, for the next numbered variant under keep_both) under mode, then flushes the
// folder. On failure temp is still there, under its name, and the destination untouched;
// once it is in place the upload has happened, and nothing after that turns it into a failure.
base::Result<Stored> placeUpload(const paths::Dir& dir, std::string_view temp, std::string_view chosen,
                                 std::string_view wanted, Conflict mode);

}  // namespace server
