// The conversation between the helper and its fetch program (vantry-fetch), which sends the
// helper's outgoing requests so that the helper itself links no HTTP or TLS library.
//
// One request per program: the helper starts it with a stream socket at descriptor 3, writes
// one request frame and reads one reply frame, then the program ends. A frame is a 4-byte mark,
// an 8-byte payload length and the payload; in the payload a number is fixed-size and a string
// is its 8-byte length followed by its bytes. Everything is in the machine's own byte order:
// both ends are the same build on the same computer. The request (headers may hold secrets)
// travels only here, never on the program's command line or in its environment.
//
// Both sides decode what the other sent as untrusted bytes: anything malformed, a frame longer
// than its side allows, or bytes after it, is an error of that one request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/client.h"

namespace http::fetch {

// The descriptor number at which the fetch program finds its socket.
inline constexpr int kSocket = 3;
// The program's file name, beside the helper's own executable.
inline constexpr std::string_view kProgramName = "vantry-fetch";

inline constexpr std::uint32_t kRequestMark = 0x31465456;  // "VTF1"
inline constexpr std::uint32_t kReplyMark = 0x52465456;    // "VTFR"
inline constexpr std::size_t kFrameHead = 12;
// The most bytes a reply's fields other than its body (headers, an error's text) may take.
// The program fails a reply whose header fields reach kMaxReplyFields, so an honest one never
// comes near this.
inline constexpr std::size_t kMaxReplyOverhead = 2u << 20;
inline constexpr std::size_t kMaxReplyFields = 1u << 20;
// The most body bytes a reply may carry when the request set no cap.
inline constexpr std::uint64_t kMaxUncappedBody = 1ull << 30;
// The most bytes a request frame may take beyond its body.
inline constexpr std::size_t kMaxRequestOverhead = 1u << 20;

struct Job {
  ClientRequest request;
  ClientOptions options;
};

// What the program answers: the reply, or why there is none.
struct Outcome {
  bool ok = false;
  ClientResponse response;      // when ok
  int code = 0;                 // when not: the system error number, if one fits
  std::string reason;           // when not: what failed, without the method and address
};

// The whole frame for a job or an outcome.
std::string EncodeRequest(const ClientRequest& request, const ClientOptions& options);
std::string EncodeReply(const Outcome& outcome);

// The payload length a frame head announces: an error unless the mark is `mark` and the
// length at most `most`.
base::Result<std::uint64_t> PayloadLength(std::string_view head, std::uint32_t mark, std::uint64_t most);

// The payloads (after the head). A reply is held to the request's cap: a body longer than the
// cap, or truncated when the request did not ask for that, is an error.
base::Result<Job> DecodeRequest(std::string_view payload);
base::Result<Outcome> DecodeReply(std::string_view payload, const std::optional<BodyLimit>& limit);

// The most payload bytes a reply to a request with this cap may take.
std::uint64_t MaxReplyPayload(const std::optional<BodyLimit>& limit);

}  // namespace http::fetch
