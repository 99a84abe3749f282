// The parts of the sandbox that POSIX gives alike on every platform.
#include <sys/resource.h>

#include "thumbnailer/sandbox.h"

namespace sandbox {

namespace {

bool setLimit(int resource, rlim_t soft, rlim_t hard) {
  rlimit lim{soft, hard};
  return ::setrlimit(resource, &lim) == 0;
}

}  // namespace

bool Limit() {
  return setLimit(RLIMIT_AS, kMemoryBytes, kMemoryBytes) && setLimit(RLIMIT_CPU, kCpuSeconds, kCpuSeconds + 1) &&
         setLimit(RLIMIT_CORE, 0, 0) && setLimit(RLIMIT_FSIZE, 0, 0) &&
         setLimit(RLIMIT_NOFILE, kMaxDescriptors, kMaxDescriptors);
}

std::chrono::microseconds CpuUsed() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto us = [](const timeval& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
  return us(u.ru_utime) + us(u.ru_stime);
}

}  // namespace sandbox
