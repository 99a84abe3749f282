#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include "desktop/exe.h"

namespace desktop {

base::Result<std::string> reportedExecutable() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n < 0) return base::FailErrno("readlink /proc/self/exe");
  if (size_t(n) == sizeof buf) return base::Fail("the executable's path is too long");
  return withoutReplacedMark(std::string(buf, size_t(n)), [](const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
  });
}

}  // namespace desktop
