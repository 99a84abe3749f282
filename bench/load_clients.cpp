// Hostile load on a server on 127.0.0.1, for load.sh: idle connections that never send a byte,
// slow clients that send one byte of a request header every few seconds, and clients that ask
// for a download and then stop reading. Meanwhile it asks GET /v1/status on a fresh connection
// twice a second and samples the server's threads and descriptors. Once the server has cut
// every idle and slow client, it goes on asking for a while and then ends.
//
//   bench_load_clients PORT SERVER_PID DOWNLOAD_TARGET AUTH_HEADER
//
// Counts and times from the environment: IDLE (2000), SLOW (500), STALLED (200), SLOW_EVERY
// seconds between a slow client's bytes (5), AFTER seconds of status requests once the hostile
// clients are cut (5), LIMIT seconds for the whole run (120). Prints its figures; exits 1 when
// the server died, did not cut the hostile clients within the limit, or took 1 s or more to
// answer a status request after they were cut.
#include <arpa/inet.h>
#include <fcntl.h>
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
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kStatusEvery = 500ms;
constexpr auto kStatusTimeout = 10s;
constexpr size_t kStalledReadBytes = 64 * 1024;  // read this much of a download, then stop

enum class Kind { Idle, Slow, Stalled };

struct Client {
  Kind kind;
  int fd;
  size_t sent = 0;      // slow: header bytes sent so far
  size_t received = 0;  // stalled: download bytes read so far
  bool cut = false;     // the server closed it
};

