/*
 * Closes the descriptor ranges on either side of one.
 */
#include <linux/close_range.h>
#include <unistd.h>

#include <climits>

#include "fetch/close.h"

namespace fetch {

void CloseAllBut(int keep) {
  // At 0, keep - 1 would wrap to UINT_MAX.
  if (keep > 0) ::close_range(0, unsigned(keep) - 1, 0);
  ::close_range(unsigned(keep) + 1, UINT_MAX, 0);
}

}  // namespace fetch
