// A flood of waiting connections on a server on 127.0.0.1, for flood.sh, while GET /v1/status
// is timed from fresh connections:
//   half  COUNT connections each hold half a request head, topped up: each sends one more
//         header byte every second, and one the server cuts is opened again at once.
//   idle  COUNT keep-alive connections that each had one reply and then stay silent.
//   strangers  for each token of STRANGER_TOKENS (accounts not linked here), PER (8)
//         connections that pipeline GET /v1/roots and never read a reply, topped up each second.
//   transfers  the account of AUTH runs DOWNLOADS (16) downloads of DOWNLOAD it never reads and
//         UPLOADS (8) uploads to UPLOAD (a target ending in "name=") that stall after a few
//         bytes; the timed request is TIMED (its listing) with AUTH.
//   heads  COUNT (1000) connections each sending a head of HEAD_KB (1024) KiB of header lines
//         that never ends, reopened when cut; the server's private dirty memory at most is
//         printed.
// Prints the timed request's latency (median, 95th percentile, slowest), the server's threads
// at most and, in idle mode, its private dirty memory with every connection open.
//
//   bench_flood_clients PORT SERVER_PID half|idle|strangers|transfers|heads
//
// Environment: COUNT (3000 half, 1500 idle), DURATION seconds of timed requests (10), EVERY
// milliseconds between them (50), TIMED (/v1/status) and AUTH (an Authorization value, none).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kStatusTimeout = 30s;
constexpr auto kTopUpEvery = 1s;

std::string envText(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

std::string request(int port, const std::string& target, const std::string& auth, bool close) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
         (auth.empty() ? "" : "Authorization: " + auth + "\r\n") + (close ? "Connection: close\r\n" : "") + "\r\n";
}

std::string statusRequest(int port, bool close) { return request(port, "/v1/status", "", close); }

// Reads one whole reply of a known small size: the head and a Content-Length body.
bool readReply(int fd, Clock::time_point until) {
  std::string reply;
  char buf[4096];
  while (Clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (::poll(&p, 1, static_cast<int>(std::max<long>(left, 1))) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    reply.append(buf, static_cast<size_t>(n));
    size_t end = reply.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    size_t at = reply.find("Content-Length: ");
    size_t length = at == std::string::npos ? 0 : std::strtoul(reply.c_str() + at + 16, nullptr, 10);
    if (reply.size() >= end + 4 + length) return reply.starts_with("HTTP/1.1 200");
  }
  return false;
}

// Milliseconds until a whole reply to GET TIMED arrives on a new connection; -1 on failure.
double statusMillis(int port) {
  static const std::string req = request(port, envText("TIMED", "/v1/status"), envText("AUTH", ""), true);
  const auto start = Clock::now();
  int fd = bench::ConnectLoopback(port, true);
  if (fd < 0) return -1;
  bool ok = ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size()) &&
            readReply(fd, start + kStatusTimeout);
  ::close(fd);
  return ok ? std::chrono::duration<double, std::milli>(Clock::now() - start).count() : -1;
}

// The value of a "Key: N" line of a /proc file, or -1.
long procField(int pid, const char* file, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::string k;
  while (in >> k) {
    if (k == key) {
      long n = -1;
      in >> n;
      return n;
    }
  }
  return -1;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Sends what the non-blocking socket takes now of data from *at on; false once it is cut.
bool offer(int fd, const std::string& data, size_t* at) {
  while (*at < data.size()) {
    ssize_t n = ::send(fd, data.data() + *at, data.size() - *at, MSG_NOSIGNAL);
    if (n > 0) {
      *at += size_t(n);
      continue;
    }
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINPROGRESS);
  }
  return true;
}

