// The recycle bin's work (files::Bin): deleting into the bin kept inside each shared folder,
// listing it, restoring from it and purging it. Its records on disk are manifest.h's.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "files/conflict.h"
#include "files/entry.h"
#include "files/folders.h"
#include "files/manifest.h"
#include "paths/pinned.h"

namespace server {

struct ServerTestAccess;

// A restore that names no record.
inline constexpr std::string_view kMsgChooseRestore = "Choose what to restore";

struct RecycleDeps {
  FolderDeps folders;
  const base::Clock& now;
};

namespace files {

// The work of the recycle bin, apart from HTTP: deleting into the bin (or for good), listing
// it, restoring from it and purging it, for a caller in one of its shared folders. Every
// change of every bin runs under one lock for its whole run; a listing holds it only while it
// reads. Errors are those a reply is made from (core/reply.h): a caller's mistake is
// BadRequest with the text to show.
class Bin : InFolders {
 public:
  explicit Bin(const RecycleDeps& deps) : InFolders(deps.folders), now(deps.now) {}
  // Folds what journals wait, so the manifests on disk hold every record.
  ~Bin();
  Bin(const Bin&) = delete;
  Bin& operator=(const Bin&) = delete;

  // Moves the items (paths in the shared folder rootID) into its bin, each recorded before it
  // moves; with forever removes them instead. How many went. Every item is checked before the
  // first moves; an item that cannot go stops the rest, and those already moved stay in the
  // bin with their records (the error is the answer). Nothing to delete is a bad request.
  base::Result<std::int64_t> Delete(const Caller& caller, std::string_view rootID,
                                    const std::vector<std::string>& items, bool forever);
  // The records of the bin that lead to their item, newest first; none for a shared folder
  // that is no longer on disk.
  base::Result<std::vector<recycled>> List(const Caller& caller, std::string_view rootID);
  // Moves the items of the records ids back to their former folders under mode, in the order
  // of the manifest; the Entry of each one restored that can be examined afterwards. The first
  // failure stops the rest (what was restored before it stays restored). No ids is a bad
  // request.
  base::Result<std::vector<Entry>> Restore(const Caller& caller, std::string_view rootID,
                                           const std::vector<std::string>& ids, Conflict mode);
  // Removes the items of the records ids for good, or of every record when ids is empty (and
  // then what no record names too); how many records went.
  base::Result<std::int64_t> Purge(const Caller& caller, std::string_view rootID, const std::vector<std::string>& ids);
  // Folds every bin's journal into its manifest, where the bin is still as this helper left it.
  void FoldJournals();

 private:
  // An item a delete may take: in the caller's shared folder, not the folder itself nor in
  // its bin, and there (examined following links).
  struct Deletable {
    Resolved at;
    paths::Info info;
  };
  base::Result<Deletable> deletable(const Caller& caller, std::string_view rootID, std::string_view item) const;
  // Removes the items for good, one after the other.
  base::Result<std::int64_t> deleteForever(const Caller& caller, std::string_view rootID,
                                           const std::vector<std::string>& items);
  // Records the items, writes the records and moves the items into the bin; on a failure the
  // records of what did not move go again.
  base::Result<std::int64_t> recycle(const Caller& caller, const Resolved& top, BinRecords& held,
                                     const std::vector<std::string>& items);
  // Moves the record's item from the bin back to its former folder (made again when missing)
  // under mode; its Entry there, or none when it cannot be examined afterwards.
  base::Result<std::optional<Entry>> restoreOne(const Caller& caller, const Resolved& top, const paths::Dir& bin,
                                                const recycled& rec, Conflict mode);

  // The records of the shared folder's bin: the held ones while the manifest is unchanged,
  // otherwise read (and every record's item checked, readManifest) and held from now on.
  base::Result<BinRecords*> binRecords(const Resolved& top);
  // Writes the bin's manifest (made with the bin when missing) from its records and holds the
  // new file's stamp. A failure leaves bin invalid, so what is on disk is read again next time.
  base::Status saveBin(const Resolved& top, BinRecords& bin);
  // Wakes the folding of journals once the bins have been quiet for foldIdle_.
  void foldLater();
  void foldWhenIdle(std::stop_token stop);
  friend struct ::server::ServerTestAccess;
  friend struct BinTestAccess;

  const base::Clock& now;
  // recycleMu: every change of every bin, for its whole run; a listing only while it reads.
  std::mutex recycleMu_;
  // The held records of each bin, by its shared folder's path; guarded by recycleMu_.
  std::map<std::string, BinRecords, std::less<>> bins_;
  std::int64_t journalFrom_ = kJournalFrom;
  // How long the bins stay quiet before their journals are folded into the manifests.
  std::chrono::milliseconds foldIdle_{1000};
  // foldMu_ guards foldDue_ and foldChanged_; the folding thread starts with the first journal.
  std::mutex foldMu_;
  std::condition_variable_any foldWake_;
  bool foldDue_ = false, foldChanged_ = false;
  std::jthread folder_;
};

}  // namespace files

}  // namespace server
