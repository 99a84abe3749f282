// The backend's signing keys, fetched at start and every hour, kept in the settings so that a
// restart has them at once.
#include "backend/keys.h"

#include <fmt/format.h>

#include "auth/key.h"
#include "base/json.h"
#include "base/log.h"
#include "core/wake.h"

namespace server {

namespace json = base::json;

base::Result<std::vector<std::string>> decodeKeysReply(std::string_view body) {
  auto parsed = base::ParseFirstJSON(body);
  if (!parsed) return base::Fail("keys reply: " + parsed.error().text);
  // data and list below point into v, so v has to outlive them; the texts are copied into keys.
  json::value v = std::move(*parsed);
  std::vector<std::string> keys;
  if (v.is_null()) return keys;
  if (!v.is_object()) return base::Fail("keys reply: not a JSON object");
  const json::value* data = base::FindMember(v.get_object(), "data");
  if (!data || data->is_null()) return keys;
  if (!data->is_object()) return base::Fail("keys reply: \"data\" is not an object");
  const json::value* list = base::FindMember(data->get_object(), "keys");
  if (!list || list->is_null()) return keys;
  if (!list->is_array()) return base::Fail("keys reply: \"keys\" is not a list");
  for (const json::value& item : list->get_array()) {
    if (item.is_null()) continue;  // reads as an empty text, which is no key
    // A member of the wrong type refuses the whole reply, whereas a string that is no key passes
    // here and is dropped by fetchKeys.
    if (!item.is_string()) return base::Fail("keys reply: a key is not a string");
    keys.emplace_back(item.get_string());
  }
  return keys;
}

base::Status fetchKeys(std::stop_token stop, const http::Client& client, config::Store& cfg) {
  const std::string url = cfg.Snapshot()->APIBase + std::string(kKeysPath);
  auto res = client.Get(url, stop);
  BASE_TRY(res);
  if (res->status != 200) return base::Fail(fmt::format("backend answered {}", res->status));
  auto texts = decodeKeysReply(res->body);
  BASE_TRY(texts);
  config::List<std::string> usable;
  for (auto& t : *texts)
    if (auth::ParsePublicKey(t)) usable.push_back(std::move(t));
  // Checked before Update, because storing an empty list would leave no key that could verify a
  // token.
  if (usable.empty()) return base::Fail(std::string(kErrNoUsableKey));
  usable.present = true;
  return cfg.Update([&](config::Data& d) -> base::Status {
    d.PublicKeys = usable;
    return {};
  });
}

void KeysTask::Run(std::stop_token stop) {
  const http::Client client{std::chrono::milliseconds(kKeysTimeout)};
  // Read once, so pause has to be set before Run starts; a later change has no effect on this
  // loop.
  auto wait = pause ? pause : pauseFor;
  for (;;) {
    std::chrono::nanoseconds next = kKeysRefresh;
    if (auto ok = fetchKeys(stop, client, cfg_); !ok) {
      // Comes before the log line and Record, so that shutting down is not reported as a failure
      // of the backend.
      if (stop.stop_requested()) return;  // the fetch was cut short by the stop itself
      base::Logf("public keys: {}", ok.error().text);
      conn_.Record(false);
      next = kKeysRetry;
    } else {
      conn_.Record(true);
    }
    // True means that stop came during the wait; false means the time is up and the next refresh
    // is due.
    if (wait(stop, next)) return;
  }
}

}  // namespace server
