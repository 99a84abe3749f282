// How the engine writes replies on a connection: the status line and header through Beast,
// then the body with a Content-Length, chunked, or until the connection closes. Private to
// the engine (src/http).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/core.h"
#include "http/message.h"

namespace http::detail {

// Writes a complete reply that the engine makes itself (bad requests and the like), asking
// the client to close the connection.
void WriteSimple(Conn& c, int status, std::string_view text);

// Sends "100 Continue", the go-ahead a client that sent "Expect: 100-continue" waits for
// before it sends the body. The write's error, if any.
boost::system::error_code WriteContinue(Conn& c);

// The reply of one request on a connection. Small replies are held back and sent in one
// write with a Content-Length; larger ones go out as they are written, with the handler's
// Content-Length or chunked (HTTP/1.1) or delimited by closing the connection (HTTP/1.0).
class ConnResponse final : public Response {
 public:
  ConnResponse(Conn& c, bool head, unsigned version, bool keepAlive)
      : c_(c), head_(head), version_(version), keepAlive_(keepAlive) {}

  Headers& Header() override { return header_; }
  bool HeaderWritten() const override { return status_ != 0; }
  int Status() const override { return status_; }
  bool HeadOnly() const override { return head_; }

  void WriteHeader(int status) override;
  base::Status Write(std::string_view data) override;
  base::Status SendFile(int fd, off_t offset, uint64_t count) override;
  base::Status Flush() override;
  // Without the event loop (ServeSocket), on the connection's own thread: waits for signal,
  // deadline, or the client's leaving (its connection closed, or a further request sent).
  Awoken Await(Signal& signal, std::optional<SteadyTime> deadline);
  void SendLater(std::unique_ptr<BodySource> source) override;
  void Cut() override;

  // The body the handler handed to SendLater, none when it handed none (or none is sent).
  bool HasLater() const { return later_ != nullptr; }
  BodySource& LaterSource() { return *later_; }
  // Sends the handed body's pieces until it waits (true; Until then says until when at most)
  // or has ended or failed (false), with what was held back sent before it waits.
  bool SendLaterPieces();
  std::optional<SteadyTime> Until() const { return until_; }
  // Destroys the handed body's source, before the reply's end goes out.
  void DropLater() { later_.reset(); }

  // Completes the reply after the handler returned. True when the connection may serve
  // another request.
  bool Finish();
  // After a handler failed: when nothing has gone out, the reply becomes a plain 500.
  void Abandon();

 private:
  enum class Framing { None, Length, Chunked, UntilClose };

  base::Status beginBody(uint64_t n);
  // Sends the header, the held-back bytes and then more. final: the handler has returned,
  // so the held-back bytes are the whole body.
  base::Status flush(bool final, std::string_view more);
  // The name of a field Beast could not store, or "" when all fit.
  std::string oversizedField() const;
  base::Status sendBody(std::string_view data);
  template <class Buffers>
  base::Status send(const Buffers& buffers);
  base::Status sendFileBytes(int fd, off_t offset, uint64_t count);
  // For files the kernel cannot send directly (pipes, some file systems).
  base::Status copyFile(int fd, off_t offset, uint64_t count);
  std::unexpected<base::Error> failWith(std::unexpected<base::Error> e);

  Conn& c_;
  const bool head_;
  const unsigned version_;
  bool keepAlive_;
  Headers header_;
  int status_ = 0;
  int64_t declared_ = -1;  // the handler's Content-Length, -1 when it set none
  uint64_t written_ = 0;   // body bytes the handler wrote (counted for HEAD too)
  std::string pending_;
  std::unique_ptr<BodySource> later_;
  std::optional<SteadyTime> until_;
  Framing framing_ = Framing::None;
  bool failed_ = false;
  base::Error error_;
};

}  // namespace http::detail
