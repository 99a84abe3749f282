// The fetch program's one transfer, over libcurl: the only code that includes it.
#pragma once

#include "http/fetch_protocol.h"

namespace fetch {

// Sends the job's request and reads its reply as http::Client promises (client.h), but for
// cancellation: the transfer is abandoned once `watch` becomes readable (the helper closed its
// end or went away).
http::fetch::Outcome Transfer(const http::fetch::Job& job, int watch);

}  // namespace fetch
