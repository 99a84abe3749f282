// The development backend's signing key: a 32-byte Ed25519 seed kept as hexadecimal text in a
// folder of its own (0700, the seed file 0600), made on first use, so that tokens minted on
// the command line verify against the keys the running backend publishes.
#pragma once

#include <string>
#include <string_view>

#include "auth/mint.h"
#include "base/error.h"

namespace devbackend {

inline constexpr std::string_view kSeedFile = "seed";

// $XDG_CONFIG_HOME/VantryDevBackend, else $HOME/.config/VantryDevBackend.
base::Result<std::string> DefaultDir();

// The key pair of dir's seed file. When there is none, the folder is made (0700, parents as
// needed) and a seed from the system's cryptographic random source is written to it (0600)
// without ever replacing a seed another start wrote meanwhile.
base::Result<auth::Minter> LoadOrCreateKey(const std::string& dir);

}  // namespace devbackend
