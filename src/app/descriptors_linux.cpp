#include "app/descriptors.h"

namespace app {

rlim_t DescriptorCeiling(rlim_t hard) { return hard; }

}  // namespace app
