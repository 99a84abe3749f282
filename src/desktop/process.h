// Starting the system's helper programs (launchctl, open, a browser, xdg-open): looked up on
// PATH the way a shell would, run with their standard streams on /dev/null so their chatter
// never mixes into the helper's own output, and with the signal state a fresh program expects.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace desktop {

// The first executable regular file called name in the absolute folders of $PATH (relative
// and empty entries are skipped, so nothing is ever run from the working folder). A name with
// a "/" is taken as it is. NotFound when there is none.
base::Result<std::string> LookPath(std::string_view name);

// Runs program (looked up with LookPath) with args and waits for it to end. Gives its exit
// status, 128 + the signal number when a signal ended it; errors are those of finding or
// starting it.
base::Result<int> Run(std::string_view program, const std::vector<std::string>& args);

// Starts program (looked up with LookPath) with args in a session of its own and returns at
// once: it is never waited for and never left behind as a zombie. The error is that of finding
// or starting it (an exec failure included); what it does afterwards is not observed.
base::Status Start(std::string_view program, const std::vector<std::string>& args);

}  // namespace desktop
