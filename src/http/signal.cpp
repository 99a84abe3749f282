/*
 * Turns notifications into bytes in a pipe, so a waiter can poll for them. Notify writes a byte,
 * then runs any callback OnNotify stored; the waiting side drains the pipe through Take. The mutex
 * guards only the callback.
 */
#include "http/signal.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/log.h"
#include "base/pipe.h"

namespace http {

Signal::Signal() {
  if (base::CloseOnExecPipe(fds_) != 0) base::Fatal("signal: no pipe can be made");
  // Without this, Take would block once the pipe is empty.
  for (int fd : fds_) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

Signal::~Signal() {
  for (int fd : fds_) ::close(fd);
}

void Signal::Notify() {
  char c = 1;
  [[maybe_unused]] ssize_t n = ::write(fds_[1], &c, 1);  // a full pipe is already a wake-up
  std::function<void()> resume;
  {
    std::lock_guard lock(mu_);
    resume = std::exchange(resume_, {});
  }
  // Called unlocked, so the callback may call OnNotify again.
  if (resume) resume();
}

void Signal::OnNotify(std::function<void()> resume) {
  {
    std::lock_guard lock(mu_);
    resume_ = std::move(resume);
  }
  // A notification that came before the call above found nothing to resume.
  pollfd p{fds_[0], POLLIN, 0};
  // Stored first, polled second, mirroring Notify's write then exchange: either side can find the
  // callback, but only one runs it.
  if (::poll(&p, 1, 0) <= 0) return;
  std::function<void()> now;
  {
    std::lock_guard lock(mu_);
    now = std::exchange(resume_, {});
  }
  if (now) now();
}

bool Signal::TakePending() {
  pollfd p{fds_[0], POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  Take();
  return true;
}

void Signal::Take() {
  char buf[64];
  // Notifications that piled up are consumed as one.
  while (::read(fds_[0], buf, sizeof buf) > 0) {}
}

bool Signal::Wait(std::optional<SteadyTime> deadline) {
  for (;;) {
    int timeout = -1;
    if (deadline) {
      // Rounds up: 0.4 ms left becomes 1, as 0 would spin.
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now()).count();
      timeout = static_cast<int>(std::clamp<long long>(ms, 0, 1 << 30));
    }
    pollfd p{fds_[0], POLLIN, 0};
    int n = ::poll(&p, 1, timeout);
    if (n > 0) {
      Take();
      return true;
    }
    // An interrupted or clamped wait goes round again.
    if (n == 0 && deadline && std::chrono::steady_clock::now() >= *deadline) return false;
  }
}

}  // namespace http
