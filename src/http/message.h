// The request and reply types every handler sees. They say nothing of Boost.Beast: the engine
// (server.cpp) adapts its sockets to them, and tests can drive handlers with RecordedResponse.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/signal.h"

namespace http {

// What the checks in front of a handler learned about the caller (the caller's link, for
// example). The service that serves with this engine defines it; the engine only carries it.
struct CallerContext;

// Header fields in arrival order; names compare without regard to ASCII letter case.
class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
  };
  // The first value of name, or "" when absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;
  // Replaces every field of that name with one field.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  const std::vector<Field>& All() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

// A request body as a stream. Read returns 0 at the end of the body; it never reads past it.
// A body that cannot be read (cut short, malformed framing, stalled) fails with BadRequest.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
  // Moves up to n bytes of the body from the connection into the empty pipe pipeWrite inside
  // the kernel, so they never pass through the process's memory, and gives how many are in it
  // (0 at the end of the body). Gives no count when no byte can go that way now (the platform
  // cannot, the body is chunked, or bytes of it are already in memory): Read gives the next
  // piece then. Fails as Read does.
  virtual base::Result<std::optional<size_t>> ReadToPipe(int pipeWrite, size_t n);
};

struct Request {
  std::string method;      // "GET", "POST", ...
  std::string target;      // as sent: path and query
  std::string path;        // the target's path, percent-decoded
  std::string rawPath;     // the target's path as sent
  std::string rawQuery;    // after "?", not decoded
  Headers headers;
  std::string host;        // the Host header
  std::string remoteAddr;  // "127.0.0.1:port"
  int64_t contentLength = -1;  // -1 when the length is not known (chunked)
  BodyReader* body = nullptr;  // never null while a handler runs
  // Attached by the check that admitted the caller, for the handlers it calls; none before.
  std::shared_ptr<const CallerContext> caller;

  // The first value of key in the query, decoded; "" when absent.
  std::string Query(std::string_view key) const;
  // Every value of key in the query, decoded, in the order sent.
  std::vector<std::string> QueryAll(std::string_view key) const;
  bool HasQuery(std::string_view key) const;
};

// One piece of a reply body that a BodySource makes.
struct BodyPiece {
  enum class Kind {
    Bytes,  // bytes: valid until the source's next Next
    File,   // length bytes of the open file fd from offset, sent with sendfile(2); fd stays
            // the source's and must stay open until its next Next
    Later,  // nothing yet: the engine waits, holding no thread, until the source's Ready wakes it
    End,    // the body is complete
  } kind = Kind::End;
  std::string_view bytes{};
  int fd = -1;
  off_t offset = 0;
  uint64_t length = 0;
  // Later: the source is asked for its next piece by then even when Ready has not woken it
  // (a body that must end at a time of its own); without one the wait is for Ready alone.
  std::optional<SteadyTime> until{};
};

// A reply body made piece by piece: a folder's archive, an event stream, anything too long to
// hold. Response::Send asks for a piece only once the client's socket has taken the last, so a
// body of any length holds no thread while the client reads it (a client that stops reading
// is cut at the idle deadline), and the source works only for the piece it is asked for.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The next piece. Runs on the request's task with a thread: it may read files and folders
  // for a piece, but should not wait for anything slow; it answers Later instead. A failure
  // ends the reply (cut short, so the client sees that it is incomplete).
  virtual base::Result<BodyPiece> Next() = 0;
  // After Later: arranges for wake to be called once, from any thread, when Next has more
  // (or the source is to end). It must come: the request waits for it, also when the engine
  // stops. The default wakes at once.
  virtual void Ready(std::function<void()> wake) { wake(); }
};

// Waits until the function that arm is given is called (once, from any thread; arm may call
// it itself), or until the deadline when one is given. On the engine's task for a request,
// the request's thread does other work meanwhile; elsewhere the calling thread blocks.
void Suspend(const std::function<void(std::function<void()>)>& arm, std::optional<SteadyTime> deadline = {});

// A reply. Headers may be changed until the status is written; the first Write or SendFile
// writes the status 200 when none was written. Without a Content-Length header set before the
// status, the body is sent chunked (or, for HTTP/1.0 and HEAD, as the engine must).
class Response {
 public:
  virtual ~Response() = default;
  virtual Headers& Header() = 0;
  virtual void WriteHeader(int status) = 0;
  virtual base::Status Write(std::string_view data) = 0;
  // Sends count bytes of fd from offset with sendfile(2) (or the platform's equivalent).
  virtual base::Status SendFile(int fd, off_t offset, uint64_t count) = 0;
  // Sends the pieces source makes until its End, with Write and SendFile; what it made before
  // a Later goes out before the wait.
  virtual base::Status Send(BodySource& source);
  // Sends the pieces source makes after the handler has returned, for a body that may wait
  // for hours between them (an event stream): the handler sets the reply up, hands the source
  // over as its last act on the reply, and returns. The engine then holds no task for the
  // request while the source waits (Later; the request keeps its place in flight): each wake
  // (Ready, the Later's time) asks Next for pieces on a short task of its own, and what was
  // written before is sent before the first wait. The client's leaving, or a byte it sends (a
  // further request), ends the body without another Next; either end, the source is destroyed
  // before the reply's end is written. Nothing is sent for HEAD or a status without a body.
  // Elsewhere (RecordedResponse) the pieces are sent at once, before it returns; a failure
  // cuts the reply.
  virtual void SendLater(std::unique_ptr<BodySource> source);
  // Sends the status, the headers and what was written so far now, instead of holding a
  // small reply back until the handler returns: for replies that stay open.
  virtual base::Status Flush() { return {}; }
  virtual bool HeaderWritten() const = 0;
  virtual int Status() const = 0;  // 0 until written
  // True when the request is HEAD: body bytes written are counted but not sent.
  virtual bool HeadOnly() const = 0;
  // Ends a reply under way as failed: the body is never completed (no closing chunk) and the
  // connection closes, so the client sees it cut short instead of whole.
  virtual void Cut() = 0;
};

// Collects a reply in memory; for tests of handlers and of the content server.
class RecordedResponse : public Response {
 public:
  explicit RecordedResponse(bool headOnly = false) : headOnly_(headOnly) {}
  Headers& Header() override { return header_; }
  void WriteHeader(int status) override;
  base::Status Write(std::string_view data) override;
  base::Status SendFile(int fd, off_t offset, uint64_t count) override;
  bool HeaderWritten() const override { return status_ != 0; }
  int Status() const override { return status_; }
  bool HeadOnly() const override { return headOnly_; }
  void Cut() override { cut_ = true; }
  const std::string& Body() const { return body_; }
  bool WasCut() const { return cut_; }

 private:
  Headers header_;
  int status_ = 0;
  bool headOnly_;
  bool cut_ = false;
  std::string body_;
};

using Handler = std::function<void(Request&, Response&)>;

// Convenience for plain-text replies (router 404/405 and similar): sets Content-Type
// "text/plain; charset=utf-8" and X-Content-Type-Options "nosniff", writes status and text.
void PlainText(Response& w, int status, std::string_view text);

}  // namespace http
