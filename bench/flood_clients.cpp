// A flood of waiting connections on a server on 127.0.0.1, for flood.sh, while GET /v1/status
// is timed from fresh connections:
//   half  COUNT connections each hold half a request head, topped up: each sends one more
//         header byte every second, and one the server cuts is opened again at once.
//   idle  COUNT keep-alive connections that each had one reply and then stay silent.
// Prints the status latency (median, 95th percentile, slowest), the server's threads at most
// and, in idle mode, its private dirty memory with every connection open.
//
//   bench_flood_clients PORT SERVER_PID half|idle
//
// Environment: COUNT (3000 half, 1500 idle), DURATION seconds of status requests (10), EVERY
// milliseconds between status requests (50).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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

std::string statusRequest(int port, bool close) {
  return "GET /v1/status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
         (close ? "Connection: close\r\n" : "") + "\r\n";
}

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

// Milliseconds until a whole reply to GET /v1/status arrives on a new connection; -1 on failure.
double statusMillis(int port) {
  const auto start = Clock::now();
  int fd = bench::ConnectLoopback(port, true);
  if (fd < 0) return -1;
  const std::string req = statusRequest(port, true);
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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || (std::strcmp(argv[3], "half") != 0 && std::strcmp(argv[3], "idle") != 0)) {
    std::fprintf(stderr, "usage: bench_flood_clients PORT SERVER_PID half|idle\n");
    return 2;
  }
  const int port = std::atoi(argv[1]), pid = std::atoi(argv[2]);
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
