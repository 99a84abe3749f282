// Notices to the backend and the connection state. Notices wait in the settings until the
// backend takes them; one task delivers them at start, on every tick and when a change wakes
// it, and every exchange with the backend tells the connection state how it went.
#include "backend/notices.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/url/parse.hpp>

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "backend/notices.h"
#include "base/json.h"

namespace server {

namespace json = base::json;

std::string noticeURL(std::string_view apiBase, std::string_view kind) {
  while (apiBase.ends_with('/')) apiBase.remove_suffix(1);
  return std::string(apiBase) + "/pc-helper/" + std::string(kind);
}

std::string noticeBody(std::string_view helperID, std::string_view linkID, std::string_view rootID,
                       std::string_view secret) {
  json::object o;
  o["helperId"] = helperID;
  o["linkId"] = linkID;
  o["rootId"] = rootID;
  o["secret"] = secret;
  return base::EncodeJSON(o);
}

void Connection::Record(bool answered) const {
  if (answered) {
    online.store(kStateOnline);
    return;
  }
  online.store(internetUp() ? kStateServerDown : kStateOffline);
}

bool NoticesTask::send(std::stop_token stop, const http::Client& client, std::string_view apiBase,
                       std::string_view helperID, std::string_view kind, std::string_view linkID,
                       std::string_view secret, std::string_view rootID) {
  http::ClientRequest req;
  req.method = "POST";
  req.url = noticeURL(apiBase, kind);
  // A base that makes no valid address can never be delivered to: the notice is let go.
  if (!boost::urls::parse_uri_reference(req.url)) return true;
  req.headers.push_back({"Content-Type", "application/json"});
  req.body = noticeBody(helperID, linkID, rootID, secret);
  req.limit = http::BodyLimit{.maxBytes = 0, .over = http::OverLimit::Truncate};  // status only
  auto res = client.Do(req, stop);
  if (!res) {
    // A stop cuts the attempt: the notice stays, and the probe is not worth the wait now.
    if (!stop.stop_requested()) conn_.Record(false);
    return false;
  }
  conn_.Record(res->status < 500);
  return (res->status >= 200 && res->status < 300) || res->status == 403 || res->status == 404;
}

void NoticesTask::Pass(std::stop_token stop, const http::Client& client) {
  const auto d = cfg_.Snapshot();
  if (d->APIBase.empty()) return;
  for (const config::Notice& n : d->Pending) {
    if (stop.stop_requested()) return;
    if (send(stop, client, d->APIBase, d->HelperID, n.Kind, n.LinkID, n.Secret, n.RootID)) {
      (void)cfg_.DropNotice(n);  // when this cannot be saved the notice goes again next pass
    }
  }
}

void NoticesTask::Run(std::stop_token stop) {
  using steady = std::chrono::steady_clock;
  const http::Client client{std::chrono::milliseconds(kNoticeTimeout)};
  auto wait = idle ? idle : [this](std::stop_token st, steady::time_point until) {
    notify_.WaitFor(st, until - steady::now());
    return !st.stop_requested();
  };
  // A ticker: ticks fall on start + k * kNoticeTick; ticks missed while a pass ran make one.
  auto nextTick = steady::now() + kNoticeTick;
  for (;;) {
    Pass(stop, client);
    if (!wait(stop, nextTick)) return;
    if (auto t = steady::now(); t >= nextTick) nextTick += kNoticeTick * ((t - nextTick) / kNoticeTick + 1);
  }
}

std::vector<std::string> probeAddresses(const char* env) {
  std::vector<std::string> out;
  if (!env) {
    for (auto a : kDefaultProbes) out.emplace_back(a);
    return out;
  }
  std::string_view rest(env);
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    while (!item.empty() && std::isspace(static_cast<unsigned char>(item.front()))) item.remove_prefix(1);
    while (!item.empty() && std::isspace(static_cast<unsigned char>(item.back()))) item.remove_suffix(1);
    if (!item.empty()) out.emplace_back(item);
  }
  return out;
}

namespace {

// Connects to one resolved address within the time left; closes the socket before returning.
bool connectWithin(const addrinfo& ai, std::chrono::steady_clock::time_point deadline) {
  int fd = ::socket(ai.ai_family, ai.ai_socktype, ai.ai_protocol);
  if (fd < 0) return false;
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
    ::close(fd);
    return false;
  }
  bool ok = ::connect(fd, ai.ai_addr, ai.ai_addrlen) == 0;
  if (!ok && errno == EINPROGRESS) {
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLOUT, 0};
      int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n == 1) {
        int err = 0;
        socklen_t len = sizeof err;
        ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
      }
      break;
    }
  }
  ::close(fd);
  return ok;
}

bool dialTCP(std::string_view address, std::chrono::milliseconds timeout) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string host(address.substr(0, colon)), port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  if (host.empty() || port.empty() || ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list) != 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool ok = false;
  for (addrinfo* ai = list; ai && !ok; ai = ai->ai_next) ok = connectWithin(*ai, deadline);
  ::freeaddrinfo(list);
  return ok;
}

}  // namespace

bool probeAny(const std::vector<std::string>& addresses, std::chrono::milliseconds timeout) {
  for (const auto& a : addresses)
    if (dialTCP(a, timeout)) return true;
  return false;
}

bool internetReachable() {
  return probeAny(probeAddresses(std::getenv(kProbesEnv)), std::chrono::milliseconds(kProbeTimeout));
}

}  // namespace server
