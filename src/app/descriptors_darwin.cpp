#include <algorithm>
#include <climits>

#include "app/descriptors.h"

namespace app {

rlim_t DescriptorCeiling(rlim_t hard) { return std::min<rlim_t>(hard, OPEN_MAX); }

}  // namespace app
