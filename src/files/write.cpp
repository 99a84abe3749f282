// The first writing operations of the file service: uploads, new folders and renames. Every
// step acts through a folder held open and confirmed inside the shared folder (paths/pinned.h),
// so a link swapped while a request runs can never make it write outside.
//
// An upload never shows a half-written file under its name: the body streams in fixed pieces
// into a temporary file beside the destination, which is flushed to disk, renamed into place in
// one step and the folder flushed after, so a crash leaves the old file or the whole new one.
#include "files/write.h"

#include "core/reply.h"
#include "files/entry.h"
#include "files/item.h"
#include "files/place.h"
#include "files/upload.h"
#include "paths/paths.h"

namespace server {

namespace {

constexpr std::string_view kMsgSendName = "Send root, path and name";
constexpr std::string_view kMsgChooseItem = "Choose a file or folder";

// Receives the body as the file chosen in dir (wanted is the name asked for, for the next
// numbered variant under keep_both): a temporary file, streamed, flushed, closed, put in
// place under mode, then the folder flushed. A body, write or close failure answers BadRequest
// kMsgUploadUnfinished; on any failure before the file is in place the temporary file is gone
// and the destination untouched.
base::Result<Stored> storeUpload(const paths::Dir& dir, http::BodyReader& body, std::string_view chosen,
                                 std::string_view wanted, Conflict mode) {
  auto temp = dir.CreateTemp(paths::kUploadPrefix, kUploadMode);
  if (!temp) return std::unexpected(temp.error());
  auto written = receiveBody(body, temp->fd.Get());
  if (auto closed = temp->fd.Close(); written && !closed) written = closed;
  if (!written) {
    (void)dir.Remove(temp->name);
    return std::unexpected(badRequest(kMsgUploadUnfinished));
  }
  auto stored = placeUpload(dir, temp->name, chosen, wanted, mode);
  if (!stored) (void)dir.Remove(temp->name);
  return stored;
}

}  // namespace

void WritingArea::Register(Routes& routes) {
  routes.Add("PUT", "/v1/file", Check::Token, [this](auto& r, auto& w) { writeFile(r, w); });
  routes.Add("POST", "/v1/folder", Check::Token, [this](auto& r, auto& w) { createFolder(r, w); });
  routes.Add("POST", "/v1/rename", Check::Token, [this](auto& r, auto& w) { rename(r, w); });
  routes.Add("POST", "/v1/move", Check::Token, [this](auto& r, auto& w) { move(r, w); });
  routes.Add("POST", "/v1/copy", Check::Token, [this](auto& r, auto& w) { copy(r, w); });
}

void WritingArea::writeFile(http::Request& r, http::Response& w) {
  // Every refusal comes before the body is read, so a client that waits for "100 Continue"
  // gets its answer at once and never sends the body in vain.
  auto rel = paths::cleanRel(r.Query("path"));
  if (!rel) return failErr(w, rel.error());
  auto name = validName(r.Query("name"));
  if (!name) return failErr(w, name.error());
  auto at = resolve(CallerOf(r), r.Query("root"), *rel);
  if (!at) return failErr(w, at.error());
  auto dir = existingFolder(at->open, at->rel);
  if (!dir) return failErr(w, dir.error());
  writingInto(*dir);
  const Conflict mode = conflictMode(r.Query("conflict"));
  auto chosen = target(*dir, *name, mode);
  if (!chosen) return failErr(w, chosen.error());

  auto stored = storeUpload(*dir, *r.body, *chosen, *name, mode);
  if (!stored) return failErr(w, stored.error());
  writeJSON(w, 201, ToJSON(entryFor(mime_, childID(at->rel, stored->name), stored->name, stored->info)));
}

void WritingArea::createFolder(http::Request& r, http::Response& w) {
  auto req = readItem(r);
  if (!req) return failErr(w, badRequest(kMsgSendName));
  auto name = validName(req->Name);
  if (!name) return failErr(w, name.error());
  auto at = resolve(CallerOf(r), req->Root, req->Path);
  if (!at) return failErr(w, at.error());
  auto dir = existingFolder(at->open, at->rel);
  if (!dir) return failErr(w, dir.error());
  writingInto(*dir);
  const Conflict mode = conflictMode(req->Conflict);
  auto chosen = target(*dir, *name, mode);
  if (!chosen) return failErr(w, chosen.error());
  auto made = makeFolder(*dir, *chosen, *name, mode);
  if (!made) return failErr(w, made.error());
  auto info = dir->Stat(*made);
  if (!info) return failErr(w, info.error());
  writeJSON(w, 201, ToJSON(entryFor(mime_, childID(at->rel, *made), *made, *info)));
}

void WritingArea::rename(http::Request& r, http::Response& w) {
  auto req = readItem(r);
  if (!req) return failErr(w, badRequest(kMsgSendName));
  auto rel = itemRel(req->Path, kMsgChooseItem);
  if (!rel) return failErr(w, rel.error());
  auto name = validName(req->Name);
  if (!name) return failErr(w, name.error());
  if (keptName("", *rel)) return failErr(w, badRequest(kMsgKeptName));
  auto at = resolve(CallerOf(r), req->Root, *rel);
  if (!at) return failErr(w, at.error());
  auto item = paths::OpenParent(at->open, at->rel);
  if (!item) return failErr(w, item.error());
  writingInto(item->dir);
  // Every check comes before the item moves: a link that leads outside the shared folder, or
  // nowhere, is refused here rather than renamed and then reported as a failure.
  auto info = item->dir.Stat(item->name);
  if (!info) return failErr(w, info.error());
  // Never over an item of another name, also one that appears meanwhile; the item itself
  // under other letter case (a volume that ignores case) is renamed, and a different item
  // that differs only in case (a volume that tells case apart) answers Exists.
  if (auto renamed = paths::Rename(item->dir, item->name, item->dir, *name, paths::RenameMode::NoReplace); !renamed) {
    return failErr(w, renamed.error());
  }
  // The item is renamed: what it was examined as stands (its name is no part of it).
  const std::string_view parent = std::string_view(at->rel).substr(0, at->rel.size() - item->name.size());
  writeJSON(w, 200, ToJSON(entryFor(mime_, std::string(parent) + *name, *name, *info)));
}

}  // namespace server
