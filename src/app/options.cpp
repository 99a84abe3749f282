#include "app/options.h"

#include "app/build_info.h"
#include "base/ascii.h"
#include "base/unicode.h"

namespace app {

void DefineFlags(FlagSet& fs, Options& o) {
  fs.String("config", &o.config, "settings file (default: the user's config folder)");
  fs.String("add-root", &o.addRoot, "share this folder or drive");
  fs.String("name", &o.name, "name shown in Vantry for -add-root");
  fs.String("link", &o.link,
            "the linked account for -add-root: its id, name or e-mail (needed when there are several)");
  fs.String("remove-root", &o.removeRoot, "stop sharing the folder with this id");
  fs.Bool("roots", &o.roots, "list the shared folders");
  fs.Bool("links", &o.links, "list the linked accounts: id, name, e-mail and workspace");
  fs.String("api", &o.api, "Vantry backend address, e.g. https://api.vantry.example/api");
  fs.String("allow-origin", &o.allowOrigin, "also allow this Vantry screen (an origin)");
  fs.Bool("unlink", &o.unlink, "forget every linked account");
  fs.Bool("version", &o.version, "print the version");
  fs.Bool("background", &o.background, "run without opening the settings");
  fs.Bool("open", &o.open, "open the settings");
  fs.Bool("uninstall", &o.uninstall, "remove the installed helper (Windows)");
}

const BuildSettings& Built() {
  static const BuildSettings built{kBuildVersion, kDefaultAPIBase, kDefaultOrigins, kUpdateManifestURL};
  return built;
}

std::string UpdateManifest(const BuildSettings& built, const char* env) {
  if (!built.Release()) return "";
  return env ? env : built.updateManifest;
}

base::Status ApplyAddresses(config::Data& d, std::string_view api, std::string_view allowOrigin,
                            const BuildSettings& built) {
  if (!api.empty()) d.APIBase = std::string(base::TrimTrailingSlashes(api));
  if (d.APIBase.empty()) d.APIBase = built.apiBase;
  std::vector<std::string_view> candidates;
  std::string_view rest = built.origins;
  for (;;) {
    size_t comma = rest.find(',');
    candidates.push_back(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  candidates.push_back(allowOrigin);
  for (std::string_view c : candidates) {
    c = base::TrimSpace(c);
    if (c.empty()) continue;
    bool known = false;
    c = base::TrimTrailingSlashes(c);
    for (const auto& o : d.AllowedOrigins) known = known || base::EqualFold(base::TrimTrailingSlashes(o), c);
    if (!known) d.AllowedOrigins.emplace_back(c);
  }
  return {};
}

}  // namespace app