// Milliseconds until a whole reply to GET /v1/status arrives on a new connection; -1 on failure.
double statusMillis(int port) {
  const auto start = Clock::now();
  int fd = bench::ConnectLoopback(port, false);
  if (fd < 0) return -1;
  const std::string req =
      "GET /v1/status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
  size_t sent = 0;
  std::string reply;
  char buf[4096];
  const auto until = start + kStatusTimeout;
  while (Clock::now() < until) {
    pollfd p{fd, static_cast<short>(sent < req.size() ? POLLOUT : POLLIN), 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (::poll(&p, 1, static_cast<int>(std::max<long>(left, 1))) <= 0) continue;
    if (sent < req.size()) {
      ssize_t n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN) break;
      if (n > 0) sent += static_cast<size_t>(n);
      continue;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      reply.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EAGAIN) continue;
    break;  // the server closed the connection after the reply
  }
  ::close(fd);
  if (!reply.starts_with("HTTP/1.1 200")) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

int threadsOf(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (in >> key) {
    if (key == "Threads:") {
      int n = 0;
      in >> n;
      return n;
    }
  }
  return -1;
}

int descriptorsOf(int pid) {
  std::error_code ec;
  int n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return ec ? -1 : n;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: bench_load_clients PORT SERVER_PID DOWNLOAD_TARGET AUTH_HEADER\n");
    return 2;
  }
  const int port = std::atoi(argv[1]), pid = std::atoi(argv[2]);
  const std::string target = argv[3], auth = argv[4];
  const int idle = bench::EnvInt("IDLE", 2000), slow = bench::EnvInt("SLOW", 500),
            stalled = bench::EnvInt("STALLED", 200);
  const auto slowEvery = std::chrono::seconds(bench::EnvInt("SLOW_EVERY", 5));
  const auto after = std::chrono::seconds(bench::EnvInt("AFTER", 5));
  const auto limit = std::chrono::seconds(bench::EnvInt("LIMIT", 120));
  bench::PrepareClients();

  const std::string slowHeader =
      "GET /v1/status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nX-Slow: " + std::string(4096, 'a');
  const std::string download =
      "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + auth + "\r\n\r\n";
  const auto start = Clock::now();
  std::vector<Client> clients;
  int refused = 0;
  auto open = [&](Kind kind, int count) {
    for (int i = 0; i < count; ++i) {
      int fd = bench::ConnectLoopback(port, false);
      if (fd < 0) {
        ++refused;
        continue;
      }
      clients.push_back({kind, fd});
    }
  };
  open(Kind::Stalled, stalled);
  open(Kind::Idle, idle);
  open(Kind::Slow, slow);
  std::printf("load: %zu connections opened (%d idle, %d slow, %d stalled downloads), %d refused at connect\n",
              clients.size(), idle, slow, stalled, refused);

  std::vector<double> during, afterCut;
  int failedStatus = 0, failedAfter = 0, peakThreads = 0, peakFds = 0;
  std::optional<Clock::time_point> allCut;
  auto nextSlow = start, nextStatus = start;
  bool died = false;
  std::vector<pollfd> fds;
  char buf[16384];
  while (Clock::now() - start < limit) {
    const auto now = Clock::now();
    if (::kill(pid, 0) != 0) {
      died = true;
      break;
    }
    if (allCut && now - *allCut >= after) break;
    if (now >= nextSlow) {
      for (auto& c : clients) {
        if (c.kind != Kind::Slow || c.cut || c.sent >= slowHeader.size()) continue;
        if (::send(c.fd, slowHeader.data() + c.sent, 1, MSG_NOSIGNAL) == 1) ++c.sent;
      }
      nextSlow = now + slowEvery;
    }
    for (auto& c : clients) {
      if (c.kind == Kind::Stalled && c.sent == 0) {
        ssize_t n = ::send(c.fd, download.data(), download.size(), MSG_NOSIGNAL);
        if (n == static_cast<ssize_t>(download.size())) c.sent = download.size();
      }
    }
    if (now >= nextStatus) {
      double ms = statusMillis(port);
      auto& into = allCut ? afterCut : during;
      if (ms < 0) ++(allCut ? failedAfter : failedStatus);
      else into.push_back(ms);
      peakThreads = std::max(peakThreads, threadsOf(pid));
      peakFds = std::max(peakFds, descriptorsOf(pid));
      nextStatus = Clock::now() + kStatusEvery;
    }
    // Notice which hostile clients the server cut; read the stalled downloads' first bytes.
    fds.clear();
    for (auto& c : clients) {
      if (c.cut || (c.kind == Kind::Stalled && c.received >= kStalledReadBytes)) continue;
      fds.push_back({c.fd, POLLIN, 0});
    }
    if (::poll(fds.data(), fds.size(), 100) > 0) {
      for (const auto& p : fds) {
        if (!p.revents) continue;
        auto c = std::find_if(clients.begin(), clients.end(), [&](const Client& x) { return x.fd == p.fd; });
        size_t want = sizeof buf;
        if (c->kind == Kind::Stalled) want = std::min(want, kStalledReadBytes - c->received);
        ssize_t n = ::recv(p.fd, buf, want, 0);
        if (n > 0) c->received += static_cast<size_t>(n);
        else if (n == 0 || errno != EAGAIN) c->cut = true;
      }
    }
    if (!allCut && std::ranges::all_of(clients, [](const Client& c) { return c.kind == Kind::Stalled || c.cut; }))
      allCut = Clock::now();
  }

  int stillHeld = 0, stalledServing = 0;
  for (auto& c : clients) {
    if (c.kind != Kind::Stalled && !c.cut) ++stillHeld;
    if (c.kind == Kind::Stalled && !c.cut && c.received > 0) ++stalledServing;
    ::close(c.fd);
  }
  auto secs = [&](Clock::time_point t) { return std::chrono::duration<double>(t - start).count(); };
  std::printf("load: server threads at most %d, descriptors at most %d\n", peakThreads, peakFds);
  std::printf("load: GET /v1/status under load: median %.1f ms, slowest %.1f ms, %zu answered, %d failed\n",
              median(during), during.empty() ? 0 : *std::ranges::max_element(during), during.size(), failedStatus);
  std::printf("load: stalled downloads holding a reply: %d of %d\n", stalledServing, stalled);
  if (died) {
    std::printf("load: FAILED: the server process ended\n");
    return 1;
  }
  if (!allCut) {
    std::printf("load: FAILED: %d idle or slow clients still connected after %.0f s\n", stillHeld, secs(Clock::now()));
    return 1;
  }
  const double slowest = afterCut.empty() ? 0 : *std::ranges::max_element(afterCut);
  std::printf(
      "load: every idle and slow client cut by %.1f s; status afterwards: median %.1f ms, slowest %.1f ms, "
      "%zu answered, %d failed (target < 1000 ms)\n",
      secs(*allCut), median(afterCut), slowest, afterCut.size(), failedAfter);
  return failedAfter == 0 && !afterCut.empty() && slowest < 1000 ? 0 : 1;
}
