// Shared by the crash tests, which kill the real helper with SIGKILL at random moments: a child
// that another thread may kill safely, the helper's start and link code lines, and the home,
// backend and settings every such test starts from.
#pragma once

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "base/json.h"
#include "config/data.h"
#include "config/store.h"
#include "http/client.h"
#include "http/listener.h"
#include "support/process.h"
#include "support/tempdir.h"

namespace testsupport {

// The built programs: the helper that is killed and the development backend it links with.
inline const std::string kHelper = VANTRY_HELPER_BIN;
inline const std::string kBackend = VANTRY_DEV_BACKEND_BIN;

// A child process that can be signalled safely from another thread until it is reaped: the
// signal goes through a pidfd taken while the child surely exists, so a reused pid is never hit.
class Killable {
 public:
  void Arm(int pid) {
    std::lock_guard lock(mu_);
    fd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  }
  void Disarm() {
    std::lock_guard lock(mu_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void Kill() {
    std::lock_guard lock(mu_);
    if (fd_ >= 0) ::syscall(SYS_pidfd_send_signal, fd_, SIGKILL, nullptr, 0);
  }
  ~Killable() { Disarm(); }

 private:
  std::mutex mu_;
  int fd_ = -1;
};

// The port of the helper's start line ("Vantry Connect <version> on http://127.0.0.1:<port>/").
inline bool StartLinePort(const std::optional<std::string>& line, std::string& port) {
  std::smatch m;
  if (!line || !std::regex_match(*line, m, std::regex("Vantry Connect [^ ]+ on http://127\\.0\\.0\\.1:([0-9]+)/")))
    return false;
  port = m[1];
  return true;
}

// The environment of the programs a crash test starts: a home of its own, and no internet
// probe or update check, so nothing is asked of an address beyond loopback.
inline std::map<std::string, std::string> QuietEnv(const std::string& home) {
  return {{"HOME", home}, {"VANTRY_INTERNET_PROBES", ""}, {"VANTRY_UPDATE_MANIFEST", ""}};
}

// A count of rounds from the environment variable name, or fallback when it is unset or not a
// positive number.
inline int RoundsWanted(const char* name, int fallback) {
  const char* v = std::getenv(name);
  int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : fallback;
}

// The address of the development backend's API, from the first line it prints; "" when that
// line does not come.
inline std::string BackendAPI(Process& backend) {
  std::smatch m;
  auto first = backend.ReadLine();
  if (!first || !std::regex_match(*first, m, std::regex("vantry-dev-backend on (http://127\\.0\\.0\\.1:[0-9]+/api)")))
    return "";
  return m[1];
}

// Settings at cfg whose port was free a moment ago (the helper also tries the nine after it).
inline bool WriteFreePort(const std::string& cfg) {
  auto s = config::Store::Open(cfg);
  if (!s) return false;
  const int port = http::Listen(0)->Port();
  return (*s)
      ->Update([&](config::Data& d) -> base::Status {
        d.Port = port;
        return {};
      })
      .has_value();
}

// Whether the helper at url says it holds the backend's keys before the wait ends or stop is set.
inline bool WaitForKeys(const http::Client& client, const std::string& url, std::chrono::milliseconds wait,
                        const std::atomic<bool>& stop = std::atomic<bool>(false)) {
  for (auto until = std::chrono::steady_clock::now() + wait; !stop && std::chrono::steady_clock::now() < until;) {
    auto status = client.Get(url + "/v1/status");
    if (status && status->body.find("\"keys\":true") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// The code of the helper's link code line ("Link code: XXXX-XXXX ..."); "" when the line is
// another or does not come.
inline std::string LinkCode(const std::optional<std::string>& line) {
  std::smatch m;
  if (!line || !std::regex_match(*line, m, std::regex("Link code: ([A-Z2-9]{4}-[A-Z2-9]{4}) .*"))) return "";
  return m[1];
}

// The first line of s, without its line end.
inline std::string FirstLine(const std::string& s) { return s.substr(0, s.find('\n')); }

// What every crash test stands on: a home of its own, the programs' environment, the
// development backend running there, and settings at cfg on a port that was free a moment ago.
// ready says whether all of it came up.
struct CrashHome {
  explicit CrashHome(const std::string& cfgPath)
      : cfg(home / cfgPath), backend(kBackend, {"-dir", home / "backend", "-port", "0"}, env) {
    apiBase = BackendAPI(backend);
    ready = !apiBase.empty() && WriteFreePort(cfg);
  }
  // The helper serving these settings in the background, linked to the backend.
  std::vector<std::string> HelperArgs() const { return {"-config", cfg, "-background", "-api", apiBase}; }
  // The backend's mint command in this home: args are the kind ("link" or "access") and its
  // flags; the token is the first line of the output.
  Outcome Mint(std::vector<std::string> args) const {
    args.insert(args.begin() + 1, {"-dir", home / "backend"});
    args.insert(args.begin(), "mint");
    return Run(kBackend, args, env);
  }
  // Offers a link token to the helper at url; whether it answered that the account is linked.
  static bool Link(const http::Client& client, const std::string& url, const std::string& token) {
    auto answer =
        client.Post(url + "/v1/link", "application/json", base::EncodeJSON(base::json::object{{"token", token}}));
    return answer && answer->status == 200;
  }
  // Once, with a helper that is stopped again: links the account "u1" (link id l_up) and shares
  // folder with it. Gives the shared folder's id, or "" when a step failed.
  std::string LinkAndShare(const std::string& folder) const {
    const http::Client client(std::chrono::seconds(10));
    {
      Process helper(kHelper, HelperArgs(), env);
      std::string port;
      if (!StartLinePort(helper.ReadLine(), port)) return "";
      const std::string url = "http://127.0.0.1:" + port, code = LinkCode(helper.ReadLine());
      if (code.empty() || !WaitForKeys(client, url, std::chrono::seconds(10))) return "";
      Outcome minted = Mint({"link", "-code", code, "-sub", "u1", "-lid", "l_up", "-lsec", "s3cret"});
      if (minted.status != 0 || !Link(client, url, FirstLine(minted.out))) return "";
      helper.Signal(SIGINT);
      if (helper.Wait(std::chrono::seconds(10)).status != 0) return "";
    }
    Outcome added = Run(kHelper, {"-config", cfg, "-add-root", folder, "-link", "l_up", "-name", "Shared"}, env);
    if (added.status != 0) return "";
    auto saved = config::DecodeData(ReadFile(cfg));
    return saved && saved->Roots.size() == 1u ? saved->Roots[0].ID : "";
  }
  // Stops the backend; whether it ended cleanly.
  bool StopBackend() {
    backend.Signal(SIGINT);
    return backend.Wait(std::chrono::seconds(5)).status == 0;
  }

  TempDir home;
  const std::map<std::string, std::string> env = QuietEnv(home.path());
  const std::string cfg;
  Process backend;
  std::string apiBase;
  bool ready = false;
};

}  // namespace testsupport
