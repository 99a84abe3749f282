// Deleting into the recycle bin, listing it, restoring from it and purging it.
//
// No item is ever in a bin without its record: a delete writes the records of the items it is
// about to move before it moves them, and writes the manifest again without the records of
// items it did not move when it stops early. A process stopped in between leaves records whose
// items never reached the bin; readManifest leaves those out, as it does records of items that
// were restored by a request that was stopped before it wrote the manifest, so a record never
// makes a later restore touch its destination without its item.
#include "files/recycle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <set>

#include "base/random.h"
#include "base/unicode.h"
#include "core/reply.h"
#include "files/entry.h"
#include "files/item.h"
#include "files/place.h"
#include "paths/atomic.h"
#include "paths/paths.h"
#include "paths/sys.h"
#include "paths/tree.h"

namespace server {

namespace json = base::json;

namespace {

constexpr std::size_t kIDBytes = 8;
constexpr mode_t kManifestMode = 0644;
constexpr mode_t kBinMode = 0755;
// Bytes read from the manifest per step.
constexpr std::size_t kReadPiece = 64 * 1024;

constexpr std::string_view kMsgSendPaths = "Send root and paths";
constexpr std::string_view kMsgChooseDelete = "Choose what to delete";
constexpr std::string_view kMsgDeleteShared = "A shared folder itself cannot be deleted";
constexpr std::string_view kMsgUseBin = "Use the Recycle Bin to delete these for good";
constexpr std::string_view kMsgChooseRestore = "Choose what to restore";
constexpr std::string_view kMsgSendIDs = "Send root and ids";

base::Result<std::string> readAll(int fd) {
  std::string out;
  std::string piece(kReadPiece, '\0');
  for (;;) {
    ssize_t n = paths::sys::read(fd, piece.data(), piece.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::FailErrno("read the recycle manifest");
    }
    if (n == 0) return out;
    out.append(piece.data(), static_cast<std::size_t>(n));
  }
}

base::Result<std::vector<recycled>> decodeManifest(std::string_view text) {
  auto v = base::ParseJSON(text);
  if (!v) return std::unexpected(v.error().Wrap("recycle manifest"));
  if (!v->is_array()) return base::Fail("recycle manifest: not a list");
  std::vector<recycled> out;
  out.reserve(v->get_array().size());
  for (const auto& item : v->get_array()) {
    if (!item.is_object()) return base::Fail("recycle manifest: a record is not an object");
    recycled r;
    std::string deletedAt;
    base::ObjectReader in(item.get_object(), "recycle record");
    in.Str("id", r.ID)
        .Str("name", r.Name)
        .Str("from", r.From)
        .Str("type", r.Type)
        .Int("size", r.Size)
        .Str("deletedAt", deletedAt);
    if (auto ok = in.Done(); !ok) return std::unexpected(ok.error());
    auto at = base::ParseRFC3339(deletedAt);
    if (!at) return std::unexpected(at.error().Wrap("recycle record"));
    r.DeletedAt = *at;
    out.push_back(std::move(r));
  }
  return out;
}

// Whether the record's item is in the bin; unreadable states count as present.
bool inBin(const paths::Dir& bin, const recycled& r) {
  auto folder = bin.SubNoFollow(r.ID);
  if (!folder) {
    const auto& e = folder.error();
    return !(e.Is(base::ErrKind::NotFound) || e.Is(base::ErrKind::Outside) || e.code == ENOTDIR || e.code == ELOOP);
  }
  auto item = folder->Lstat(r.Name);
  return item || !(item.error().Is(base::ErrKind::NotFound) || item.error().Is(base::ErrKind::Outside));
}

}  // namespace

json::object ToJSON(const recycled& r) {
  json::object o;
  o.reserve(6);
  o["id"] = r.ID;
  o["name"] = r.Name;
  o["from"] = r.From;
  o["type"] = r.Type;
  o["size"] = r.Size;
  o["deletedAt"] = base::FormatRFC3339(r.DeletedAt);
  return o;
}

std::string randomID() { return base::RandomHex(kIDBytes); }

base::Result<paths::Dir> openBin(const paths::Root& root, bool make) {
  auto top = paths::OpenDir(root, "");
  if (!top) return top;
  if (make) {
    if (auto made = top->Mkdir(paths::kRecycleDir, kBinMode); !made && !made.error().Is(base::ErrKind::Exists)) {
      return std::unexpected(made.error());
    }
  }
  return top->SubNoFollow(paths::kRecycleDir);
}

base::Result<std::vector<recycled>> readManifest(const paths::Root& root) {
  auto bin = openBin(root, false);
  if (!bin) {
    if (bin.error().Is(base::ErrKind::NotFound)) return std::vector<recycled>{};
    return std::unexpected(bin.error());
  }
  const std::string name(kManifest);
  paths::Fd fd(paths::sys::openat(bin->FdNum(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.Valid()) {
    if (errno == ENOENT) return std::vector<recycled>{};
    return base::FailErrno("open the recycle manifest");
  }
  struct stat st;
  if (::fstat(fd.Get(), &st) != 0) return base::FailErrno("open the recycle manifest");
  if (!S_ISREG(st.st_mode)) return base::Fail("the recycle manifest is not a file");
  auto text = readAll(fd.Get());
  if (!text) return std::unexpected(text.error());
  auto records = decodeManifest(*text);
  if (!records) return records;
  std::erase_if(*records, [&](const recycled& r) { return !inBin(*bin, r); });
  return records;
}

base::Status writeManifest(const paths::Root& root, const std::vector<recycled>& records) {
  auto bin = openBin(root, true);
  if (!bin) return std::unexpected(bin.error());
  json::array list;
  list.reserve(records.size());
  for (const auto& r : records) list.push_back(ToJSON(r));
  paths::AtomicOptions how;
  how.mode = kManifestMode;
  how.tempName = kManifestTemp;
  auto written = paths::WriteAtomic(*bin, kManifest, base::EncodeJSONIndent(list), how);
  if (!written) return std::unexpected(written.error());
  return {};
}

namespace {

std::string_view firstName(std::string_view rel) { return rel.substr(0, rel.find('/')); }

// Whether the first component of rel is the bin folder under another letter case, on a volume
// that ignores case (the same item answers to both names).
bool binInOtherCase(const paths::Root& root, std::string_view rel) {
  const std::string_view first = firstName(rel);
  if (!base::EqualFold(first, paths::kRecycleDir)) return false;
  auto a = paths::Lstat(root, first);
  auto b = paths::Lstat(root, paths::kRecycleDir);
  return a && b && a->SameItem(*b);
}

std::string_view lastName(std::string_view rel) { return rel.substr(rel.rfind('/') + 1); }

}  // namespace

void RecycleArea::Register(Routes& routes) {
  routes.Add("POST", "/v1/delete", Check::Token, [this](auto& r, auto& w) { remove(r, w); });
  routes.Add("GET", "/v1/recycle", Check::Token, [this](auto& r, auto& w) { recycleList(r, w); });
  routes.Add("POST", "/v1/recycle/restore", Check::Token, [this](auto& r, auto& w) { recycleRestore(r, w); });
  routes.Add("POST", "/v1/recycle/purge", Check::Token, [this](auto& r, auto& w) { recyclePurge(r, w); });
}

base::Result<RecycleArea::Deletable> RecycleArea::deletable(const http::Request& r, std::string_view rootID,
                                                            std::string_view item) const {
  auto rel = paths::cleanRel(item);
  if (!rel || rel->empty()) return std::unexpected(badRequest(kMsgDeleteShared));
  if (firstName(*rel) == paths::kRecycleDir) return std::unexpected(badRequest(kMsgUseBin));
  auto at = resolve(r, rootID, *rel);
  if (!at) return std::unexpected(at.error());
  if (binInOtherCase(at->open, at->rel)) return std::unexpected(badRequest(kMsgUseBin));
  auto info = paths::Stat(at->open, at->rel);
  if (!info) return std::unexpected(info.error());
  return Deletable{std::move(*at), *info};
}

void RecycleArea::remove(http::Request& r, http::Response& w) {
  auto req = readItem(r);
  if (!req) return failErr(w, badRequest(kMsgSendPaths));
  std::vector<std::string> items = std::move(req->Paths);
  if (items.empty() && !req->Path.empty()) items.push_back(req->Path);
  if (items.empty()) return failErr(w, badRequest(kMsgChooseDelete));
  auto top = resolve(r, req->Root, "");
  if (!top) return failErr(w, top.error());

  std::lock_guard lock(recycleMu_);
  auto records = readManifest(top->open);
  if (!records) return failErr(w, records.error());
  auto reply = [&](std::int64_t deleted) {
    json::object o;
    o["deleted"] = deleted;
    o["permanent"] = req->Forever;
    writeJSON(w, 200, o);
  };

  if (req->Forever) {
    std::int64_t deleted = 0;
    for (const auto& item : items) {
      auto d = deletable(r, req->Root, item);
      if (!d) return failErr(w, d.error());
      auto parent = paths::OpenParent(d->at.open, d->at.rel);
      if (!parent) return failErr(w, parent.error());
      // A link is removed itself, never what it leads to. The item first leaves its name in one
      // step, so a removal that fails part-way never leaves half an item under it.
      if (auto gone = paths::RemoveAway(parent->dir, parent->name); !gone) return failErr(w, gone.error());
      ++deleted;
    }
    return reply(deleted);
  }

  // Every item is checked and recorded before the first one moves, so the records are on disk
  // before their items reach the bin.
  std::optional<base::Error> stop;
  std::vector<Deletable> pending;
  const std::size_t kept = records->size();
  for (const auto& item : items) {
    auto d = deletable(r, req->Root, item);
    if (!d) {
      stop = d.error();
      break;
    }
    records->push_back(recycled{randomID(), std::string(lastName(d->at.rel)), d->at.rel,
                                std::string(d->info.IsFolder() ? kTypeFolder : kTypeFile),
                                d->info.IsFolder() ? 0 : d->info.size, now()});
    pending.push_back(std::move(*d));
  }
  if (!pending.empty()) {
    if (auto written = writeManifest(top->open, *records); !written) return failErr(w, written.error());
  }
  std::size_t moved = 0;
  if (!pending.empty()) {
    auto bin = openBin(top->open, true);
    for (; bin && moved < pending.size(); ++moved) {
      const recycled& rec = (*records)[kept + moved];
      auto into = [&]() -> base::Status {
        if (auto made = bin->Mkdir(rec.ID, kBinMode); !made) return made;
        auto idDir = bin->SubNoFollow(rec.ID);
        if (!idDir) return std::unexpected(idDir.error());
        auto parent = paths::OpenParent(pending[moved].at.open, pending[moved].at.rel);
        if (!parent) return std::unexpected(parent.error());
        return paths::MoveTree(parent->dir, parent->name, *idDir, rec.Name);
      }();
      if (!into) {
        (void)bin->Remove(rec.ID);  // the empty id folder
        stop = into.error();
        break;
      }
    }
    if (!bin) stop = bin.error();
  }
  if (moved < pending.size()) {
    records->resize(kept + moved);
    if (auto written = writeManifest(top->open, *records); !written) return failErr(w, written.error());
  }
  if (stop) return failErr(w, *stop);
  reply(static_cast<std::int64_t>(moved));
}

void RecycleArea::recycleList(http::Request& r, http::Response& w) {
  const std::string rootID = r.Query("root");
  auto top = resolve(r, rootID, "");
  if (!top) return failErr(w, top.error());
  base::Result<std::vector<recycled>> records;
  {
    std::lock_guard lock(recycleMu_);
    records = readManifest(top->open);
  }
  if (!records) return failErr(w, records.error());
  std::stable_sort(records->begin(), records->end(),
                   [](const recycled& a, const recycled& b) { return a.DeletedAt > b.DeletedAt; });
  json::array items;
  items.reserve(records->size());
  for (const auto& rec : *records) items.push_back(ToJSON(rec));
  json::object o;
  o["items"] = std::move(items);
  writeJSON(w, 200, o);
}

base::Result<std::optional<Entry>> RecycleArea::restoreOne(const http::Request& r, const Resolved& top,
                                                           const paths::Dir& bin, const recycled& rec, Conflict mode) {
  const auto slash = rec.From.rfind('/');
  const std::string former = slash == std::string::npos ? "" : rec.From.substr(0, slash);
  // A record edited by hand may name the bin itself, or a place in it, or a name no item may
  // have: refused before anything moves, as a move or rename with that name would be.
  if (auto name = validName(rec.Name); !name || *name != rec.Name) {
    return std::unexpected(name ? badRequest(kMsgBadName) : name.error());
  }
  if (keptName("", firstName(former))) return std::unexpected(badRequest(kMsgKeptName));
  auto at = resolve(r, top.root.ID, former);
  if (!at) return std::unexpected(at.error());
  // A former folder removed meanwhile comes back.
  auto dir = paths::MakeDirs(at->open, at->rel, kBinMode);
  if (!dir) return std::unexpected(dir.error());
  writingInto(*dir);
  // The item must still be in the bin before anything at its destination is touched.
  auto idDir = bin.SubNoFollow(rec.ID);
  if (!idDir) return std::unexpected(idDir.error());
  if (auto there = idDir->Lstat(rec.Name); !there) return std::unexpected(there.error());
  auto chosen = target(*dir, rec.Name, mode);
  if (!chosen) return std::unexpected(chosen.error());
  base::Result<std::string> placed = *chosen;
  if (mode == Conflict::Replace) {
    // A file replaces a file in one rename; a folder merges into a folder. A move that fails
    // part-way leaves the item that was in place as it was, and this one in the bin.
    BASE_TRY(paths::MoveOnto(*idDir, rec.Name, *dir, *chosen));
  } else {
    placed = moveItem(*idDir, rec.Name, *dir, *chosen, rec.Name, mode);
    if (!placed) return std::unexpected(placed.error());
  }
  (void)bin.Remove(rec.ID);  // only when empty
  auto info = dir->Stat(*placed);
  if (!info) return std::optional<Entry>();
  return entryFor(mime_, childID(at->rel, *placed), *placed, *info);
}

void RecycleArea::recycleRestore(http::Request& r, http::Response& w) {
  auto req = readItem(r);
  if (!req || req->IDs.empty()) return failErr(w, badRequest(kMsgChooseRestore));
  auto top = resolve(r, req->Root, "");
  if (!top) return failErr(w, top.error());

  std::lock_guard lock(recycleMu_);
  auto records = readManifest(top->open);
  if (!records) return failErr(w, records.error());
  const Conflict mode = conflictMode(req->Conflict);
  const std::set<std::string, std::less<>> wanted(req->IDs.begin(), req->IDs.end());
  std::optional<base::Error> stop;
  std::optional<paths::Dir> bin;
  std::vector<recycled> stay;
  json::array items;
  for (auto& rec : *records) {
    if (stop || !wanted.contains(rec.ID)) {
      stay.push_back(std::move(rec));
      continue;
    }
    if (!bin) {
      auto opened = openBin(top->open, false);
      if (!opened) {
        stop = opened.error();
        stay.push_back(std::move(rec));
        continue;
      }
      bin.emplace(std::move(*opened));
    }
    auto restored = restoreOne(r, *top, *bin, rec, mode);
    if (!restored) {
      stop = restored.error();
      stay.push_back(std::move(rec));
      continue;
    }
    if (*restored) items.push_back(ToJSON(**restored));
  }
  // Written also after an error, so records of items already restored do not stay. Should it
  // fail, those records are still never read (their items left the bin), so what was restored
  // is answered as restored.
  (void)writeManifest(top->open, stay);
  if (stop) return failErr(w, *stop);
  json::object o;
  o["items"] = std::move(items);
  writeJSON(w, 200, o);
}

void RecycleArea::recyclePurge(http::Request& r, http::Response& w) {
  auto req = readItem(r);
  if (!req) return failErr(w, badRequest(kMsgSendIDs));
  auto top = resolve(r, req->Root, "");
  if (!top) return failErr(w, top.error());

  std::lock_guard lock(recycleMu_);
  auto records = readManifest(top->open);
  if (!records) return failErr(w, records.error());
  const std::set<std::string, std::less<>> wanted(req->IDs.begin(), req->IDs.end());
  std::optional<base::Error> stop;
  std::vector<recycled> stay;
  std::int64_t purged = 0;
  auto bin = openBin(top->open, false);
  for (auto& rec : *records) {
    if (stop || !(wanted.empty() || wanted.contains(rec.ID))) {
      stay.push_back(std::move(rec));
      continue;
    }
    if (!bin) {
      stop = bin.error();
    } else if (auto gone = paths::RemoveAway(*bin, rec.ID); !gone) {
      stop = gone.error();
    }
    if (stop) {
      stay.push_back(std::move(rec));
      continue;
    }
    ++purged;
  }
  // Emptying the whole bin also clears what no record names (left by a delete that was stopped
  // half-way), so nothing hidden keeps taking space. That is tidying: what it cannot remove now
  // the next purge tries again.
  if (!stop && wanted.empty() && bin) {
    auto names = bin->Names();
    for (const auto& n : names ? *names : std::vector<std::string>{}) {
      if (n != kManifest && n != kManifestTemp) (void)paths::RemoveTree(*bin, n);
    }
  }
  // Should the manifest not be written, the records of purged items are still never read again.
  if (auto written = writeManifest(top->open, stay); !written && purged == 0) return failErr(w, written.error());
  if (stop) return failErr(w, *stop);
  json::object o;
  o["purged"] = purged;
  writeJSON(w, 200, o);
}

}  // namespace server
