// Deleting into the recycle bin, listing it, restoring from it and purging it, apart from
// HTTP (the routes are recycle.cpp's).
//
// No item is ever in a bin without its record: a delete writes the records of the items it is
// about to move before it moves them, and writes the manifest again without the records of
// items it did not move when it stops early. A process stopped in between leaves records whose
// items never reached the bin; readManifest leaves those out, as it does records of items that
// were restored by a request that was stopped before it wrote the manifest, so a record never
// makes a later restore touch its destination without its item.
//
// Between requests the records of each bin stay decoded in memory, with each record's text in
// the manifest, as long as the manifest on disk and its journal are the very files this helper
// wrote or read last (two stats per request tell). A delete then costs those stats, one encode
// of its own record and either the one atomic write of the whole manifest (a small one) or one
// line appended to its journal and flushed (a large one). Items are checked where a request
// touches their records (a restore, a purge, the listing) and on every read of a manifest that
// someone else changed; a write that fails leaves the held records unused, so the next request
// reads the disk again.
#include "files/bin.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/unicode.h"
#include "core/reply.h"
#include "files/entry.h"
#include "files/item.h"
#include "files/place.h"
#include "paths/paths.h"
#include "paths/tree.h"

namespace server {

namespace json = base::json;

namespace {

constexpr std::string_view kMsgChooseDelete = "Choose what to delete";
constexpr std::string_view kMsgDeleteShared = "A shared folder itself cannot be deleted";
constexpr std::string_view kMsgUseBin = "Use the Recycle Bin to delete these for good";

}  // namespace

namespace files {

base::Result<BinRecords*> Bin::binRecords(const Resolved& top) {
  BinRecords& held = bins_[top.root.Path];
  auto bin = openBin(top.open, false);
  if (!bin) {
    held = BinRecords{};
    if (!bin.error().Is(base::ErrKind::NotFound)) return std::unexpected(bin.error());
    held.valid = true;  // no bin, no records
    return &held;
  }
  // Two stats tell whether the manifest and its journal are still what this helper wrote or
  // read last.
  if (Unchanged(*bin, held)) return &held;
  held = BinRecords{};
  BASE_ASSIGN_OR_RETURN(auto loaded, LoadManifest(*bin));
  held.records.reserve(loaded.records.size());
  for (auto& r : loaded.records) held.records.push_back(KeptRecord{std::move(r), {}});
  held.stamp = loaded.stamp;
  held.journal = loaded.journal;
  held.journalTorn = loaded.journalTorn;
  held.saved = held.records.size();
  held.valid = true;
  // A journal found on disk (left by a helper that stopped before it folded it) is folded now.
  // A fold that fails leaves both files as they were, so the held records still describe
  // them, and the journal waits for the next fold.
  if (held.journal != ManifestStamp{} && !FoldJournal(*bin, held)) {
    held.valid = true;
    held.bin.emplace(std::move(*bin));
    foldLater();
  }
  return &held;
}

base::Status Bin::saveBin(const Resolved& top, BinRecords& held) {
  held.valid = false;  // until what is on disk is known to be what is held
  BASE_ASSIGN_OR_RETURN(auto bin, openBin(top.open, true));
  // Only additions, to a manifest large enough that writing it whole costs more than a line
  // each, and a journal still small: appended.
  const bool added = held.records.size() > held.saved;
  if (added && held.stamp.size >= journalFrom_ && held.journal.size < kJournalMax) {
    BASE_TRY(AppendJournal(bin, held));
    if (!held.bin) held.bin.emplace(std::move(bin));
    foldLater();
    return {};
  }
  BASE_TRY(FoldJournal(bin, held));
  held.bin.reset();  // no journal waits
  return {};
}

void Bin::foldLater() {
  {
    std::lock_guard lock(foldMu_);
    foldDue_ = foldChanged_ = true;
  }
  if (!folder_.joinable()) folder_ = std::jthread([this](std::stop_token stop) { foldWhenIdle(stop); });
  foldWake_.notify_all();
}

void Bin::foldWhenIdle(std::stop_token stop) {
  std::unique_lock lock(foldMu_);
  while (foldWake_.wait(lock, stop, [&] { return foldDue_; })) {
    // Quiet for foldIdle_ since the last change.
    do {
      foldChanged_ = false;
    } while (foldWake_.wait_for(lock, stop, foldIdle_, [&] { return foldChanged_; }));
    if (stop.stop_requested()) return;
    foldDue_ = false;
    lock.unlock();
    FoldJournals();
    lock.lock();
  }
}

void Bin::FoldJournals() {
  std::lock_guard lock(recycleMu_);
  for (auto& [path, held] : bins_) {
    if (!held.bin) continue;
    // A bin someone else changed meanwhile is read, and folded, by its next request.
    if (Unchanged(*held.bin, held)) (void)FoldJournal(*held.bin, held);
    held.bin.reset();
  }
}

Bin::~Bin() {
  if (folder_.joinable()) {
    folder_.request_stop();
    folder_.join();
  }
  FoldJournals();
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

// Whether the caller's shared folder could not be opened because nothing is at its path any
// more: its bin went with it, so it is a bin without records, and nothing is made there.
bool vanished(const base::Result<Resolved>& top) {
  return !top && !top.error().Is(base::ErrKind::NoRoot) && top.error().code == ENOENT;
}

}  // namespace

base::Result<Bin::Deletable> Bin::deletable(const Caller& caller, std::string_view rootID,
                                            std::string_view item) const {
  BASE_ASSIGN_OR_RETURN(const std::string rel, itemRel(item, kMsgDeleteShared));
  if (firstName(rel) == paths::kRecycleDir) return std::unexpected(badRequest(kMsgUseBin));
  BASE_ASSIGN_OR_RETURN(auto at, resolve(caller, rootID, rel));
  if (binInOtherCase(at.open, at.rel)) return std::unexpected(badRequest(kMsgUseBin));
  BASE_ASSIGN_OR_RETURN(auto info, paths::Stat(at.open, at.rel));
  return Deletable{std::move(at), info};
}

base::Result<std::int64_t> Bin::Delete(const Caller& caller, std::string_view rootID,
                                       const std::vector<std::string>& items, bool forever) {
  if (items.empty()) return std::unexpected(badRequest(kMsgChooseDelete));
  BASE_ASSIGN_OR_RETURN(auto top, resolve(caller, rootID, ""));

  std::lock_guard lock(recycleMu_);
  BASE_ASSIGN_OR_RETURN(auto held, binRecords(top));
  if (forever) return deleteForever(caller, rootID, items);
  return recycle(caller, top, *held, items);
}

base::Result<std::int64_t> Bin::deleteForever(const Caller& caller, std::string_view rootID,
                                              const std::vector<std::string>& items) {
  std::int64_t deleted = 0;
  for (const auto& item : items) {
    BASE_ASSIGN_OR_RETURN(auto d, deletable(caller, rootID, item));
    BASE_ASSIGN_OR_RETURN(auto parent, paths::OpenParent(d.at.open, d.at.rel));
    // A link is removed itself, never what it leads to. The item first leaves its name in one
    // step, so a removal that fails part-way never leaves half an item under it.
    BASE_TRY(paths::RemoveAway(parent.dir, parent.name, stopToken()));
    ++deleted;
  }
  return deleted;
}

base::Result<std::int64_t> Bin::recycle(const Caller& caller, const Resolved& top, BinRecords& held,
                                        const std::vector<std::string>& items) {
  std::vector<KeptRecord>& records = held.records;
  // Every item is checked and recorded before the first one moves, so the records are on disk
  // before their items reach the bin.
  std::optional<base::Error> stop;
  std::vector<Deletable> pending;
  const std::size_t kept = records.size();
  for (const auto& item : items) {
    auto d = deletable(caller, top.root.ID, item);
    if (!d) {
      stop = d.error();
      break;
    }
    records.push_back(KeptRecord{recycled{randomID(), std::string(lastName(d->at.rel)), d->at.rel,
                                          std::string(d->info.IsFolder() ? kTypeFolder : kTypeFile),
                                          d->info.IsFolder() ? 0 : d->info.size, now()},
                                 {}});
    pending.push_back(std::move(*d));
  }
  // What the bin was before, so that a delete that moves nothing leaves the disk as it found it.
  auto before = openBin(top.open, false);
  const bool hadBin = before.has_value();
  const bool hadManifest = hadBin && before->Lstat(kManifest).has_value();
  if (!pending.empty()) BASE_TRY(saveBin(top, held));
  std::size_t moved = 0;
  if (!pending.empty()) {
    auto bin = openBin(top.open, true);
    for (; bin && moved < pending.size(); ++moved) {
      const recycled& rec = records[kept + moved].rec;
      auto into = [&]() -> base::Status {
        BASE_TRY(bin->Mkdir(rec.ID, kBinMode));
        BASE_ASSIGN_OR_RETURN(auto idDir, bin->SubNoFollow(rec.ID));
        BASE_ASSIGN_OR_RETURN(auto parent, paths::OpenParent(pending[moved].at.open, pending[moved].at.rel));
        return paths::MoveTree(parent.dir, parent.name, idDir, rec.Name, stopToken());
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
    records.resize(kept + moved);
    if (moved == 0 && !hadManifest) {
      // Nothing reached the bin: the manifest (and the bin) this request made go again.
      held.valid = false;
      if (auto bin = openBin(top.open, false)) {
        (void)bin->Remove(kManifest);
        auto topDir = paths::OpenDir(top.open, "");
        if (!hadBin && topDir) (void)topDir->Remove(paths::kRecycleDir);
      }
    } else {
      BASE_TRY(saveBin(top, held));
    }
  }
  if (stop) return std::unexpected(*stop);
  return static_cast<std::int64_t>(moved);
}

base::Result<std::vector<recycled>> Bin::List(const Caller& caller, std::string_view rootID) {
  auto top = resolve(caller, rootID, "");
  if (!top && !vanished(top)) return std::unexpected(top.error());
  std::vector<recycled> records;
  if (top) {
    std::lock_guard lock(recycleMu_);
    BASE_ASSIGN_OR_RETURN(auto held, binRecords(*top));
    // The listing shows only records that lead to their item, whatever removed an item meanwhile.
    auto bin = openBin(top->open, false);
    records.reserve(held->records.size());
    for (const auto& k : held->records) {
      if (bin && InBin(*bin, k.rec)) records.push_back(k.rec);
    }
  }
  std::stable_sort(records.begin(), records.end(),
                   [](const recycled& a, const recycled& b) { return a.DeletedAt > b.DeletedAt; });
  return records;
}

base::Result<std::optional<Entry>> Bin::restoreOne(const Caller& caller, const Resolved& top, const paths::Dir& bin,
                                                   const recycled& rec, Conflict mode) {
  const auto slash = rec.From.rfind('/');
  const std::string former = slash == std::string::npos ? "" : rec.From.substr(0, slash);
  // The item comes back under the name it had, whatever a new name may hold. A record edited
  // by hand may name the bin itself, or a place in it, or a name no item can have: refused
  // before anything moves.
  BASE_TRY(keepableName(rec.Name));
  if (keptName(former, rec.Name) || keptName("", firstName(former))) {
    return std::unexpected(badRequest(kMsgKeptName));
  }
  BASE_ASSIGN_OR_RETURN(auto at, resolve(caller, top.root.ID, former));
  // A former folder removed meanwhile comes back.
  BASE_ASSIGN_OR_RETURN(auto dir, paths::MakeDirs(at.open, at.rel, kBinMode));
  writingInto(dir);
  // The item must still be in the bin before anything at its destination is touched.
  BASE_ASSIGN_OR_RETURN(auto idDir, bin.SubNoFollow(rec.ID));
  BASE_TRY(idDir.Lstat(rec.Name));
  BASE_ASSIGN_OR_RETURN(std::string placed, target(dir, rec.Name, mode));
  if (mode == Conflict::Replace) {
    // A file replaces a file in one rename; a folder merges into a folder. A move that fails
    // part-way leaves the item that was in place as it was, and this one in the bin.
    BASE_TRY(paths::MoveOnto(idDir, rec.Name, dir, placed, stopToken()));
  } else {
    BASE_ASSIGN_OR_RETURN(placed, moveItem(idDir, rec.Name, dir, placed, rec.Name, mode, stopToken()));
  }
  (void)bin.Remove(rec.ID);  // only when empty
  auto info = dir.Stat(placed);
  if (!info) return std::optional<Entry>();
  return entryFor(mime_, childID(at.rel, placed), placed, *info);
}

base::Result<std::vector<Entry>> Bin::Restore(const Caller& caller, std::string_view rootID,
                                              const std::vector<std::string>& ids, Conflict mode) {
  if (ids.empty()) return std::unexpected(badRequest(kMsgChooseRestore));
  BASE_ASSIGN_OR_RETURN(auto top, resolve(caller, rootID, ""));

  std::lock_guard lock(recycleMu_);
  BASE_ASSIGN_OR_RETURN(auto held, binRecords(top));
  const std::set<std::string, std::less<>> wanted(ids.begin(), ids.end());
  std::optional<base::Error> stop;
  std::optional<paths::Dir> bin;
  std::vector<KeptRecord> stay;
  stay.reserve(held->records.size());
  std::vector<Entry> restored;
  for (auto& k : held->records) {
    if (stop || !wanted.contains(k.rec.ID)) {
      stay.push_back(std::move(k));
      continue;
    }
    if (!bin) {
      auto opened = openBin(top.open, false);
      if (!opened) {
        stop = opened.error();
        stay.push_back(std::move(k));
        continue;
      }
      bin.emplace(std::move(*opened));
    }
    // A record whose item left the bin meanwhile goes, and touches nothing.
    if (!InBin(*bin, k.rec)) continue;
    auto one = restoreOne(caller, top, *bin, k.rec, mode);
    if (!one) {
      stop = one.error();
      stay.push_back(std::move(k));
      continue;
    }
    if (*one) restored.push_back(std::move(**one));
  }
  held->records = std::move(stay);
  // Written also after an error, so records of items already restored do not stay. Should it
  // fail, those records are still never read (their items left the bin), so what was restored
  // is answered as restored.
  (void)saveBin(top, *held);
  if (stop) return std::unexpected(*stop);
  return restored;
}

base::Result<std::int64_t> Bin::Purge(const Caller& caller, std::string_view rootID,
                                      const std::vector<std::string>& ids) {
  auto top = resolve(caller, rootID, "");
  if (vanished(top)) return 0;
  if (!top) return std::unexpected(top.error());

  std::lock_guard lock(recycleMu_);
  BASE_ASSIGN_OR_RETURN(auto held, binRecords(*top));
  const std::set<std::string, std::less<>> wanted(ids.begin(), ids.end());
  std::optional<base::Error> stop;
  std::vector<KeptRecord> stay;
  stay.reserve(held->records.size());
  std::int64_t purged = 0;
  auto bin = openBin(top->open, false);
  for (auto& k : held->records) {
    if (stop || !(wanted.empty() || wanted.contains(k.rec.ID))) {
      stay.push_back(std::move(k));
      continue;
    }
    // A record whose item already left the bin (removed by hand) goes too, and counts; of its
    // place only a folder that is empty now is removed.
    if (!bin) {
      stop = bin.error();
    } else if (InBin(*bin, k.rec)) {
      if (auto gone = paths::RemoveAway(*bin, k.rec.ID, stopToken()); !gone) stop = gone.error();
    } else if (bin->SubNoFollow(k.rec.ID)) {
      (void)bin->Remove(k.rec.ID);
    }
    if (stop) {
      stay.push_back(std::move(k));
      continue;
    }
    ++purged;
  }
  held->records = std::move(stay);
  // Emptying the whole bin also clears what no record names (left by a delete that was stopped
  // half-way), so nothing hidden keeps taking space; unfinished uploads are not the bin's and
  // stay. That is tidying: what it cannot remove now the next purge tries again.
  if (!stop && wanted.empty() && bin) {
    auto names = bin->Names();
    for (const auto& n : names ? *names : std::vector<std::string>{}) {
      if (n != kManifest && n != kManifestTemp && n != kJournal && n != kStagingDir) (void)paths::RemoveTree(*bin, n);
    }
  }
  // Should the manifest not be written, the records of purged items are still never read again.
  if (auto written = saveBin(*top, *held); !written && purged == 0) return std::unexpected(written.error());
  if (stop) return std::unexpected(*stop);
  return purged;
}

}  // namespace files

}  // namespace server
