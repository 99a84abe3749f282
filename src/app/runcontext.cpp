#include "app/runcontext.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "base/pipe.h"

namespace app {

namespace {

// The stop signals: an interrupt in a terminal, and the termination that launchd and the
// desktop's log-out send. Either ends serving gracefully, with status 0.
constexpr int kStopSignals[] = {SIGINT, SIGTERM};

void handleStopSignals(void (*handler)(int)) {
  struct sigaction sa{};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : kStopSignals) ::sigaction(sig, &sa, nullptr);
}

// The write end of the pipe the interrupt handler writes to; the handler may touch nothing else.
std::atomic<int> interruptPipe{-1};

void onInterrupt(int) {
  int saved = errno;
  int fd = interruptPipe.load();
  if (fd >= 0) {
    char b = 'i';
    (void)!::write(fd, &b, 1);
  }
  errno = saved;
}

}  // namespace

RunContext::RunContext() {
  if (base::CloseOnExecPipe(pipe_) != 0) return;
  interruptPipe.store(pipe_[1]);
  handleStopSignals(onInterrupt);
  watcher_ = std::jthread([this] {
    char b;
    while (::read(pipe_[0], &b, 1) < 0 && errno == EINTR) {}
    Stop();
  });
}

RunContext::~RunContext() {
  Stop();
  if (watcher_.joinable()) watcher_.join();
  ::close(pipe_[0]);
  ::close(pipe_[1]);
}

void RunContext::Stop() {
  {
    std::lock_guard lock(mu_);
    if (!source_.request_stop()) return;
  }
  cv_.notify_all();
  // The program's interest in the stop signals ends with the context.
  interruptPipe.store(-1);
  handleStopSignals(SIG_DFL);
  char b = 's';
  (void)!::write(pipe_[1], &b, 1);  // wakes the watcher so it can end
}

void RunContext::Wait() const {
  std::unique_lock lock(mu_);
  auto token = source_.get_token();
  cv_.wait(lock, token, [] { return false; });
}

}  // namespace app
