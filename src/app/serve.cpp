#include "app/serve.h"

#include "base/log.h"

namespace app {

int Serve(const Options&, config::Store&, const BuildSettings&) {
  base::Fatal("serving is not built into this version");
}

}  // namespace app
