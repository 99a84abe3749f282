// vantry-helper: reads the command line, opens the settings, folds the address flags into
// them, then prints the version, runs one one-shot command, hands over to a helper that
// already serves these settings, or serves.
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "app/flagset.h"
#include "app/handover.h"
#include "app/oneshot.h"
#include "app/options.h"
#include "app/serve.h"
#include "base/log.h"
#include "base/random.h"
#include "config/store.h"

namespace {

// Serving holds up to http::kMaxConnections sockets and the files they send at once, more than
// the soft descriptor limit a desktop session often starts programs with (1,024): the soft
// limit is raised to the hard one, so accepting and opening files never run short first.
void raiseDescriptorLimit() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);  // on failure the process keeps the limit it had
}

}  // namespace

int main(int argc, char** argv) {
  base::InitRandom();
  std::signal(SIGPIPE, SIG_IGN);  // a peer that went away is an error value, not an ending
  app::Options o;
  app::FlagSet fs(argc > 0 ? argv[0] : "vantry-helper");
  app::DefineFlags(fs, o);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string message;
  switch (fs.Parse(args, message)) {
    case app::FlagSet::Outcome::Help:
      std::fputs(message.c_str(), stderr);
      return 0;
    case app::FlagSet::Outcome::Error:
      std::fputs(message.c_str(), stderr);
      return 2;
    case app::FlagSet::Outcome::Parsed:
      break;
  }
  const app::BuildSettings& built = app::Built();
  if (o.version) {
    std::printf("%s\n", built.version.c_str());
    return 0;
  }
  std::string path = o.config;
  if (path.empty()) {
    auto def = config::DefaultPath();
    if (!def) base::Fatal(def.error().text);
    path = *def;
  }
  auto store = config::Store::Open(path);
  if (!store) base::Fatal("settings: " + store.error().text);
  auto addresses = (*store)->Update(
      [&](config::Data& d) { return app::ApplyAddresses(d, o.api, o.allowOrigin, built); });
  if (!addresses) base::Fatal(addresses.error().text);
  if (app::RunOneShot(o, **store, stdout)) return 0;
  if (auto ended = app::HandOver(o, **store, built, stdout)) return *ended;
  raiseDescriptorLimit();
  return app::Serve(o, **store, built);
}