// The attacks that hold what they send: connections that each offer their own bytes (again
// from the start on a new connection when the server cuts one) and never read, while the
// timed request is measured.
int attack(int port, int pid, const std::string& mode) {
  struct Held {
    std::string data;
    size_t at = 0;
    int fd = -1;
  };
  std::vector<Held> held;
  const std::string auth = envText("AUTH", "");
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  if (mode == "strangers") {
    std::string tokens = envText("STRANGER_TOKENS", "");
    for (size_t from = 0; from < tokens.size();) {
      size_t end = tokens.find(' ', from);
      if (end == std::string::npos) end = tokens.size();
      std::string one = request(port, "/v1/roots", "Bearer " + tokens.substr(from, end - from), false), all;
      for (int i = 0; i < 2000; i++) all += one;
      for (int c = 0; c < bench::EnvInt("PER", 8); c++) held.push_back({all});
      from = end + 1;
    }
  } else if (mode == "transfers") {
    for (int i = 0; i < bench::EnvInt("DOWNLOADS", 16); i++) {
      held.push_back({request(port, envText("DOWNLOAD", "/"), auth, false)});
    }
    for (int i = 0; i < bench::EnvInt("UPLOADS", 8); i++) {
      held.push_back({"PUT " + envText("UPLOAD", "/") + "stalled-" + std::to_string(i) + ".bin HTTP/1.1\r\n" + host +
                      "Authorization: " + auth + "\r\nContent-Length: 1000000000\r\n\r\nonly a part"});
    }
  } else {
    std::string head = "GET /v1/status HTTP/1.1\r\n" + host;
    const std::string line = "X-Fill: " + std::string(16 * 1024 - 10, 'f') + "\r\n";
    while (head.size() + line.size() < size_t(bench::EnvInt("HEAD_KB", 1024)) * 1024) head += line;
    for (int i = 0; i < bench::EnvInt("COUNT", 1000); i++) held.push_back({head});
  }
  int reopened = 0;
  auto topUp = [&] {
    for (Held& h : held) {
      if (h.fd >= 0 && offer(h.fd, h.data, &h.at)) continue;
      if (h.fd >= 0) {
        ::close(h.fd);
        reopened++;
      }
      h.fd = bench::ConnectLoopback(port, false);
      h.at = 0;
      if (h.fd >= 0) (void)offer(h.fd, h.data, &h.at);
    }
  };
  topUp();
  std::this_thread::sleep_for(500ms);
  std::printf("flood: %zu %s connections open\n", held.size(), mode.c_str());
  const auto seconds = std::chrono::seconds(bench::EnvInt("DURATION", 10));
  const auto every = std::chrono::milliseconds(bench::EnvInt("EVERY", 50));
  std::vector<double> took;
  int failed = 0;
  long peakThreads = 0, peakDirty = 0;
  const auto start = Clock::now();
  auto nextTopUp = start;
  while (Clock::now() - start < seconds) {
    if (Clock::now() >= nextTopUp) {
      topUp();
      nextTopUp = Clock::now() + kTopUpEvery;
    }
    double ms = statusMillis(port);
    if (ms < 0) failed++;
    else took.push_back(ms);
    peakThreads = std::max(peakThreads, procField(pid, "status", "Threads:"));
    peakDirty = std::max(peakDirty, procField(pid, "smaps_rollup", "Private_Dirty:"));
    std::this_thread::sleep_for(every);
  }
  for (Held& h : held) {
    if (h.fd >= 0) ::close(h.fd);
  }
  std::printf("flood: GET %s from fresh connections: p50 %.2f ms, p95 %.2f ms, max %.2f ms, %zu answered, %d failed\n",
              envText("TIMED", "/v1/status").c_str(), percentile(took, 0.5), percentile(took, 0.95),
              took.empty() ? 0 : *std::ranges::max_element(took), took.size(), failed);
  std::printf("flood: server threads at most %ld; private dirty at most %.2f MB; %d reopened after a cut\n",
              peakThreads, static_cast<double>(peakDirty) / 1024, reopened);
  return failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc == 4 ? argv[3] : "";
  if (mode != "half" && mode != "idle" && mode != "strangers" && mode != "transfers" && mode != "heads") {
    std::fprintf(stderr, "usage: bench_flood_clients PORT SERVER_PID half|idle|strangers|transfers|heads\n");
    return 2;
  }
  const int port = std::atoi(argv[1]), pid = std::atoi(argv[2]);
  if (mode != "half" && mode != "idle") {
    bench::PrepareClients();
    return attack(port, pid, mode);
  }
  const bool half = std::strcmp(argv[3], "half") == 0;
  const int count = bench::EnvInt("COUNT", half ? 3000 : 1500);
  const auto seconds = std::chrono::seconds(bench::EnvInt("DURATION", 10));
  const auto every = std::chrono::milliseconds(bench::EnvInt("EVERY", 50));
  bench::PrepareClients();

  const std::string head = "GET /v1/status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nX-Half: ";
  std::vector<int> conns;
  int reopened = 0, failedOpen = 0;
  for (int i = 0; i < count; i++) {
    int fd = bench::ConnectLoopback(port, !half);
    if (fd < 0) {
      failedOpen++;
      continue;
    }
    if (half) {
      (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    } else {
      const std::string req = statusRequest(port, false);
      if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()) ||
          !readReply(fd, Clock::now() + kStatusTimeout)) {
        failedOpen++;
        ::close(fd);
        continue;
      }
    }
    conns.push_back(fd);
  }
  std::printf("flood: %zu %s connections open, %d failed to open\n", conns.size(),
              half ? "half-head" : "idle keep-alive", failedOpen);
  const long dirtyKb = procField(pid, "smaps_rollup", "Private_Dirty:");

  std::vector<double> took;
  int failed = 0;
  long peakThreads = procField(pid, "status", "Threads:");
  const auto start = Clock::now();
  auto nextTopUp = start;
  std::vector<pollfd> fds;
  char sink[4096];
  while (Clock::now() - start < seconds) {
    if (half && Clock::now() >= nextTopUp) {
      // Top up: one more header byte each; a connection the server cut is opened again.
      for (int& fd : conns) {
        if (::send(fd, "a", 1, MSG_NOSIGNAL) == 1) continue;
        ::close(fd);
        fd = bench::ConnectLoopback(port, false);
        if (fd >= 0) (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
        reopened++;
      }
      nextTopUp = Clock::now() + kTopUpEvery;
    }
    double ms = statusMillis(port);
    if (ms < 0) failed++;
    else took.push_back(ms);
    peakThreads = std::max(peakThreads, procField(pid, "status", "Threads:"));
    if (half) {
      // Notice closes at once, so that the flood stays topped up.
      fds.clear();
      for (int fd : conns)
        if (fd >= 0) fds.push_back({fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 0) > 0) {
        for (size_t i = 0, j = 0; i < conns.size(); i++) {
          if (conns[i] < 0) continue;
          if (fds[j++].revents && ::recv(conns[i], sink, sizeof sink, 0) <= 0) {
            ::close(conns[i]);
            conns[i] = bench::ConnectLoopback(port, false);
            if (conns[i] >= 0) (void)::send(conns[i], head.data(), head.size(), MSG_NOSIGNAL);
            reopened++;
          }
        }
      }
    }
    std::this_thread::sleep_for(every);
  }
  int stillOpen = 0;
  for (int fd : conns) {
    if (fd < 0) continue;
    pollfd p{fd, POLLIN, 0};
    if (!half || ::poll(&p, 1, 0) == 0) stillOpen++;
    ::close(fd);
  }
  std::printf(
      "flood: GET /v1/status from fresh connections: p50 %.2f ms, p95 %.2f ms, max %.2f ms, %zu answered, %d failed\n",
      percentile(took, 0.5), percentile(took, 0.95), took.empty() ? 0 : *std::ranges::max_element(took), took.size(),
      failed);
  std::printf(
      "flood: server threads at most %ld; private dirty %.2f MB with the flood open; %d reopened after a cut, %d still "
      "open at the end\n",
      peakThreads, static_cast<double>(dirtyKb) / 1024, reopened, stillOpen);
  return failed == 0 ? 0 : 1;
}
