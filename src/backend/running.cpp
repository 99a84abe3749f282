#include "backend/running.h"

#include <fmt/format.h>

#include <thread>

#include "base/json.h"
#include "http/client.h"
#include "http/listener.h"

namespace server {

namespace json = base::json;

std::optional<RunningHelper> Running(const config::Store& cfg) {
  const config::Data d = cfg.Get();
  const http::Client client{kRunningProbeTimeout};
  for (int i = 0; i < http::kPortsTried; ++i) {
    const int port = static_cast<int>(d.Port) + i;
    auto res = client.Get(fmt::format("http://127.0.0.1:{}/v1/status", port));
    if (!res) continue;
    std::string helperID, version;
    if (auto v = base::ParseJSON(res->body); v && v->is_object()) {
      // Members of another type read as empty, as an unreadable body does.
      if (const json::value* h = base::FindMember(v->get_object(), "helperId"); h && h->is_string()) {
        helperID = h->get_string();
      }
      if (const json::value* ver = base::FindMember(v->get_object(), "version"); ver && ver->is_string()) {
        version = ver->get_string();
      }
    }
    if (helperID == d.HelperID) return RunningHelper{port, version};
  }
  return std::nullopt;
}

std::optional<int> postFromThisPC(const config::Store& cfg, int port, std::string_view path,
                                  std::vector<http::ClientHeader> extra) {
  http::ClientRequest req;
  req.method = "POST";
  req.url = fmt::format("http://127.0.0.1:{}{}", port, path);
  req.headers = std::move(extra);
  req.headers.push_back({"X-Admin-Key", cfg.Get().AdminSecret});
  req.limit = http::BodyLimit{.maxBytes = 0, .over = http::OverLimit::Truncate};  // the status is enough
  auto res = http::Client(std::chrono::duration_cast<std::chrono::milliseconds>(kHandOverTimeout)).Do(req);
  if (!res) return std::nullopt;
  return res->status;
}

bool QuitRunning(const config::Store& cfg, int port) {
  if (postFromThisPC(cfg, port, "/admin/quit") != 204) return false;
  for (int i = 0; i < kPortFreeTries; ++i) {
    if (http::ListenOn(port)) return true;  // the listener closes at once
    std::this_thread::sleep_for(kPortFreeWait);
  }
  return false;
}

}  // namespace server
