// The conversation between the helper and a decoder process over a local stream socket.
//
// One request at a time on a socket: the helper sends a request record with the open file's
// descriptor attached (SCM_RIGHTS), the decoder answers a reply record followed by that many
// bytes of PNG. Records are fixed-size and in the machine's own byte order: both ends are the
// same build on the same computer. Anything else on the socket, a short record or a descriptor
// missing, ends the conversation.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "paths/fd.h"

namespace thumbs {

// The descriptor number at which a decoder finds its socket.
inline constexpr int kDecoderSocket = 3;
// The longer side of a thumbnail: the freedesktop normal, large and x-large sizes.
inline constexpr std::array<std::uint32_t, 3> kSizes{128, 256, 512};
// The most bytes of PNG a reply may announce; a 512 x 512 picture with alpha, stored without
// compression, stays below it.
inline constexpr std::uint32_t kMaxPictureBytes = 4u << 20;

struct Request {
  std::uint32_t size = 0;      // the longer side wanted, one of kSizes
  std::uint64_t fileSize = 0;  // the file's size when the helper opened it
};

enum class Answer : std::uint32_t { Picture = 1, Refused = 2 };

struct Reply {
  Answer answer = Answer::Refused;
  std::string png;
  // The decoder will end after this reply (it has used its share of processor time).
  bool retiring = false;
};

// Helper side: sends the request with file attached.
base::Status SendRequest(int sock, int file, const Request& req);
// Helper side: the reply, read by deadline. An error (the decoder ended, broke the protocol or
// did not answer in time) leaves the socket unusable.
base::Result<Reply> ReceiveReply(int sock, std::chrono::steady_clock::time_point deadline);

// Decoder side: the next request and its file. NotFound when the helper closed the socket.
struct Received {
  paths::Fd file;
  Request req;
};
base::Result<Received> ReceiveRequest(int sock);
// Decoder side: the reply; png is empty for a refusal.
base::Status SendReply(int sock, Answer answer, std::string_view png, bool retiring);

// Whether size is one of kSizes.
bool ValidSize(std::uint32_t size);

}  // namespace thumbs
