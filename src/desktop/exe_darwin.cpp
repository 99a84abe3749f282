#include <mach-o/dyld.h>

#include <cstdint>
#include <vector>

#include "desktop/exe.h"

namespace desktop {

base::Result<std::string> reportedExecutable() {
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buf(size + 1);
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return base::Fail("the executable's path is unknown");
  return std::string(buf.data());
}

}  // namespace desktop
