// The helper's command line and the values fixed when it was built.
#pragma once

#include <string>
#include <string_view>

#include "app/flagset.h"
#include "base/error.h"
#include "config/data.h"

namespace app {

struct Options {
  std::string config, addRoot, name, link, removeRoot, api, allowOrigin;
  bool roots = false, links = false, unlink = false, version = false, background = false, open = false,
       uninstall = false;
};

// Defines the fourteen flags on fs, in their listing's order, with their help texts.
void DefineFlags(FlagSet& fs, Options& o);

struct BuildSettings {
  std::string version;
  std::string apiBase;
  std::string origins;         // separated by ","
  std::string updateManifest;  // empty: no update check
  // True unless the version is "dev" or contains "-dev".
  bool Release() const { return version != "dev" && version.find("-dev") == std::string::npos; }
};

const BuildSettings& Built();

// Environment variable that replaces the built-in update manifest address, as
// VANTRY_INTERNET_PROBES replaces the probe addresses: set and empty turns the check off.
inline constexpr const char* kManifestEnv = "VANTRY_UPDATE_MANIFEST";

// The manifest address the update check asks, empty when no check runs: none for a version
// that is not a release, else env's value when the variable is set (env null: not set), else
// the built-in address.
std::string UpdateManifest(const BuildSettings& built, const char* env);

// The start-up change of the addresses: -api (trailing "/" removed) or the built-in base when
// none is stored, and the built-in origins and -allow-origin appended unless already allowed
// (compared without trailing "/" and letter case). Never removes an origin.
base::Status ApplyAddresses(config::Data& d, std::string_view api, std::string_view allowOrigin,
                            const BuildSettings& built);

}  // namespace app
