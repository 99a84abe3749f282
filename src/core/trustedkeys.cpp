#include "core/trustedkeys.h"

namespace server {

std::vector<auth::PublicKey> publicKeysOf(const config::Data& d) {
  std::vector<auth::PublicKey> keys;
  for (const auto& text : d.PublicKeys)
    if (auto k = auth::ParsePublicKey(text)) keys.push_back(*k);
  return keys;
}

std::vector<auth::PublicKey> publicKeys(const config::Store& cfg) { return publicKeysOf(*cfg.Snapshot()); }

}  // namespace server
