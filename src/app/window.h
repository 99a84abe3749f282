// The settings window as a person meets it: opened in a browser, or, when no browser can be
// started, one line on standard error that says so and how to get in. The entry key lives only
// in the window's address, so without a window the address itself is the way in: a start with
// -open prints it on standard output (the person's own terminal), good once within a minute.
#pragma once

#include <cstdio>
#include <string>

namespace app {

// Opens address in a settings window (browser::OpenAppOutside). When no browser could be
// started, one line on standard error says so and how to get in: printAddress (the start was
// asked for the window with -open) puts the address itself on out, else the line names -open.
// Gives whether a window was started.
bool OpenWindow(const std::string& address, bool printAddress, std::FILE* out);

}  // namespace app
