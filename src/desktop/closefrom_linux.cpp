#include <unistd.h>

#include "desktop/closefrom.h"

namespace desktop {

bool CloseAboveAtOnce(int keep) {
  if (keep > 3) ::close_range(3, unsigned(keep) - 1, 0);
  return ::close_range(unsigned(keep) + 1, ~0U, 0) == 0;
}

}  // namespace desktop
