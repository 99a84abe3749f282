// The read side of the file service: the caller's shared folders, listings, details and
// downloads. Every place is cleaned and then reached only through the pinned file access of
// paths, which judges every descriptor it opens inside the shared folder; so a link swapped
// meanwhile fails the request instead of leading it out.
#include "files/files.h"

#include <utility>
#include <vector>

#include "base/timefmt.h"
#include "core/access.h"
#include "core/reply.h"
#include "files/entry.h"
#include "http/content.h"
#include "paths/filebytes.h"
#include "paths/paths.h"
#include "paths/tree.h"

namespace server {

namespace json = base::json;

// A listing goes out in pieces of about this many bytes; kEntryReserve is room for one more entry.
constexpr std::size_t kListingPiece = 64 * 1024;
constexpr std::size_t kEntryReserve = 512;

// The one content hash GET /v1/hash gives, also its default.
constexpr std::string_view kHashAlgo = "sha256";
constexpr std::string_view kMsgHashAlgo = "The hash algorithm is not known; use sha256";

void FilesArea::Register(Routes& routes) {
  routes.Add("GET", "/v1/roots", Check::Token, [this](auto& r, auto& w) { roots(r, w); });
  routes.Add("GET", "/v1/list", Check::Token, [this](auto& r, auto& w) { list(r, w); });
  routes.Add("GET", "/v1/stat", Check::Token, [this](auto& r, auto& w) { stat(r, w); });
  routes.Add("GET", "/v1/file", Check::Token, [this](auto& r, auto& w) { readFile(r, w); });
  routes.Add("GET", "/v1/archive", Check::Token, [this](auto& r, auto& w) { archive(r, w); });
  routes.Add("GET", "/v1/hash", Check::Token, [this](auto& r, auto& w) { hash(r, w); });
}

void FilesArea::roots(http::Request& r, http::Response& w) {
  config::Link link = linkOf(r);
  auto d = cfg.Snapshot();
  json::array out;
  for (const auto& root : d->Roots) {
    if (link.ID.empty() || root.LinkID != link.ID) continue;
    json::object o;
    o["id"] = root.ID;
    o["name"] = root.Name;
    o["path"] = root.Path;
    o["available"] = paths::Available(root.Path);
    out.push_back(std::move(o));
  }
  json::object reply;
  reply["roots"] = std::move(out);
  writeJSON(w, 200, reply);
}

void FilesArea::list(http::Request& r, http::Response& w) {
  auto rel = paths::cleanRel(r.Query("path"));
  if (!rel) return failErr(w, rel.error());
  auto at = resolve(CallerOf(r), r.Query("root"), *rel);
  if (!at) return failErr(w, at.error());
  auto dir = paths::OpenDir(at->open, at->rel);
  if (!dir) return failErr(w, dir.error());
  // Entries that vanish before they are examined are already left out; the order is the one
  // ListingOrder gives.
  auto listed = dir->ListUnsorted(paths::WalkersPerWalk());
  if (!listed) return failErr(w, listed.error());

  const bool top = at->rel.empty();
  // What an operation under way, or one killed part-way, builds under a temporary name is never
  // shown.
  std::erase_if(*listed, [top](const paths::DirEntry& e) {
    return paths::IsTempName(e.name) || (top && paths::IsHiddenName(e.name));
  });
  const std::vector<std::uint32_t> order = ListingOrder(*listed);

  // Encoded entry by entry straight to text and sent in pieces as it grows: neither a tree of
  // JSON values nor the whole reply of a large folder is ever held.
  setJSONHeaders(w);
  w.WriteHeader(200);
  std::string piece;
  piece.reserve(kListingPiece + kEntryReserve);
  piece += "{\"path\":";
  base::AppendJSONString(piece, at->rel);
  piece += ",\"items\":[";
  EntryWriter entries(mime_);
  std::string id = at->rel + "/";
  const std::size_t idFrom = id.size();
  for (std::size_t i = 0; i < order.size(); ++i) {
    const paths::DirEntry& e = (*listed)[order[i]];
    if (i) piece += ',';
    if (top) {
      entries.Append(piece, e.name, e.name, e.info);
    } else {
      id.resize(idFrom);
      id += e.name;
      entries.Append(piece, id, e.name, e.info);
    }
    if (piece.size() >= kListingPiece) {
      if (!w.Write(piece)) return;  // the caller left
      piece.clear();
    }
  }
  piece += "]}\n";
  (void)w.Write(piece);
}

void FilesArea::stat(http::Request& r, http::Response& w) {
  auto rel = paths::cleanRel(r.Query("path"));
  if (!rel) return failErr(w, rel.error());
  auto at = resolve(CallerOf(r), r.Query("root"), *rel);
  if (!at) return failErr(w, at.error());
  auto info = paths::Stat(at->open, at->rel);
  if (!info) return failErr(w, info.error());
  std::string name;
  if (at->rel.empty()) {
    name = at->root.Name;
  } else {
    auto slash = at->rel.rfind('/');
    name = slash == std::string::npos ? at->rel : at->rel.substr(slash + 1);
  }
  writeJSON(w, 200, ToJSON(entryFor(mime_, at->rel, std::move(name), *info)));
}

void FilesArea::readFile(http::Request& r, http::Response& w) {
  // The descriptor is closed on every way out.
  auto opened = openFile(CallerOf(r), r.Query("root"), r.Query("path"));
  if (!opened) return failErr(w, opened.error());
  const Resolved* at = &opened->at;
  const paths::OpenFile* file = &opened->file;

  std::string name = at->rel.substr(at->rel.rfind('/') + 1);
  if (r.Query("download") == "1") w.Header().Set("Content-Disposition", http::AttachmentDisposition(name));
  w.Header().Set("Cache-Control", "no-store");
  // A failure here means the reply was under way (the caller left, or the file shrank): the
  // status is out, and the body simply ends.
  (void)http::ServeContent(r, w, mime_, name, file->info.modified, file->fd.Get(), file->info.size);
}

void FilesArea::hash(http::Request& r, http::Response& w) {
  // The algorithm is judged before the file is looked at, so a misspelt one never costs a read.
  const std::string algo = r.Query("algo").empty() ? std::string(kHashAlgo) : r.Query("algo");
  if (algo != kHashAlgo) return failErr(w, badRequest(kMsgHashAlgo));
  // Found, pinned and confirmed exactly as a download opens it; the hash is of what that open
  // file holds, read from the descriptor, whatever is renamed meanwhile.
  auto opened = openFile(CallerOf(r), r.Query("root"), r.Query("path"));
  if (!opened) return failErr(w, opened.error());
  const paths::OpenFile& file = opened->file;
  auto digest = paths::Sha256(file.fd.Get(), 0, file.info.size);
  if (!digest) return failErr(w, digest.error());
  json::object o;
  o["algo"] = algo;
  o["hash"] = paths::HexDigest(*digest);
  o["size"] = file.info.size;
  o["modifiedAt"] = base::FormatRFC3339(file.info.modified);
  writeJSON(w, 200, o);
}

}  // namespace server
