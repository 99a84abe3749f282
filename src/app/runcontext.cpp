#include "app/runcontext.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace app {

namespace {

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
  if (::pipe2(pipe_, O_CLOEXEC) != 0) return;
  interruptPipe.store(pipe_[1]);
  struct sigaction sa {};
  sa.sa_handler = onInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  watcher_ = std::jthread([this] {
    char b;
    while (::read(pipe_[0], &b, 1) < 0 && errno == EINTR) {
    }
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
  // The program's interest in the interrupt ends with the context.
  interruptPipe.store(-1);
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  char b = 's';
  (void)!::write(pipe_[1], &b, 1);  // wakes the watcher so it can end
}

void RunContext::Wait() const {
  std::unique_lock lock(mu_);
  auto token = source_.get_token();
  cv_.wait(lock, token, [] { return false; });
}

}  // namespace app
