// The helper's outgoing HTTP client: the backend's keys and notices, the update manifest, and
// the probe of another running helper. One call is one request, with a total time-out, an
// optional cap on the reply bytes kept, and cancellation by a stop token that takes effect at
// once. It speaks http and https only, follows no redirect unless asked, and ignores proxy
// settings of the environment, so a loopback address is always reached directly.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace http {

struct ClientHeader {
  std::string name;
  std::string value;
};

// What to do when a reply body is longer than the cap.
enum class OverLimit {
  Fail,      // the request fails with "reply body exceeds N bytes"
  Truncate,  // the first N bytes are kept, the rest is not read, `truncated` is set
};

struct BodyLimit {
  std::size_t maxBytes = 0;
  OverLimit over = OverLimit::Fail;
};

struct ClientRequest {
  std::string method = "GET";  // "GET", "POST", "HEAD", or any other token
  std::string url;             // an absolute http:// or https:// address
  // Sent as given, after the client's own. A field with an empty value removes a field the
  // client would add by itself. Without a Content-Type of the caller's, none is sent.
  std::vector<ClientHeader> headers;
  std::string body;  // sent for every method but GET and HEAD (POST sends it even when empty)
  std::optional<BodyLimit> limit;  // no cap when absent
};

struct ClientResponse {
  int status = 0;
  std::vector<ClientHeader> headers;  // of the final reply, in arrival order
  std::string body;
  bool truncated = false;  // the body was cut at the cap (OverLimit::Truncate only)

  // The first value of the header name, compared without regard to ASCII case; "" if absent.
  std::string_view Header(std::string_view name) const;
};

struct ClientOptions {
  // Total time for one request: connecting, sending and reading the whole reply; zero: none.
  std::chrono::milliseconds timeout{30'000};
  bool followRedirects = false;  // when set, up to kMaxRedirects, http and https only
};

// One HTTP client configuration. Do may be called from any number of threads at once; every
// request uses its own connection, which is closed when the call returns.
class Client {
 public:
  static constexpr long kMaxRedirects = 10;

  explicit Client(ClientOptions options = {});
  // Shorthand for a client whose requests time out after `timeout`.
  explicit Client(std::chrono::milliseconds timeout);

  // Sends the request and reads the reply. Any reply status is a success, 5xx included.
  // Errors say what failed, led by the method and address, and carry a system error number
  // where one fits: ECONNREFUSED when the connection was refused, ETIMEDOUT when the time-out
  // passed, ECANCELED when `stop` was requested (the call then returns at once, and does not
  // connect at all when the stop came before it).
  base::Result<ClientResponse> Do(const ClientRequest& request, std::stop_token stop = {}) const;

  base::Result<ClientResponse> Get(std::string url, std::stop_token stop = {}) const;
  base::Result<ClientResponse> Post(std::string url, std::string contentType, std::string body,
                                    std::stop_token stop = {}) const;

  const ClientOptions& Options() const { return options_; }

 private:
  ClientOptions options_;
};

}  // namespace http
