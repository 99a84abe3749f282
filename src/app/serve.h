// Serving: bind the loopback listener, build the service, start the background tasks, print
// the start lines and answer requests until an interrupt or a quit request.
#pragma once

#include "app/options.h"
#include "config/store.h"

namespace app {

// Gives the program's exit status.
int Serve(const Options& o, config::Store& store, const BuildSettings& built);

}  // namespace app
