// Move and copy: items of a shared folder into a folder of the same or another shared folder
// of the caller, under a conflict mode. Every check that can refuse the request runs before
// anything is touched; then the items are handled one after the other, and an error ends the
// request with what was done before it staying done.
//
// A new item never appears half made under its name, nor over an item that someone else put
// there meanwhile: a copy is made under a hidden temporary name in the destination folder and
// renamed into place in one step, as is a move that has to copy across volumes.
#include "base/unicode.h"
#include "core/reply.h"
#include "files/entry.h"
#include "files/item.h"
#include "files/place.h"
#include "files/write.h"
#include "paths/paths.h"
#include "paths/tree.h"

namespace server {

namespace {

constexpr std::string_view kMsgSendTransfer = "Send root, paths and toPath";
constexpr std::string_view kMsgChooseItems = "Choose what to move or copy";
constexpr std::string_view kMsgOneName = "A new name goes with one item only";
constexpr std::string_view kMsgSharedFolder = "A shared folder itself cannot be moved or copied";
constexpr std::string_view kMsgInsideItself = "A folder cannot go inside itself";

// The last component of a canonical relative path.
std::string_view baseName(std::string_view rel) { return rel.substr(rel.rfind('/') + 1); }

}  // namespace

void WritingArea::move(http::Request& r, http::Response& w) { transfer(r, w, true); }
void WritingArea::copy(http::Request& r, http::Response& w) { transfer(r, w, false); }

void WritingArea::transfer(http::Request& r, http::Response& w, bool moving) {
  auto req = readItem(r);
  if (!req) return failErr(w, badRequest(kMsgSendTransfer));
  std::vector<std::string> items = std::move(req->Paths);
  if (items.empty() && !req->Path.empty()) items.push_back(req->Path);
  if (items.empty()) return failErr(w, badRequest(kMsgChooseItems));
  auto dest = resolve(CallerOf(r), req->ToRoot.empty() ? req->Root : req->ToRoot, req->ToPath);
  if (!dest) return failErr(w, dest.error());
  auto destDir = existingFolder(dest->open, dest->rel);
  if (!destDir) return failErr(w, destDir.error());
  writingInto(*destDir);
  const Conflict mode = conflictMode(req->Conflict);
  std::string newName;
  if (std::string_view trimmed = base::TrimSpace(req->Name); !trimmed.empty()) {
    if (items.size() > 1) return failErr(w, badRequest(kMsgOneName));
    auto valid = validName(trimmed);
    if (!valid) return failErr(w, valid.error());
    newName = std::move(*valid);
  }

  base::json::array out;
  for (const auto& item : items) {
    auto rel = itemRel(item, kMsgSharedFolder);
    if (!rel) return failErr(w, rel.error());
    auto src = resolve(CallerOf(r), req->Root, *rel);
    if (!src) return failErr(w, src.error());
    auto info = paths::Stat(src->open, src->rel);
    if (!info) return failErr(w, info.error());
    if (info->IsFolder() && paths::Within(src->Joined(), dest->Joined()))
      return failErr(w, badRequest(kMsgInsideItself));
    const std::string wanted = newName.empty() ? std::string(baseName(src->rel)) : newName;
    if (keptName(dest->rel, wanted) || keptName("", src->rel)) return failErr(w, badRequest(kMsgKeptName));
    auto chosen = target(*destDir, wanted, mode);
    if (!chosen) return failErr(w, chosen.error());
    if (moving && base::EqualFold(paths::Join(dest->Joined(), *chosen), src->Joined())) continue;  // already there
    auto from = paths::OpenParent(src->open, src->rel);
    if (!from) return failErr(w, from.error());

    // Judged on the folders as opened, so a link that leads back into the item counts too.
    const std::string itemReal = paths::Join(from->dir.Real(), from->name);
    if (info->IsFolder() && paths::Within(itemReal, destDir->Real())) return failErr(w, badRequest(kMsgInsideItself));
    if (mode == Conflict::Replace) {
      if (auto there = destDir->Lstat(*chosen); there) {
        // What is replaced is never the item itself, nor a folder holding it. A second name of
        // the same file (a hard link) is an item of its own and is replaced like any other.
        const std::string targetReal = paths::Join(destDir->Real(), *chosen);
        auto self = from->dir.Lstat(from->name);
        if (targetReal == itemReal || (self && self->SameItem(*there) && base::EqualFold(targetReal, itemReal)))
          continue;  // nothing to do
        if (paths::Within(targetReal, itemReal)) return failErr(w, base::Error::Sys(EEXIST, "replace " + *chosen));
      }
    }

    auto placed = moving ? moveItem(from->dir, from->name, *destDir, *chosen, wanted, mode, stopToken())
                         : copyItem(from->dir, from->name, *destDir, *chosen, wanted, mode, stopToken());
    if (!placed) return failErr(w, placed.error());
    auto now = destDir->Stat(*placed);
    if (!now) return failErr(w, now.error());
    out.push_back(ToJSON(entryFor(mime_, childID(dest->rel, *placed), *placed, *now)));
  }
  base::json::object reply;
  reply["items"] = std::move(out);
  writeJSON(w, 200, reply);
}

}  // namespace server
