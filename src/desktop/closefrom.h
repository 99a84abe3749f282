// Closing what a child inherited in one call, where the system has one (closefrom_linux.cpp,
// closefrom_darwin.cpp).
#pragma once

namespace desktop {

// In a child between fork and exec (async-signal-safe): closes every descriptor from 3 up but
// keep in one call. False where the system has no such call or the call failed, so the caller
// closes them one by one.
bool CloseAboveAtOnce(int keep);

}  // namespace desktop
