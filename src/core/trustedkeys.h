// The backend's signing keys the settings hold, as the token checks use them: every stored key
// text that decodes, in order. Fetching them is the keys task's (keys.h).
#pragma once
#include <vector>

#include "auth/key.h"
#include "config/store.h"

namespace server {

// The usable keys of one settings record (a snapshot the caller already holds); the texts that
// do not decode are skipped.
std::vector<auth::PublicKey> publicKeysOf(const config::Data& d);
// The usable keys of the settings as they are now.
std::vector<auth::PublicKey> publicKeys(const config::Store& cfg);

}  // namespace server
