// GET /v1/archive: a folder, the shared folder itself, or several items of one folder as one
// ZIP or tar, written as the walk reads it.
#include <algorithm>
#include <utility>
#include <vector>

#include "archive/archive.h"
#include "base/log.h"
#include "core/reply.h"
#include "files/files.h"
#include "http/content.h"
#include "paths/paths.h"

namespace server {

namespace {

// The name an item has at the top of the archive: its own, or for the shared folder itself its
// display name (a name, never a path).
std::string topName(const config::Root& root, std::string_view rel) {
  if (!rel.empty()) return std::string(rel.substr(rel.rfind('/') + 1));
  std::string name = root.Name;
  std::replace(name.begin(), name.end(), '/', '_');
  std::replace(name.begin(), name.end(), '\\', '_');
  if (name.empty() || name == "." || name == "..") {
    const std::string path = paths::Join(root.Path, "");
    name = path.substr(path.rfind('/') + 1);
  }
  return name.empty() ? "archive" : name;
}

std::string_view parentOf(std::string_view rel) {
  const auto slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
}

// The bin at the top of a shared folder, or a place in it.
bool inBin(std::string_view rel) { return rel.substr(0, rel.find('/')) == paths::kRecycleDir; }

}  // namespace

void FilesArea::archive(http::Request& r, http::Response& w) {
  const std::string form = r.Query("format");
  ::archive::Format format = ::archive::Format::Zip;
  if (form == "tar") format = ::archive::Format::Tar;
  else if (!form.empty() && form != "zip") return fail(w, 400, "Choose zip or tar");

  std::vector<std::string> rels;
  std::vector<std::string> asked = r.QueryAll("path");
  if (asked.empty()) asked.emplace_back();  // a missing path names the shared folder itself
  for (const std::string& p : asked) {
    auto rel = paths::cleanRel(p);
    if (!rel) return failErr(w, rel.error());
    if (std::find(rels.begin(), rels.end(), *rel) == rels.end()) rels.push_back(std::move(*rel));
  }
  if (rels.size() > 1) {
    const std::string_view folder = parentOf(rels[0]);
    for (const std::string& rel : rels) {
      if (rel.empty() || parentOf(rel) != folder) return fail(w, 400, "Choose items of one folder");
    }
  }
  auto at = resolve(CallerOf(r), r.Query("root"), rels[0]);
  if (!at) return failErr(w, at.error());

  // Each item is judged as a download is: found, following a link only inside the shared
  // folder, and never one of the helper's own folders or its bin.
  std::vector<::archive::Item> items;
  for (const std::string& rel : rels) {
    if (inBin(rel)) return failErr(w, base::Error::Make("the bin is not archived", base::ErrKind::NotFound));
    auto info = paths::Stat(at->open, rel);
    if (!info) return failErr(w, info.error());
    items.push_back({rel, topName(at->root, rel)});
  }
  const std::string name = (items.size() == 1 ? items[0].name : topName(at->root, parentOf(rels[0]))) +
                           (format == ::archive::Format::Zip ? ".zip" : ".tar");

  w.Header().Set("Content-Type", format == ::archive::Format::Zip ? "application/zip" : "application/x-tar");
  w.Header().Set("Content-Disposition", http::AttachmentDisposition(name));
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(200);
  if (w.HeadOnly()) return;

  // The producer reads only as each piece is asked for; leaving this loop (the caller gone)
  // ends its walk and closes what it holds.
  ::archive::Producer producer(std::move(at->open), std::move(items), format);
  for (;;) {
    ::archive::Piece piece = producer.Next();
    switch (piece.kind) {
      case ::archive::Piece::Kind::Bytes:
        if (!w.Write(piece.bytes)) return;
        break;
      case ::archive::Piece::Kind::File:
        if (!w.SendFile(piece.fd, static_cast<off_t>(piece.offset), static_cast<std::uint64_t>(piece.length))) return;
        break;
      case ::archive::Piece::Kind::End: return;
      case ::archive::Piece::Kind::Failed:
        base::Logf("archive {} cut short: {}", name, piece.error.text);
        w.Cut();
        return;
    }
  }
}

}  // namespace server
