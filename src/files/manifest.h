// The recycle bin's records on disk: the hidden folder ".vantry-helper-recycle" in each shared
// folder holds each deleted item alone in a folder named after its record's id, and the
// manifest "manifest.json" lists the records, oldest first, with the journal of additions
// beside it. The bin belongs to the folder on disk, so every account that the same folder is
// shared with sees the same bin.
//
// The bin and everything in it are reached through descriptors confirmed inside the shared
// folder and never through a link: a link planted at the bin's name, at an id folder or at the
// manifest makes the operation fail, it is never followed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "paths/pinned.h"

namespace server {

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

// The bin folder and each record's id folder in it are made with this mode.
inline constexpr mode_t kBinMode = 0755;
// The journal may grow to this size before a change writes the manifest whole again.
inline constexpr std::int64_t kJournalMax = 256 * 1024;

// Whether the record's item is in the bin; unreadable states count as present.
bool InBin(const paths::Dir& bin, const recycled& r);

// The manifest of an open bin and its journal as read, with the stamps of the very files read.
struct LoadedManifest {
  ManifestStamp stamp;
  ManifestStamp journal;
  bool journalTorn = false;
  std::vector<recycled> records;
};
base::Result<LoadedManifest> LoadManifest(const paths::Dir& bin);

// Whether the manifest and the journal on disk are still the files held describes.
bool Unchanged(const paths::Dir& bin, const BinRecords& held);

// Writes every held record to the manifest whole, then removes the journal, whose records it
// now holds. A journal that cannot be removed only repeats the manifest's records (a reader
// skips those), so the change has happened; the held records are then read again next time.
base::Status FoldJournal(const paths::Dir& bin, BinRecords& held);

// Appends the records added since the last save to the journal and flushes it (and, for a new
// journal, the bin folder). A write cut short leaves at most a last line without its end,
// which readers leave out; the held records are then read again next time.
base::Status AppendJournal(const paths::Dir& bin, BinRecords& held);

}  // namespace server
