// vantry-helper: reads the command line, opens the settings, folds the address flags into
// them, then prints the version, runs one one-shot command, hands over to a helper that
// already serves these settings, or serves.
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <variant>
#include <vector>

#include "app/descriptors.h"
#include "app/flagset.h"
#include "app/handover.h"
#include "app/oneshot.h"
#include "app/options.h"
#include "app/serve.h"
#include "base/log.h"
#include "base/memory.h"
#include "base/random.h"
#include "config/store.h"
#include "desktop/exe.h"
#include "http/fetch.h"
#include "http/fetch_protocol.h"
#include "paths/paths.h"

namespace {

// Connections, downloads and tree walks each hold descriptors, and macOS starts a program with
// a soft limit of 256: the soft limit is raised to the hard one. Failure leaves it as it was.
void raiseDescriptorLimit() {
  struct rlimit rl;
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  const rlim_t want = app::DescriptorCeiling(rl.rlim_max);
  if (rl.rlim_cur >= want) return;
  rl.rlim_cur = want;
  (void)::setrlimit(RLIMIT_NOFILE, &rl);
}

}  // namespace

int main(int argc, char** argv) {
  base::InitRandom();
  base::TuneAllocator();
  raiseDescriptorLimit();
  std::signal(SIGPIPE, SIG_IGN);  // a peer that went away is an error value, not an ending
  app::Options o;
  app::FlagSet fs(argc > 0 ? argv[0] : "vantry-helper");
  app::DefineFlags(fs, o);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string message;
  switch (fs.Parse(args, message)) {
    case app::FlagSet::Outcome::Help: std::fputs(message.c_str(), stderr); return 0;
    case app::FlagSet::Outcome::Error: std::fputs(message.c_str(), stderr); return 2;
    case app::FlagSet::Outcome::Parsed: break;
  }
  const app::BuildSettings& built = app::Built();
  if (o.version) {
    std::printf("%s\n", built.version.c_str());
    return 0;
  }
  // Every outgoing request (the hand-over probe of a one-shot command included) goes through
  // the fetch program beside this executable.
  if (auto exe = desktop::ExecutablePath()) {
    http::UseFetchProgram(paths::DirName(*exe) + "/" + std::string(http::fetch::kProgramName));
  }
  std::string path = o.config;
  if (path.empty()) {
    auto def = config::DefaultPath();
    if (!def) base::Fatal(def.error().text);
    path = *def;
  }
  auto store = config::Store::Open(path);
  if (!store) base::Fatal("settings: " + store.error().text);
  auto addresses =
      (*store)->Update([&](config::Data& d) { return app::ApplyAddresses(d, o.api, o.allowOrigin, built); });
  if (!addresses) base::Fatal(addresses.error().text);
  if (app::RunOneShot(o, **store, stdout)) return 0;
  auto claim = app::ClaimServing(o, **store, built, stdout);
  if (const int* ended = std::get_if<int>(&claim)) return *ended;
  return app::Serve(o, **store, built);  // the serve lock in claim is held until serving ended
}
