// The most open descriptors the system lets the helper raise its soft limit to, per platform
// (descriptors_linux.cpp, descriptors_darwin.cpp).
#pragma once

#include <sys/resource.h>

namespace app {

// The soft limit to ask for under the hard limit hard: hard itself, except on macOS, which
// refuses more than OPEN_MAX.
rlim_t DescriptorCeiling(rlim_t hard);

}  // namespace app
