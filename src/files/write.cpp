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
  BASE_ASSIGN_OR_RETURN(auto temp, dir.CreateTemp(paths::kUploadPrefix, kUploadMode));
  auto written = receiveBody(body, temp.fd.Get());
  if (auto closed = temp.fd.Close(); written && !closed) written = closed;
  if (!written) {
    (void)dir.Remove(temp.name);
    return std::unexpected(badRequest(kMsgUploadUnfinished));
  }
  auto stored = placeUpload(dir, temp.name, chosen, wanted, mode);
  if (!stored) (void)dir.Remove(temp.name);
  return stored;
}

}  // namespace

namespace files {

base::Result<UploadTarget> Writes::TargetUpload(const Caller& caller, std::string_view rootID, std::string_view path,
                                                std::string_view name, Conflict mode) const {
  BASE_ASSIGN_OR_RETURN(const std::string rel, paths::cleanRel(path));
  BASE_ASSIGN_OR_RETURN(std::string valid, validName(name));
  BASE_ASSIGN_OR_RETURN(Resolved at, resolve(caller, rootID, rel));
  BASE_ASSIGN_OR_RETURN(paths::Dir dir, existingFolder(at.open, at.rel));
  writingInto(dir);
  BASE_ASSIGN_OR_RETURN(std::string chosen, target(dir, valid, mode));
  return UploadTarget{std::move(at), std::move(dir), std::move(valid), std::move(chosen), mode};
}

base::Result<Entry> Writes::Upload(const UploadTarget& to, http::BodyReader& body) const {
  BASE_ASSIGN_OR_RETURN(const Stored stored, storeUpload(to.dir, body, to.chosen, to.name, to.mode));
  return entryFor(mime_, childID(to.at.rel, stored.name), stored.name, stored.info);
}

base::Result<Entry> Writes::MakeFolder(const Caller& caller, std::string_view rootID, std::string_view path,
                                       std::string_view name, Conflict mode) const {
  BASE_ASSIGN_OR_RETURN(const std::string valid, validName(name));
  BASE_ASSIGN_OR_RETURN(const Resolved at, resolve(caller, rootID, path));
  BASE_ASSIGN_OR_RETURN(const paths::Dir dir, existingFolder(at.open, at.rel));
  writingInto(dir);
  BASE_ASSIGN_OR_RETURN(const std::string chosen, target(dir, valid, mode));
  BASE_ASSIGN_OR_RETURN(const std::string made, makeFolder(dir, chosen, valid, mode));
  BASE_ASSIGN_OR_RETURN(const paths::Info info, dir.Stat(made));
  return entryFor(mime_, childID(at.rel, made), made, info);
}

base::Result<Entry> Writes::Rename(const Caller& caller, std::string_view rootID, std::string_view path,
                                   std::string_view name) const {
  BASE_ASSIGN_OR_RETURN(const std::string rel, itemRel(path, kMsgChooseItem));
  BASE_ASSIGN_OR_RETURN(const std::string valid, validName(name));
  if (keptName("", rel)) return std::unexpected(badRequest(kMsgKeptName));
  BASE_ASSIGN_OR_RETURN(const Resolved at, resolve(caller, rootID, rel));
  BASE_ASSIGN_OR_RETURN(const auto item, paths::OpenParent(at.open, at.rel));
  writingInto(item.dir);
  // Every check comes before the item moves: a link that leads outside the shared folder, or
  // nowhere, is refused here rather than renamed and then reported as a failure.
  BASE_ASSIGN_OR_RETURN(const paths::Info info, item.dir.Stat(item.name));
  // Never over an item of another name, also one that appears meanwhile; the item itself
  // under other letter case (a volume that ignores case) is renamed, and a different item
  // that differs only in case (a volume that tells case apart) answers Exists.
  BASE_TRY(paths::Rename(item.dir, item.name, item.dir, valid, paths::RenameMode::NoReplace));
  // The item is renamed: what it was examined as stands (its name is no part of it).
  const std::string_view parent = std::string_view(at.rel).substr(0, at.rel.size() - item.name.size());
  return entryFor(mime_, std::string(parent) + valid, valid, info);
}

}  // namespace files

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
  auto to = writes_.TargetUpload(CallerOf(r), r.Query("root"), r.Query("path"), r.Query("name"),
                                 conflictMode(r.Query("conflict")));
  if (!to) return failErr(w, to.error());
  auto stored = writes_.Upload(*to, *r.body);
  if (!stored) return failErr(w, stored.error());
  writeJSON(w, 201, ToJSON(*stored));
}

void WritingArea::createFolder(http::Request& r, http::Response& w) {
  auto req = readItem(r);
  if (!req) return failErr(w, badRequest(kMsgSendName));
  auto made = writes_.MakeFolder(CallerOf(r), req->Root, req->Path, req->Name, conflictMode(req->Conflict));
  if (!made) return failErr(w, made.error());
  writeJSON(w, 201, ToJSON(*made));
}

void WritingArea::rename(http::Request& r, http::Response& w) {
  auto req = readItem(r);
  if (!req) return failErr(w, badRequest(kMsgSendName));
  auto renamed = writes_.Rename(CallerOf(r), req->Root, req->Path, req->Name);
  if (!renamed) return failErr(w, renamed.error());
  writeJSON(w, 200, ToJSON(*renamed));
}

}  // namespace server
