#include "desktop/closefrom.h"

namespace desktop {

bool CloseAboveAtOnce(int) { return false; }

}  // namespace desktop
