#include "backend/update.h"

#include <charconv>

#include "base/json.h"
#include "core/wake.h"

namespace server {

namespace json = base::json;

namespace {

const base::Error kBadRequest = base::Error::Make("bad request", base::ErrKind::BadRequest);

}  // namespace

std::string AbsoluteDownload(std::string_view manifestURL, std::string_view address) {
  if (address.starts_with("https://")) return std::string(address);
  size_t slash = manifestURL.rfind('/');
  std::string_view base = slash == std::string_view::npos ? std::string_view() : manifestURL.substr(0, slash + 1);
  return std::string(base) + std::string(address);
}

base::Result<UpdateInfo> FetchUpdate(std::stop_token stop, const http::Client& client, std::string_view manifestURL,
                                     std::string_view platform) {
  http::ClientRequest req;
  req.url = std::string(manifestURL);
  req.limit = http::BodyLimit{.maxBytes = kMaxManifest, .over = http::OverLimit::Fail};
  BASE_ASSIGN_OR_RETURN(auto res, client.Do(req, stop));
  if (res.status != 200) return std::unexpected(kBadRequest);

  // The first JSON value of the body; what follows it is not read.
  auto parsed = base::ParseFirstJSON(res.body);
  if (!parsed) return base::Fail("update manifest: " + parsed.error().text);
  json::value v = std::move(*parsed);
  UpdateInfo info;
  std::string address;
  if (v.is_object()) {
    base::ObjectReader in(v.get_object(), "update manifest");
    in.Str("version", info.version);
    if (const json::value* files = in.Get("files")) {
      if (!files->is_object()) {
        in.TypeError("files", "an object");
      } else {
        for (const auto& f : files->get_object()) {
          if (f.value().is_null()) continue;
          if (!f.value().is_string()) {
            in.TypeError("files", "an object of strings");
            break;
          }
          if (f.key() == platform) address = f.value().get_string();
        }
      }
    }
    BASE_TRY(in.Done());
  } else if (!v.is_null()) {
    return base::Fail("update manifest: not a JSON object");
  }
  if (info.version.empty() || address.empty()) return std::unexpected(kBadRequest);
  info.url = AbsoluteDownload(manifestURL, address);
  return info;
}

std::optional<std::array<std::int64_t, 3>> VersionParts(std::string_view v) {
  if (v.starts_with('v')) v.remove_prefix(1);
  std::array<std::int64_t, 3> parts{};
  for (size_t i = 0; i < parts.size(); ++i) {
    size_t dot = v.find('.');
    if ((i < 2) != (dot != std::string_view::npos)) return std::nullopt;  // exactly three pieces
    std::string_view piece = v.substr(0, dot);
    v = dot == std::string_view::npos ? std::string_view() : v.substr(dot + 1);
    if (piece.starts_with('+')) piece.remove_prefix(1);
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), parts[i]);
    if (piece.empty() || ec != std::errc{} || end != piece.data() + piece.size() || parts[i] < 0) return std::nullopt;
  }
  return parts;
}

bool NewerVersion(std::string_view candidate, std::string_view running) {
  auto c = VersionParts(candidate), r = VersionParts(running);
  return c && r && *c > *r;
}

void UpdateTask::Run(std::stop_token stop, std::string manifestURL, std::string platform) {
  const http::Client client{std::chrono::milliseconds(kUpdateTimeout)};
  auto wait = pause ? pause : pauseFor;
  for (;;) {
    if (auto info = FetchUpdate(stop, client, manifestURL, platform)) {
      std::shared_ptr<const UpdateInfo> latest;
      if (NewerVersion(info->version, version_)) latest = std::make_shared<const UpdateInfo>(std::move(*info));
      latest_.Set(std::move(latest));
    }
    if (wait(stop, kUpdatePeriod)) return;
  }
}

}  // namespace server
