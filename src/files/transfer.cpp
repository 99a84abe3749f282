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

namespace files {

base::Result<std::vector<Entry>> Writes::MoveOrCopy(const Caller& caller, const Transfer& t, bool moving) const {
  if (t.items.empty()) return std::unexpected(badRequest(kMsgChooseItems));
  BASE_ASSIGN_OR_RETURN(const Resolved dest, resolve(caller, t.toRoot.empty() ? t.root : t.toRoot, t.toPath));
  BASE_ASSIGN_OR_RETURN(const paths::Dir destDir, existingFolder(dest.open, dest.rel));
  writingInto(destDir);
  const Conflict mode = t.mode;
  std::string newName;
  if (std::string_view trimmed = base::TrimSpace(t.name); !trimmed.empty()) {
    if (t.items.size() > 1) return std::unexpected(badRequest(kMsgOneName));
    BASE_ASSIGN_OR_RETURN(newName, validName(trimmed));
  }

  std::vector<Entry> out;
  for (const auto& item : t.items) {
    BASE_ASSIGN_OR_RETURN(const std::string rel, itemRel(item, kMsgSharedFolder));
    BASE_ASSIGN_OR_RETURN(const Resolved src, resolve(caller, t.root, rel));
    BASE_ASSIGN_OR_RETURN(const paths::Info info, paths::Stat(src.open, src.rel));
    if (info.IsFolder() && paths::Within(src.Joined(), dest.Joined()))
      return std::unexpected(badRequest(kMsgInsideItself));
    const std::string wanted = newName.empty() ? std::string(baseName(src.rel)) : newName;
    if (keptName(dest.rel, wanted) || keptName("", src.rel)) return std::unexpected(badRequest(kMsgKeptName));
    BASE_ASSIGN_OR_RETURN(const std::string chosen, target(destDir, wanted, mode));
    if (moving && base::EqualFold(paths::Join(dest.Joined(), chosen), src.Joined())) continue;  // already there
    BASE_ASSIGN_OR_RETURN(const auto from, paths::OpenParent(src.open, src.rel));

    // Judged on the folders as opened, so a link that leads back into the item counts too.
    const std::string itemReal = paths::Join(from.dir.Real(), from.name);
    if (info.IsFolder() && paths::Within(itemReal, destDir.Real()))
      return std::unexpected(badRequest(kMsgInsideItself));
    if (mode == Conflict::Replace) {
      if (auto there = destDir.Lstat(chosen); there) {
        // What is replaced is never the item itself, nor a folder holding it. A second name of
        // the same file (a hard link) is an item of its own and is replaced like any other.
        const std::string targetReal = paths::Join(destDir.Real(), chosen);
        auto self = from.dir.Lstat(from.name);
        if (targetReal == itemReal || (self && self->SameItem(*there) && base::EqualFold(targetReal, itemReal)))
          continue;  // nothing to do
        if (paths::Within(targetReal, itemReal)) return std::unexpected(base::Error::Sys(EEXIST, "replace " + chosen));
      }
    }

    BASE_ASSIGN_OR_RETURN(const std::string placed,
                          moving ? moveItem(from.dir, from.name, destDir, chosen, wanted, mode, stopToken())
                                 : copyItem(from.dir, from.name, destDir, chosen, wanted, mode, stopToken()));
    BASE_ASSIGN_OR_RETURN(const paths::Info now, destDir.Stat(placed));
    out.push_back(entryFor(mime_, childID(dest.rel, placed), placed, now));
  }
  return out;
}

}  // namespace files

void WritingArea::move(http::Request& r, http::Response& w) { transfer(r, w, true); }
void WritingArea::copy(http::Request& r, http::Response& w) { transfer(r, w, false); }

void WritingArea::transfer(http::Request& r, http::Response& w, bool moving) {
  auto req = readItem(r);
  if (!req) return failErr(w, badRequest(kMsgSendTransfer));
  files::Transfer t{.root = std::move(req->Root),
                    .items = std::move(req->Paths),
                    .toRoot = std::move(req->ToRoot),
                    .toPath = std::move(req->ToPath),
                    .name = std::move(req->Name),
                    .mode = conflictMode(req->Conflict)};
  if (t.items.empty() && !req->Path.empty()) t.items.push_back(req->Path);
  auto placed = writes_.MoveOrCopy(CallerOf(r), t, moving);
  if (!placed) return failErr(w, placed.error());
  base::json::array out;
  out.reserve(placed->size());
  for (const auto& e : *placed) out.push_back(ToJSON(e));
  base::json::object reply;
  reply["items"] = std::move(out);
  writeJSON(w, 200, reply);
}

}  // namespace server
