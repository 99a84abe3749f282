#include "config/data.h"

#include <fmt/format.h>

#include "base/json.h"

namespace config {

namespace json = base::json;
using base::ObjectReader;

namespace {

constexpr const char* kZeroTime = "0001-01-01T00:00:00Z";

void putOmitEmpty(json::object& o, const char* key, const std::string& v) {
  if (!v.empty()) o[key] = v;
}

json::value rootJSON(const Root& r) {
  json::object o;
  o["id"] = r.ID;
  o["name"] = r.Name;
  o["path"] = r.Path;
  putOmitEmpty(o, "linkId", r.LinkID);
  return o;
}

json::value linkJSON(const Link& l) {
  json::object o;
  o["id"] = l.ID;
  o["ownerId"] = l.OwnerID;
  putOmitEmpty(o, "workspace", l.Workspace);
  putOmitEmpty(o, "accountName", l.AccountName);
  putOmitEmpty(o, "email", l.Email);
  putOmitEmpty(o, "workspaceName", l.WorkspaceName);
  putOmitEmpty(o, "secret", l.Secret);
  o["linkedAt"] = l.LinkedAt ? base::FormatRFC3339(*l.LinkedAt) : kZeroTime;
  return o;
}

json::value noticeJSON(const Notice& n) {
  json::object o;
  o["kind"] = n.Kind;
  o["linkId"] = n.LinkID;
  o["secret"] = n.Secret;
  putOmitEmpty(o, "rootId", n.RootID);
  return o;
}

template <typename T, typename F>
json::value listJSON(const List<T>& list, F each) {
  if (list.Null()) return nullptr;
  json::array a;
  for (const auto& item : list) a.push_back(each(item));
  return a;
}

// Reads a list of objects with `one`; a missing key or null leaves the list null.
template <typename T, typename F>
base::Status readList(ObjectReader& r, const char* key, List<T>& out, F one) {
  const json::value* v = r.Get(key);
  if (!v) return {};
  if (!v->is_array()) return base::Fail(fmt::format("json: \"{}\" must be a list", key));
  out.clear();
  out.present = true;
  for (const auto& item : v->get_array()) {
    if (item.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!item.is_object()) return base::Fail(fmt::format("json: items of \"{}\" must be objects", key));
    auto parsed = one(item.get_object());
    BASE_TRY(parsed);
    out.push_back(*parsed);
  }
  return {};
}

base::Result<Root> readRoot(const json::object& o) {
  Root r;
  ObjectReader rd(o, "a shared folder");
  rd.Str("id", r.ID).Str("name", r.Name).Str("path", r.Path).Str("linkId", r.LinkID);
  BASE_TRY(rd.Done());
  return r;
}

base::Result<Link> readLink(const json::object& o) {
  Link l;
  std::string linkedAt;
  ObjectReader rd(o, "a link");
  rd.Str("id", l.ID).Str("ownerId", l.OwnerID).Str("workspace", l.Workspace).Str("accountName", l.AccountName);
  rd.Str("email", l.Email).Str("workspaceName", l.WorkspaceName).Str("secret", l.Secret).Str("linkedAt", linkedAt);
  BASE_TRY(rd.Done());
  if (!linkedAt.empty() && linkedAt != kZeroTime) {
    // A hand-edited year beyond what the time type holds must not keep the helper from starting.
    auto t = base::ParseRFC3339Held(linkedAt);
    BASE_TRY(t);
    l.LinkedAt = *t;
  }
  return l;
}

base::Result<Notice> readNotice(const json::object& o) {
  Notice n;
  ObjectReader rd(o, "a notice");
  rd.Str("kind", n.Kind).Str("linkId", n.LinkID).Str("secret", n.Secret).Str("rootId", n.RootID);
  BASE_TRY(rd.Done());
  return n;
}

}  // namespace

std::string EncodeData(const Data& d) {
  json::object o;
  o["helperId"] = d.HelperID;
  o["port"] = d.Port;
  o["apiBase"] = d.APIBase;
  o["allowedOrigins"] = listJSON(d.AllowedOrigins, [](const std::string& s) { return json::value(s); });
  o["publicKeys"] = listJSON(d.PublicKeys, [](const std::string& s) { return json::value(s); });
  o["roots"] = listJSON(d.Roots, rootJSON);
  o["links"] = listJSON(d.Links, linkJSON);
  if (!d.Pending.empty()) {
    json::array a;
    for (const auto& n : d.Pending) a.push_back(noticeJSON(n));
    o["pending"] = std::move(a);
  }
  o["adminSecret"] = d.AdminSecret;
  putOmitEmpty(o, "lang", d.Lang);
  return base::EncodeJSONIndent(o);
}

base::Result<Data> DecodeData(std::string_view text) {
  auto parsed = base::ParseJSON(text);
  BASE_TRY(parsed);
  if (!parsed->is_object()) return base::Fail("json: the settings must be one JSON object");
  const json::object& o = parsed->get_object();
  Data d;
  ObjectReader r(o, "the settings");
  r.Str("helperId", d.HelperID).Int("port", d.Port).Str("apiBase", d.APIBase);
  r.Str("adminSecret", d.AdminSecret).Str("lang", d.Lang);
  for (auto [key, list] : {std::pair{"allowedOrigins", &d.AllowedOrigins}, std::pair{"publicKeys", &d.PublicKeys}}) {
    if (const json::value* v = r.Get(key)) {
      r.StrList(key, *list);
      if (v->is_array()) list->present = true;
    }
  }
  BASE_TRY(r.Done());
  BASE_TRY(readList(r, "roots", d.Roots, readRoot));
  BASE_TRY(readList(r, "links", d.Links, readLink));
  List<Notice> pending;
  BASE_TRY(readList(r, "pending", pending, readNotice));
  d.Pending.assign(pending.begin(), pending.end());
  if (const json::value* v = r.Get("link")) {
    if (!v->is_object()) return base::Fail("json: \"link\" must be an object");
    auto l = readLink(v->get_object());
    BASE_TRY(l);
    d.OldLink = *l;
  }
  return d;
}

}  // namespace config
