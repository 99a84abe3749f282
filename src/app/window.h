// The settings window as a person meets it: opened in a browser, or, when no browser can be
// started, one line on standard error that says so and how to get in. The entry key lives only
// in the window's address, so without a window the address itself is the way in: a start with
// -open prints it on standard output (the person's own terminal), good once within a minute.
#pragma once

#include <cstdio>
#include <string>

#include "base/error.h"

namespace app {

// What tells a person that no window could be opened, and how to get into the settings.
// printAddress: the start asked for the window with -open, so the address goes to out.
void ReportNoWindow(const base::Error& why, const std::string& address, bool printAddress, std::FILE* out);

// Opens address in a settings window (browser::OpenAppOutside); when no browser could be
// started, reports it as ReportNoWindow does. Gives whether a window was started.
bool OpenWindow(const std::string& address, bool printAddress, std::FILE* out);

}  // namespace app
