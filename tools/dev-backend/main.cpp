// vantry-dev-backend: a stand-in for Vantry's backend on this computer, so that the helper can
// be linked and its file API called without the real service.
//
//   vantry-dev-backend [-dir DIR] [-port N] [-keys-status N] [-notice-status N]
//                      [-update-version V [-update-files platform=address,...]] [-web-port N]
//       serves on 127.0.0.1 until interrupted; the helper's API base is the address it prints,
//       and with -update-version it publishes an update manifest of that version. The
//       development web app is served on a second listener, at -web-port (default 3013; when
//       that port is taken it says so and takes a free one; -1 serves no web app).
//   vantry-dev-backend mint access -sub ACCOUNT [-ws WORKSPACE] [-dir DIR]
//   vantry-dev-backend mint link -code XXXX-XXXX -sub ACCOUNT [-ws WORKSPACE] [...]
//       prints a token signed with the key the backend publishes
//   vantry-dev-backend key [-dir DIR]
//       prints the public key
#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "app/flagset.h"
#include "auth/mint.h"
#include "backend.h"
#include "base/random.h"
#include "base/timefmt.h"
#include "keyfolder.h"
#include "mintcmd.h"
#include "webapp.h"

namespace {

// The port the backend tries first (and the nine after it) unless -port says otherwise.
constexpr int kDefaultPort = 47680;

int failWith(int status, std::string message) {
  if (!message.ends_with('\n')) message += '\n';
  std::fputs(message.c_str(), stderr);
  return status;
}

base::Result<auth::Minter> loadKey(std::string dir) {
  if (dir.empty()) {
    auto d = devbackend::DefaultDir();
    BASE_TRY(d);
    dir = *d;
  }
  return devbackend::LoadOrCreateKey(dir);
}

bool parseInt(const std::string& s, int& out) {
  if (s.empty()) return true;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc{} && end == s.data() + s.size();
}

int mint(std::span<const std::string> args) {
  auto req = devbackend::ParseMint(args, base::Now());
  if (!req) return failWith(req.error().Is(base::ErrKind::BadRequest) ? 2 : 0, req.error().text);
  auto minter = loadKey(req->dir);
  if (!minter) return failWith(1, minter.error().text);
  std::fputs((minter->Mint(req->claims) + "\n").c_str(), stdout);
  return 0;
}

int printKey(std::span<const std::string> args) {
  std::string dir;
  app::FlagSet flags("vantry-dev-backend key");
  flags.String("dir", &dir, "key folder (default: $XDG_CONFIG_HOME/VantryDevBackend)");
  std::string message;
  if (auto o = flags.Parse(args, message); o != app::FlagSet::Outcome::Parsed) {
    return failWith(o == app::FlagSet::Outcome::Help ? 0 : 2, message);
  }
  auto minter = loadKey(dir);
  if (!minter) return failWith(1, minter.error().text);
  std::fputs((minter->KeyText() + "\n").c_str(), stdout);
  return 0;
}

// "platform=address,..." as a map; an item without "=" is an error.
base::Result<std::map<std::string, std::string>> parseFiles(std::string_view list) {
  std::map<std::string, std::string> files;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    size_t eq = item.find('=');
    if (eq == std::string_view::npos || eq == 0) return base::Fail("-update-files: write platform=address,...");
    files[std::string(item.substr(0, eq))] = std::string(item.substr(eq + 1));
  }
  return files;
}

int serve(std::span<const std::string> args) {
  std::string dir, port, webPort, keysStatus, noticeStatus, updateVersion, updateFiles;
  app::FlagSet flags("vantry-dev-backend");
  flags.String("dir", &dir, "key folder (default: $XDG_CONFIG_HOME/VantryDevBackend)");
  flags.String("port", &port, fmt::format("first port to try on 127.0.0.1; 0 for any (default {})", kDefaultPort));
  flags.String(
      "web-port", &webPort,
      fmt::format("port of the development web app; 0 for any, -1 for none (default {})", devbackend::kWebAppPort));
  flags.String("keys-status", &keysStatus, "answer GET /api/pc-helper/keys with this status");
  flags.String("notice-status", &noticeStatus, "answer every notice with this status");
  flags.String("update-version", &updateVersion, "publish an update manifest of this version");
  flags.String("update-files", &updateFiles,
               "the manifest's downloads as platform=address,... (default: a relative file per platform)");
  std::string message;
  if (auto o = flags.Parse(args, message); o != app::FlagSet::Outcome::Parsed) {
    return failWith(o == app::FlagSet::Outcome::Help ? 0 : 2, message);
  }
  int portN = kDefaultPort, webPortN = devbackend::kWebAppPort, keysN = 0, noticeN = 0;
  if (!parseInt(port, portN) || portN < 0 || portN > 65535) return failWith(2, "-port: not a port number");
  if (!parseInt(webPort, webPortN) || webPortN < -1 || webPortN > 65535) {
    return failWith(2, "-web-port: not a port number");
  }
  if (!parseInt(keysStatus, keysN) || !parseInt(noticeStatus, noticeN)) return failWith(2, "a status is a number");
  auto files = updateFiles.empty()
                   ? base::Result<std::map<std::string, std::string>>(devbackend::DefaultUpdateFiles(updateVersion))
                   : parseFiles(updateFiles);
  if (!files) return failWith(2, files.error().text);

  auto minter = loadKey(dir);
  if (!minter) return failWith(1, minter.error().text);

  // The interrupt is taken by sigwait below, never by a handler on some thread.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  devbackend::Backend backend(*minter);
  backend.SetKeysStatus(keysN);
  backend.SetNoticeStatus(noticeN);
  backend.SetUpdate(updateVersion, *files);
  std::mutex outMu;
  backend.SetLog([&outMu](std::string_view line) {
    std::lock_guard l(outMu);
    std::fputs((std::string(line) + "\n").c_str(), stdout);
    std::fflush(stdout);
  });
  auto served = devbackend::Served::Start(backend, portN);
  if (!served) return failWith(1, served.error().text);
  devbackend::WebApp app(*minter, base::FileTree(devBackendWebFiles()));
  std::unique_ptr<devbackend::ServedWebApp> web;
  std::string webNote;
  if (webPortN >= 0) {
    auto w = devbackend::ServedWebApp::Start(app, webPortN);
    if (!w && webPortN != 0) {
      webNote = fmt::format("port {} is taken ({}); the web app takes a free port, which the helper must allow\n",
                            webPortN, w.error().text);
      w = devbackend::ServedWebApp::Start(app, 0);
    }
    if (!w) return failWith(1, "web app: " + w.error().text);
    web = std::move(*w);
  }
  {
    std::lock_guard l(outMu);
    std::string lines =
        fmt::format("vantry-dev-backend on {}\npublic key: {}\n", (*served)->APIBase(), minter->KeyText());
    if (web) lines += webNote + fmt::format("web app on {}/\n", web->Origin());
    if (!updateVersion.empty()) {
      lines += fmt::format("update manifest: {} (version {})\n", (*served)->ManifestURL(), updateVersion);
    }
    std::fputs(lines.c_str(), stdout);
    std::fflush(stdout);
  }
  int sig = 0;
  sigwait(&stopSignals, &sig);
  web.reset();
  served->reset();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  base::InitRandom();
  std::vector<std::string> args(argv + 1, argv + argc);
  std::span<const std::string> rest(args);
  if (!args.empty() && args[0] == "mint") return mint(rest.subspan(1));
  if (!args.empty() && args[0] == "key") return printKey(rest.subspan(1));
  return serve(rest);
}
