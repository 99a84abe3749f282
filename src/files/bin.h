// The recycle bin kept inside each shared folder: the hidden folder ".vantry-helper-recycle"
// holding each deleted item alone in a folder named after its record's id, and the manifest
// "manifest.json" listing the records, oldest first. The bin belongs to the folder on disk, so
// every account that the same folder is shared with sees the same bin.
//
// The bin and everything in it are reached through descriptors confirmed inside the shared
// folder and never through a link: a link planted at the bin's name, at an id folder or at the
// manifest makes the operation fail, it is never followed.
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
#include "paths/pinned.h"

namespace server {

struct ServerTestAccess;

inline constexpr std::string_view kManifest = "manifest.json";
inline constexpr std::string_view kManifestTemp = "manifest.json.tmp";
// Records added since the manifest was last written whole, one compact JSON object a line, in
// the order of deletion. Every reader of this helper reads it after the manifest; it is folded
// into the manifest (and removed) when the bin has been quiet a moment, when it grows large,
// on any change other than an addition, when the service stops, and when a helper first reads
// the bin.
inline constexpr std::string_view kJournal = "manifest.journal";
// A manifest this large or larger takes additions through its journal.
inline constexpr std::int64_t kJournalFrom = 64 * 1024;
// The folder beside the records in which resumable uploads wait (files/uploads.h): no item of
// the bin, never touched by its deletes and purges.
inline constexpr std::string_view kStagingDir = "uploads";

// One record of the manifest and one item of the bin listing.
struct recycled {
  std::string ID;    // 16 lowercase hexadecimal digits; the item's folder in the bin
  std::string Name;  // the item's own name when it was deleted
  std::string From;  // its canonical relative path in the shared folder then
  std::string Type;  // kTypeFolder or kTypeFile, judged following links
  std::int64_t Size = 0;
  base::Time DeletedAt{};
};

// The object with the keys id, name, from, type, size and deletedAt, in that order.
base::json::object ToJSON(const recycled& r);

// A new record id: 8 random bytes as 16 lowercase hexadecimal digits.
std::string randomID();

// The bin folder of the shared folder, never reached through a link; with make, it is made
// (0755) when missing, otherwise a missing bin is NotFound.
base::Result<paths::Dir> openBin(const paths::Root& root, bool make);

// The records of the bin, oldest first (the manifest's, then those of its journal that it does
// not hold yet); none when the bin or its manifest is missing. A manifest that does not
// decode is an error; a journal line that does not (one a crash cut short) is left out. Records whose item is no longer
// in the bin (restored or deleted by a process that was stopped half-way, or removed by hand) are left out, so every
// record read leads to its item.
base::Result<std::vector<recycled>> readManifest(const paths::Root& root);

// Replaces the manifest with records (made with the bin when missing): two-space indentation,
// no line end after the closing bracket, permission 0644. Written to kManifestTemp, flushed,
// renamed over the manifest and the bin folder flushed, so a reader and a crash see either the
// old manifest or the new one whole.
base::Status writeManifest(const paths::Root& root, const std::vector<recycled>& records);

// The manifest file as fstat saw it: a file replaced or changed by anyone gets another inode,
// size or change time. All zero for a missing manifest.
struct ManifestStamp {
  std::uint64_t device = 0, inode = 0;
  std::int64_t size = 0, changedSec = 0, changedNsec = 0;
  bool operator==(const ManifestStamp&) const = default;
};
// One record and its text in the manifest, encoded once (empty until needed).
struct KeptRecord {
  recycled rec;
  std::string text;
};
// What this helper holds of one bin between requests: the records of the manifest it last
// wrote or read, reused while the file under the manifest's name is still that one (valid),
// so a change asks for one stat and one write rather than a decode, a check of every item
// and an encode of every record.
//
// A change that only adds records (a delete) to a large manifest appends them to the journal:
// one small write and one flush, whatever the number of records already there. Any other
// change, or an addition to a small manifest, writes the manifest whole and removes the
// journal.
struct BinRecords {
  bool valid = false;
  ManifestStamp stamp;
  // The journal as this helper last wrote or read it; all zero when there is none.
  ManifestStamp journal;
  // Its last line was cut short (a crash while it was written): the next line starts afresh.
  bool journalTorn = false;
  // records[0, saved) are on disk; records are only added at the end between two saves.
  std::size_t saved = 0;
  // The bin folder, held while the journal waits to be folded into the manifest.
  std::optional<paths::Dir> bin;
  std::vector<KeptRecord> records;
};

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
