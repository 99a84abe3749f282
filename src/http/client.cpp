#include "http/client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <utility>

#include "base/ascii.h"
namespace http {

namespace {

// The longest one wait for socket activity may last. It only bounds the wait: curl's own timers
// (the time-out) end it sooner, and a stop request wakes it at once through curl_multi_wakeup.
constexpr int kPollCeilingMs = 60'000;

// libcurl's global state is set up once per process, the first time any request is sent.
base::Status initCurlOnce() {
  static std::once_flag once;
  static CURLcode rc = CURLE_OK;
  std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (rc != CURLE_OK) {
    return base::Fail(fmt::format("http client: curl_global_init: {}", curl_easy_strerror(rc)));
  }
  return {};
}

// RFC 9110 token characters: what a method or a header name may hold.
bool isToken(std::string_view s) {
  if (s.empty()) return false;
  constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
  return std::ranges::all_of(s, [&](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           extra.find(c) != std::string_view::npos;
  });
}

// A header value must not end the line it is on, or it could add fields of its own.
bool isFieldValue(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool hasHeader(const std::vector<ClientHeader>& headers, std::string_view name) {
  return std::ranges::any_of(headers, [&](const ClientHeader& h) { return base::EqualFoldASCII(h.name, name); });
}

// What one transfer collects, handed to curl's callbacks.
struct Sink {
  std::optional<BodyLimit> limit;
  ClientResponse response;
  bool overLimit = false;  // the body went past the cap and the transfer was stopped on purpose
};

size_t onBody(char* data, size_t, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::string& body = sink->response.body;
  if (sink->limit) {
    size_t room = sink->limit->maxBytes - body.size();
    if (n > room) {
      if (sink->limit->over == OverLimit::Truncate) body.append(data, room);
      sink->overLimit = true;
      return 0;  // anything but n stops the transfer
    }
  }
  body.append(data, n);
  return n;
}

size_t onHeader(char* data, size_t, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::string_view line(data, n);
  auto& headers = sink->response.headers;
  if (line.starts_with("HTTP/")) {
    headers.clear();  // an interim (1xx) or followed reply came before: keep the last one only
    return n;
  }
  if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
    if (!headers.empty()) {  // an obsolete folded continuation of the previous field
      headers.back().value += ' ';
      headers.back().value += base::TrimSpaceASCII(line);
    }
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;  // the blank line that ends the header
  headers.push_back({std::string(base::TrimSpaceASCII(line.substr(0, colon))),
                     std::string(base::TrimSpaceASCII(line.substr(colon + 1)))});
  return n;
}

// The curl handles of one request, released in the order curl requires.
struct Handles {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  bool added = false;

  Handles() = default;
  Handles(const Handles&) = delete;
  Handles& operator=(const Handles&) = delete;
  ~Handles() {
    if (added) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    curl_slist_free_all(headers);
  }
};

base::Status appendHeader(curl_slist*& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list, line.c_str());
  if (!next) return base::Fail("out of memory for request headers");
  list = next;
  return {};
}

}  // namespace

std::string_view ClientResponse::Header(std::string_view name) const {
  for (const auto& h : headers) {
    if (base::EqualFoldASCII(h.name, name)) return h.value;
  }
  return {};
}

Client::Client(ClientOptions options) : options_(options) {}

Client::Client(std::chrono::milliseconds timeout) : options_{.timeout = timeout} {}

base::Result<ClientResponse> Client::Get(std::string url, std::stop_token stop) const {
  ClientRequest req;
  req.url = std::move(url);
  return Do(req, std::move(stop));
}

base::Result<ClientResponse> Client::Post(std::string url, std::string contentType, std::string body,
                                          std::stop_token stop) const {
  ClientRequest req;
  req.method = "POST";
  req.url = std::move(url);
  if (!contentType.empty()) req.headers.push_back({"Content-Type", std::move(contentType)});
  req.body = std::move(body);
  return Do(req, std::move(stop));
}

base::Result<ClientResponse> Client::Do(const ClientRequest& request, std::stop_token stop) const {
  const std::string what = fmt::format("{} {}", request.method, request.url);
  auto fail = [&](std::string_view reason, int code = 0) {
    return std::unexpected(base::Error{base::ErrKind::Other, fmt::format("{}: {}", what, reason), code});
  };

  if (!base::HasPrefixFoldASCII(request.url, "http://") && !base::HasPrefixFoldASCII(request.url, "https://")) {
    return fail("unsupported address: only http and https are spoken");
  }
  if (!isToken(request.method)) return fail("invalid method");
  for (const auto& h : request.headers) {
    if (!isToken(h.name) || !isFieldValue(h.value)) return fail(fmt::format("invalid header field {:?}", h.name));
  }
  if (stop.stop_requested()) return fail("cancelled", ECANCELED);
  BASE_TRY(initCurlOnce());

  Handles h;
  h.multi = curl_multi_init();
  h.easy = curl_easy_init();
  if (!h.multi || !h.easy) return fail("could not start a transfer");

  // Fields of the client's own: no "Expect: 100-continue" pause before a body, and no form
  // content type that curl would otherwise put on a body sent without one.
  const bool sendsBody = request.method != "GET" && request.method != "HEAD";
  if (!hasHeader(request.headers, "Expect")) {
    BASE_TRY(appendHeader(h.headers, "Expect:"));
  }
  if (sendsBody && !hasHeader(request.headers, "Content-Type")) {
    BASE_TRY(appendHeader(h.headers, "Content-Type:"));
  }
  for (const auto& f : request.headers) {
    BASE_TRY(appendHeader(h.headers, f.value.empty() ? f.name + ":" : f.name + ": " + f.value));
  }

  Sink sink{.limit = request.limit, .response = {}};
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* e = h.easy;
  bool setOK = true;
  auto set = [&](CURLoption opt, auto value) { setOK = setOK && curl_easy_setopt(e, opt, value) == CURLE_OK; };

  set(CURLOPT_ERRORBUFFER, errbuf);
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, options_.followRedirects ? 1L : 0L);
  set(CURLOPT_MAXREDIRS, kMaxRedirects);
  // Proxy variables of the environment are ignored: the backend is reached directly, and a
  // loopback address can never be sent through another host.
  set(CURLOPT_PROXY, "");
  set(CURLOPT_NOPROXY, "*");
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::chrono::milliseconds::rep>(options_.timeout.count(), 0)));
  set(CURLOPT_HTTPHEADER, h.headers);
  set(CURLOPT_WRITEFUNCTION, &onBody);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&sink));
  set(CURLOPT_HEADERFUNCTION, &onHeader);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&sink));
  if (request.method == "GET") {
    set(CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else {
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    set(CURLOPT_POSTFIELDS, request.body.data());
    if (request.method != "POST") set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (!setOK) return fail(errbuf[0] ? errbuf : "could not set up the transfer");

  if (curl_multi_add_handle(h.multi, e) != CURLM_OK) return fail("could not start a transfer");
  h.added = true;

  CURLcode rc = CURLE_OK;
  {
    // Declared after the handles, so it is gone before they are released.
    std::stop_callback wake(stop, [multi = h.multi] { curl_multi_wakeup(multi); });
    int running = 1;
    for (;;) {
      if (stop.stop_requested()) return fail("cancelled", ECANCELED);
      if (CURLMcode mc = curl_multi_perform(h.multi, &running); mc != CURLM_OK) {
        return fail(curl_multi_strerror(mc));
      }
      if (running == 0) break;
      if (CURLMcode mc = curl_multi_poll(h.multi, nullptr, 0, kPollCeilingMs, nullptr); mc != CURLM_OK) {
        return fail(curl_multi_strerror(mc));
      }
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(h.multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) rc = msg->data.result;
    }
  }

  if (rc == CURLE_WRITE_ERROR && sink.overLimit) {
    if (sink.limit->over == OverLimit::Fail) {
      return fail(fmt::format("reply body exceeds {} bytes", sink.limit->maxBytes));
    }
    sink.response.truncated = true;
  } else if (rc == CURLE_OPERATION_TIMEDOUT) {
    return fail(fmt::format("timed out after {} ms", options_.timeout.count()), ETIMEDOUT);
  } else if (rc != CURLE_OK) {
    long osErr = 0;
    curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &osErr);
    if (rc == CURLE_COULDNT_CONNECT && osErr == ECONNREFUSED) return fail("connection refused", ECONNREFUSED);
    return fail(errbuf[0] ? errbuf : curl_easy_strerror(rc), static_cast<int>(osErr));
  }

  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  sink.response.status = static_cast<int>(status);
  return std::move(sink.response);
}

}  // namespace http
