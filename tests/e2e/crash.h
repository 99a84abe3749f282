// Shared by the crash tests, which kill the real helper with SIGKILL at random moments: a child
// that another thread may kill safely, and the helper's start line.
#pragma once

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <regex>
#include <string>

namespace testsupport {

// A child process that can be signalled safely from another thread until it is reaped: the
// signal goes through a pidfd taken while the child surely exists, so a reused pid is never hit.
class Killable {
 public:
  void Arm(int pid) {
    std::lock_guard lock(mu_);
    fd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  }
  void Disarm() {
    std::lock_guard lock(mu_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void Kill() {
    std::lock_guard lock(mu_);
    if (fd_ >= 0) ::syscall(SYS_pidfd_send_signal, fd_, SIGKILL, nullptr, 0);
  }
  ~Killable() { Disarm(); }

 private:
  std::mutex mu_;
  int fd_ = -1;
};

// The port of the helper's start line ("Vantry Connect <version> on http://127.0.0.1:<port>/").
inline bool StartLinePort(const std::optional<std::string>& line, std::string& port) {
  std::smatch m;
  if (!line || !std::regex_match(*line, m, std::regex("Vantry Connect [^ ]+ on http://127\\.0\\.0\\.1:([0-9]+)/")))
    return false;
  port = m[1];
  return true;
}

// A count of rounds from the environment variable name, or fallback when it is unset or not a
// positive number.
inline int RoundsWanted(const char* name, int fallback) {
  const char* v = std::getenv(name);
  int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : fallback;
}

}  // namespace testsupport
