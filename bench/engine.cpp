// The HTTP engine and router alone, answering GET /v1/status with a fixed reply shaped like the
// helper's (same size class, the same two JSON headers), so that whole-process benchmarks can
// tell the engine's cost from the service's. Prints a start line with its address like the
// helper does, and stops gracefully on SIGINT or SIGTERM.
//   bench_engine [port]   (default: an ephemeral port)
#include <signal.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "http/listener.h"
#include "http/router.h"
#include "http/server.h"

namespace {

constexpr std::string_view kStatusBody =
    "{\"helperId\":\"h_6f1c2a9b4d7e8f0312ab45cd67ef8901\",\"keys\":true,\"linked\":true,"
    "\"version\":\"1.0.0\"}\n";

}  // namespace

int main(int argc, char** argv) {
  // Signals are taken by the waiter below alone; every thread started later inherits the mask.
  // A shell starts background commands with SIGINT ignored, and an ignored signal never
  // reaches sigwait, so the default disposition comes back first.
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto listener = http::Listen(argc > 1 ? std::atoi(argv[1]) : 0);
  if (!listener) {
    std::fprintf(stderr, "%s\n", listener.error().text.c_str());
    return 1;
  }
  http::Router router;
  router.Handle("GET", "/v1/status", [](http::Request&, http::Response& w) {
    w.Header().Set("Content-Type", "application/json; charset=utf-8");
    w.Header().Set("Cache-Control", "no-store");
    w.WriteHeader(200);
    (void)w.Write(kStatusBody);
  });
  http::Server server(router);
  std::printf("bench_engine on http://127.0.0.1:%d/\n", listener->Port());
  std::fflush(stdout);

  std::thread waiter([&] {
    int sig = 0;
    sigwait(&stop, &sig);
    (void)server.Shutdown(http::kShutdownGrace);
  });
  auto served = server.Serve(std::move(*listener));
  waiter.join();
  if (!served) {
    std::fprintf(stderr, "%s\n", served.error().text.c_str());
    return 1;
  }
  return 0;
}
