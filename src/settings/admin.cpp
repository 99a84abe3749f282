// The settings page's state and actions under /admin/: one read of everything the page shows,
// the size of one share, and the changes it can make. Each runs behind adminOnly, changes the
// settings only through the store's own operations, and answers with the fixed sentences the
// page translates. Show and quit answer another start of the program on this computer.
#include <chrono>
#include <thread>

#include "backend/notices.h"
#include "base/unicode.h"
#include "config/samefolder.h"
#include "core/reply.h"
#include "core/trustedkeys.h"
#include "i18n/i18n.h"
#include "settings/admin.h"
#include "settings/page.h"

namespace server {

namespace json = base::json;

namespace {

// How config writes a link without a time.
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

// The body as a JSON object; a body that is not one cannot be read.
base::Result<json::object> readObject(http::Request& r) {
  BASE_ASSIGN_OR_RETURN(auto v, readJSON(r));
  if (!v.is_object()) return base::Fail("not an object", base::ErrKind::BadRequest);
  return std::move(v.as_object());
}

// The text members keys of body, in their order ("" for one that is absent or null); none when
// the body cannot be read: not an object, or any of those members not text.
std::optional<std::vector<std::string>> textMembers(const base::Result<json::object>& body,
                                                    std::initializer_list<std::string_view> keys) {
  if (!body) return std::nullopt;
  std::vector<std::string> out(keys.size());
  base::ObjectReader rd(*body, "body");
  std::size_t i = 0;
  for (std::string_view key : keys) rd.Str(key, out[i++]);
  if (!rd.Done()) return std::nullopt;
  return out;
}

// The one text member key of body, as textMembers.
std::optional<std::string> textMember(const base::Result<json::object>& body, std::string_view key) {
  auto one = textMembers(body, {key});
  if (!one) return std::nullopt;
  return std::move(one->front());
}

}  // namespace

void AdminArea::Register(Routes& routes) {
  (void)PageTemplate();  // a page that does not parse stops the program here, at start
  routes.Add("GET", "/", Check::None, [this](auto& r, auto& w) { page(r, w); });
  routes.Add("GET", "/admin/enter", Check::None, [this](auto& r, auto& w) {
    if (!access_.enter(r, w)) entryRefused(w);
  });
  routes.Add("POST", "/admin/entry", Check::None, [this](auto& r, auto& w) { access_.addEntryKey(r, w); });
  routes.Add("POST", "/admin/show", Check::None, [this](auto& r, auto& w) { adminShow(r, w); });
  routes.Add("POST", "/admin/quit", Check::None, [this](auto& r, auto& w) { adminQuit(r, w); });
  routes.Add("GET", "/admin/state", Check::Settings, [this](auto& r, auto& w) { adminState(r, w); });
  routes.Add("GET", "/admin/size", Check::Settings, [this](auto& r, auto& w) { adminSize(r, w); });
  routes.Add("GET", "/admin/browse", Check::Settings, [this](auto& r, auto& w) { browse(r, w); });
  routes.Add("POST", "/admin/roots", Check::Settings, [this](auto& r, auto& w) { adminAddRoot(r, w); });
  routes.Add("POST", "/admin/roots/remove", Check::Settings, [this](auto& r, auto& w) { adminRemoveRoot(r, w); });
  routes.Add("POST", "/admin/unlink", Check::Settings, [this](auto& r, auto& w) { adminUnlink(r, w); });
  routes.Add("POST", "/admin/code", Check::Settings, [this](auto& r, auto& w) { adminNewCode(r, w); });
  routes.Add("POST", "/admin/lang", Check::Settings, [this](auto& r, auto& w) { adminLang(r, w); });
  routes.Add("POST", "/admin/autostart", Check::Settings, [this](auto& r, auto& w) { adminAutostart(r, w); });
}

void AdminArea::adminShow(http::Request& r, http::Response& w) {
  if (!access_.fromThisPC(w, r)) return;
  if (!show_) return fail(w, 501, "No settings window here");
  // Starting a browser returns as soon as it runs, so the asking start learns whether a window
  // came up and, when none did, can tell the person how to get in.
  if (!show_()) return fail(w, 503, "No browser could be started here");
  w.WriteHeader(204);
}

void AdminArea::adminQuit(http::Request& r, http::Response& w) {
  if (!access_.fromThisPC(w, r)) return;
  if (!quit_) return fail(w, 501, "The helper could not do that");
  w.WriteHeader(204);
  std::thread(quit_).detach();
}

void AdminArea::adminState(http::Request&, http::Response& w) {
  const config::Data d = cfg.Get();
  json::array links;
  for (const auto& l : d.Links) {
    json::object o;
    o["accountName"] = l.AccountName;
    o["email"] = l.Email;
    o["id"] = l.ID;
    o["linkedAt"] = l.LinkedAt ? base::FormatRFC3339(*l.LinkedAt) : std::string(kZeroTime);
    o["workspaceName"] = l.WorkspaceName;
    links.push_back(std::move(o));
  }
  json::array roots;
  for (const auto& root : d.Roots) {
    json::object o;
    o["id"] = root.ID;
    // What the folder browser's "key" is compared with: the helper's own rule of one folder.
    o["key"] = config::FolderKey(root.Path);
    if (!root.LinkID.empty()) o["linkId"] = root.LinkID;
    o["name"] = root.Name;
    o["path"] = root.Path;
    roots.push_back(std::move(o));
  }
  auto [code, expires] = cfg.LinkCode(now());
  json::array placeList;
  for (const auto& p : places_) placeList.push_back(json::value(p.path));
  json::value upd = nullptr;
  if (auto u = updates_.Get()) upd = json::object{{"url", u->url}, {"version", u->version}};
  json::value autostartOn = nullptr;
  if (autostart_)
    if (auto on = autostart_->Enabled()) autostartOn = *on;
  json::value onlineV = nullptr;
  std::string connection;
  switch (online.load()) {
    case kStateOffline:
      onlineV = false;
      connection = "offline";
      break;
    case kStateOnline:
      onlineV = true;
      connection = "online";
      break;
    case kStateServerDown:
      onlineV = false;
      connection = "server-down";
      break;
    default: break;
  }

  json::object o;
  o["apiBase"] = d.APIBase;
  o["autostart"] = autostartOn;
  o["code"] = code;
  o["codeExpires"] = base::FormatRFC3339(expires);
  o["connection"] = connection;
  o["helperId"] = d.HelperID;
  o["keys"] = !publicKeys(cfg).empty();
  // The page's language as a page rendered now would have it: an open page that shows another
  // one reloads itself, so a language chosen in another window reaches every window.
  o["lang"] = i18n::Choose(d.Lang);
  o["linked"] = !d.Links.empty();
  o["links"] = std::move(links);
  o["online"] = onlineV;
  o["places"] = std::move(placeList);
  o["roots"] = std::move(roots);
  o["update"] = std::move(upd);
  o["version"] = version;
  writeJSON(w, 200, o);
}

void AdminArea::adminSize(http::Request& r, http::Response& w) {
  auto root = cfg.Root(r.Query("id"));
  if (!root) return failErr(w, errNoRoot);
  json::object o;
  if (isDriveRoot(root->Path)) {
    Space s = driveSpace(root->Path);
    o["bytes"] = s.total - s.free;
    o["complete"] = s.total > 0;
    o["drive"] = true;
  } else {
    Counted c = usage_.count(root->Path, kSizeCountBudget);
    o["bytes"] = c.bytes;
    o["complete"] = c.complete;
    o["drive"] = false;
  }
  writeJSON(w, 200, o);
}

void AdminArea::adminAddRoot(http::Request& r, http::Response& w) {
  // A member of the wrong type, the optional name's too, makes a body that cannot be read.
  auto members = textMembers(readObject(r), {"path", "name", "linkId"});
  if (!members || base::TrimSpace((*members)[0]).empty()) return failErr(w, badRequest("Choose a folder"));
  const std::string& path = (*members)[0];
  // A NUL byte would make the folder examined differ from the one stored.
  if (path.find('\0') != std::string::npos) return fail(w, 400, "choose a folder or a drive");
  auto added = cfg.AddRoot(path, (*members)[1], (*members)[2]);
  if (!added) {
    const base::Error& e = added.error();
    if (e.Is(base::ErrKind::NotFound)) return failErr(w, e);
    // The store's refusals and the file system's word on the chosen path are shown as they
    // are; a settings file that could not be saved is mapped like any other failure.
    bool aboutPath =
        e.text == "choose a folder or a drive" || e.text == "choose a linked account" || e.text.starts_with("stat ");
    if (aboutPath) return fail(w, 400, e.text);
    return failErr(w, e);
  }
  json::object o;
  o["id"] = added->ID;
  if (!added->LinkID.empty()) o["linkId"] = added->LinkID;
  o["name"] = added->Name;
  o["path"] = added->Path;
  writeJSON(w, 200, o);
}

void AdminArea::adminRemoveRoot(http::Request& r, http::Response& w) {
  auto id = textMember(readObject(r), "id");
  if (!id || id->empty()) return failErr(w, badRequest("Choose a shared folder"));
  if (auto s = cfg.RemoveRoot(*id); !s) return failErr(w, s.error());
  notify.Send();
  writeJSON(w, 200, json::object{{"removed", *id}});
}

void AdminArea::adminUnlink(http::Request& r, http::Response& w) {
  auto id = textMember(readObject(r), "id");
  if (!id || id->empty()) return failErr(w, badRequest("Choose a linked account"));
  if (!cfg.Link(*id)) return fail(w, 404, "That account is not linked to this device");
  if (auto s = cfg.RemoveLink(*id); !s) return failErr(w, s.error());
  notify.Send();
  writeJSON(w, 200, json::object{{"unlinked", *id}});
}

void AdminArea::adminNewCode(http::Request&, http::Response& w) {
  auto [code, expires] = cfg.NewLinkCode(now());
  json::object o;
  o["code"] = code;
  o["codeExpires"] = base::FormatRFC3339(expires);
  writeJSON(w, 200, o);
}

void AdminArea::adminLang(http::Request& r, http::Response& w) {
  auto lang = textMember(readObject(r), "lang");
  if (!lang || (!lang->empty() && !i18n::Known(*lang)))
    return failErr(w, badRequest("Choose a language from the list"));
  auto s = cfg.Update([&](config::Data& d) -> base::Status {
    d.Lang = *lang;
    return {};
  });
  if (!s) return failErr(w, s.error());
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(204);
}

void AdminArea::adminAutostart(http::Request& r, http::Response& w) {
  if (!autostart_) return fail(w, 501, "Starting with the computer is not available here");
  auto body = readObject(r);
  bool enabled = false;
  if (body) {
    base::ObjectReader rd(*body, "body");
    rd.Bool("enabled", enabled);
    if (!rd.Done()) body = std::unexpected(badRequest("Send enabled"));
  }
  if (!body) return failErr(w, badRequest("Send enabled"));
  auto s = enabled ? autostart_->Enable() : autostart_->Disable();
  if (!s) return fail(w, 500, "The setting could not be changed: " + s.error().text);
  writeJSON(w, 200, json::object{{"autostart", enabled}});
}

}  // namespace server
