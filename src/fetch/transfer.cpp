#include "fetch/transfer.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/ascii.h"

namespace fetch {

namespace {

using http::BodyLimit;
using http::ClientHeader;
using http::ClientResponse;
using http::OverLimit;
using http::fetch::Outcome;

// The longest one wait for socket activity may last. It only bounds the wait: curl's own timers
// (the time-out) end it sooner, and the helper closing its end wakes it at once.
constexpr int kPollCeilingMs = 60'000;

bool hasHeader(const std::vector<ClientHeader>& headers, std::string_view name) {
  return std::ranges::any_of(headers, [&](const ClientHeader& h) { return base::EqualFoldASCII(h.name, name); });
}

// What one transfer collects, handed to curl's callbacks.
struct Sink {
  std::optional<BodyLimit> limit;
  ClientResponse response;
  bool overLimit = false;   // the body went past the cap and the transfer was stopped on purpose
  std::size_t fieldBytes = 0;
  bool overFields = false;  // the header fields went past what a reply frame may carry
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
  } else if (body.size() + n > http::fetch::kMaxUncappedBody) {
    sink->overLimit = true;
    return 0;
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
    sink->fieldBytes = 0;
    return n;
  }
  // Each field costs its text and its two lengths in the reply frame.
  sink->fieldBytes += n + 16;
  if (sink->fieldBytes > http::fetch::kMaxReplyFields) {
    sink->overFields = true;
    return 0;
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

bool appendHeader(curl_slist*& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list, line.c_str());
  if (!next) return false;
  list = next;
  return true;
}

Outcome failed(std::string reason, int code = 0) {
  Outcome out;
  out.reason = std::move(reason);
  out.code = code;
  return out;
}

}  // namespace

Outcome Transfer(const http::fetch::Job& job, int watch) {
  const http::ClientRequest& request = job.request;
  const http::ClientOptions& options = job.options;
  if (CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    return failed(fmt::format("http client: curl_global_init: {}", curl_easy_strerror(rc)));
  }

  Handles h;
  h.multi = curl_multi_init();
  h.easy = curl_easy_init();
  if (!h.multi || !h.easy) return failed("could not start a transfer");

  // Fields of the client's own: no "Expect: 100-continue" pause before a body, and no form
  // content type that curl would otherwise put on a body sent without one.
  const bool sendsBody = request.method != "GET" && request.method != "HEAD";
  bool listed = true;
  if (!hasHeader(request.headers, "Expect")) listed = listed && appendHeader(h.headers, "Expect:");
  if (sendsBody && !hasHeader(request.headers, "Content-Type")) {
    listed = listed && appendHeader(h.headers, "Content-Type:");
  }
  for (const auto& f : request.headers) {
    listed = listed && appendHeader(h.headers, f.value.empty() ? f.name + ":" : f.name + ": " + f.value);
  }
  if (!listed) return failed("out of memory for request headers");

  Sink sink{.limit = request.limit, .response = {}};
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* e = h.easy;
  bool setOK = true;
  auto set = [&](CURLoption opt, auto value) { setOK = setOK && curl_easy_setopt(e, opt, value) == CURLE_OK; };

  set(CURLOPT_ERRORBUFFER, errbuf);
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, options.followRedirects ? 1L : 0L);
  set(CURLOPT_MAXREDIRS, http::Client::kMaxRedirects);
  // Proxy variables are ignored (the program gets no environment either): the backend is
  // reached directly, and a loopback address can never be sent through another host.
  set(CURLOPT_PROXY, "");
  set(CURLOPT_NOPROXY, "*");
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::chrono::milliseconds::rep>(options.timeout.count(), 0)));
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
  if (!setOK) return failed(errbuf[0] ? errbuf : "could not set up the transfer");

  if (curl_multi_add_handle(h.multi, e) != CURLM_OK) return failed("could not start a transfer");
  h.added = true;

  CURLcode rc = CURLE_OK;
  int running = 1;
  for (;;) {
    if (CURLMcode mc = curl_multi_perform(h.multi, &running); mc != CURLM_OK) return failed(curl_multi_strerror(mc));
    if (running == 0) break;
    curl_waitfd helper{.fd = watch, .events = CURL_WAIT_POLLIN, .revents = 0};
    if (CURLMcode mc = curl_multi_poll(h.multi, &helper, 1, kPollCeilingMs, nullptr); mc != CURLM_OK) {
      return failed(curl_multi_strerror(mc));
    }
    if (helper.revents != 0) return failed("cancelled", ECANCELED);
  }
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(h.multi, &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) rc = msg->data.result;
  }

  if (rc == CURLE_WRITE_ERROR && sink.overFields) {
    return failed(fmt::format("reply header exceeds {} bytes", http::fetch::kMaxReplyFields));
  }
  if (rc == CURLE_WRITE_ERROR && sink.overLimit) {
    if (!sink.limit || sink.limit->over == OverLimit::Fail) {
      return failed(fmt::format("reply body exceeds {} bytes",
                                sink.limit ? sink.limit->maxBytes : http::fetch::kMaxUncappedBody));
    }
    sink.response.truncated = true;
  } else if (rc == CURLE_OPERATION_TIMEDOUT) {
    return failed(fmt::format("timed out after {} ms", options.timeout.count()), ETIMEDOUT);
  } else if (rc != CURLE_OK) {
    long osErr = 0;
    curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &osErr);
    if (rc == CURLE_COULDNT_CONNECT && osErr == ECONNREFUSED) return failed("connection refused", ECONNREFUSED);
    return failed(errbuf[0] ? errbuf : curl_easy_strerror(rc), static_cast<int>(osErr));
  }

  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  sink.response.status = static_cast<int>(status);
  Outcome out;
  out.ok = true;
  out.response = std::move(sink.response);
  return out;
}

}  // namespace fetch
