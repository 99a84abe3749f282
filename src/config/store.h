// The one settings store of the process: it owns the settings record, hands out shared
// immutable snapshots of it, and changes it only through Update.
//
// Other processes (a one-shot command while a helper serves) use the same file. So Update
// takes an advisory lock (flock on "<file>.lock" beside the settings file) around every
// read-modify-save, reads the file again under it, runs the change on what the file holds and
// saves the whole record atomically (paths::AtomicFile: temporary file, flush, rename, flush of
// the folder); no process ever overwrites another's change. Snapshot notices when the file was
// replaced since this store last read or wrote it and reads it again, so a serving helper uses
// a command's change within 10 ms (another store's of the same process at once). When the
// change or the save fails, memory holds what the file holds. It also keeps the link code,
// which never reaches the file.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/timefmt.h"
#include "config/data.h"
#include "paths/fd.h"

namespace config {

// The default settings file: <config folder>/VantryHelper/config.json.
base::Result<std::string> DefaultPath();

// 2*n lowercase hexadecimal digits from n random bytes.
std::string randomHex(std::size_t n);

class Store {
 public:
  // Reads the file (a missing file gives a new record), fills in defaults, migrates the older
  // single-link layout and saves when anything was filled in. An unreadable or invalid file
  // is an error and stays untouched.
  static base::Result<std::unique_ptr<Store>> Open(std::string path);

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& Path() const { return path_; }

  // The record as the file last held it: shared, never changed (a change makes a new one), so
  // it costs no copy and stays valid as long as the caller keeps it. Looks at the file (one
  // stat) when a store of this process saved since the last look, else at most every 10 ms:
  // a change another process made is seen within that.
  std::shared_ptr<const Data> Snapshot() const;
  // A copy of the snapshot's record; the caller's to change.
  Data Get() const { return *Snapshot(); }
  // Under the lock between processes: reads the file again, runs change on it, saves. change
  // must not call the store. A file that has become unreadable or invalid fails the update and
  // stays as it is.
  base::Status Update(const std::function<base::Status(Data&)>& change);

  // Lookups in the current snapshot; each gives a copy, or none.
  std::optional<config::Root> Root(std::string_view id) const;
  std::optional<config::Link> Link(std::string_view id) const;
  // The first link of the account whose workspace equals workspace or is empty.
  std::optional<config::Link> LinkFor(std::string_view ownerID, std::string_view workspace) const;

  // Shares a folder with a link, or gives the existing share of the same folder with that link.
  base::Result<config::Root> AddRoot(std::string_view path, std::string_view name, std::string_view linkID);
  base::Status AddLink(const config::Link& link);
  base::Status RemoveRoot(std::string_view id);
  base::Status RemoveLink(std::string_view id);
  base::Status DropNotice(const Notice& notice);

  // Called by every save with the settings folder, once the save has made sure it stands
  // (made anew, when it was removed), before the file is written into it: the service takes
  // the folder's identity again, so a folder made anew stays its own. Empty: nobody asks.
  void OnFolder(std::function<void(std::string_view folder)> made);
  // Called after every change this store saved (under its writing lock: it must not call the
  // store). Empty: nobody asks.
  void OnSaved(std::function<void()> saved);

  // The current link code and its expiry, made anew when there is none or it expired.
  std::pair<std::string, base::Time> LinkCode(base::Time now);
  // Throws the current code away and gives a new one.
  std::pair<std::string, base::Time> NewLinkCode(base::Time now);
  // Whether text is the current, unexpired code; an accepted code is used up.
  bool UseLinkCode(std::string_view text, base::Time now);

 private:
  // What tells one version of the settings file from another: every save renames a new file
  // into place, so its inode and times differ from the one it replaced.
  struct Stamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = -1;
    std::int64_t modified = 0;
    std::int64_t changed = 0;
    bool operator==(const Stamp&) const = default;
  };
  static Stamp stampOf(const struct stat& st);
  // The file's record as it is now (defaults filled in) and its stamp; none when it is missing.
  struct Current {
    Data data;
    Stamp stamp;
    bool filled = false;  // defaults were filled in that the file lacks
  };
  base::Result<std::optional<Current>> readCurrent() const;
  // Writes d over the file (the caller holds the lock between processes); gives the new stamp.
  base::Result<Stamp> save(const Data& d) const;
  void publish(Data d, Stamp stamp) const;
  static std::string newCode();

  explicit Store(std::string path) : path_(std::move(path)) {}

  std::string path_;
  std::string dir_;   // the settings file's folder
  std::string name_;  // the settings file's name in it
  // Serialises the Updates of this process; taken before the lock between processes.
  std::mutex writeMu_;
  // Set by OnFolder; guarded by writeMu_ (saves run under it, or before the store is shared).
  std::function<void(std::string_view)> folderMade_;
  std::function<void()> saved_;  // set by OnSaved; guarded by writeMu_
  // "<file>.lock", open for the store's life; flock on it guards read-modify-save between
  // processes (the settings file itself is replaced by every save, so it cannot carry a lock).
  paths::Fd lockFd_;
  // Guards data_ and stamp_ only: never held while the disk is read or written.
  mutable std::mutex mu_;
  mutable std::shared_ptr<const Data> data_;
  mutable Stamp stamp_;
  // When Snapshot last looked at the file (steady clock, ns) and the process's saves then.
  mutable std::atomic<std::int64_t> lookedAt_{INT64_MIN / 2};
  mutable std::atomic<std::uint64_t> savesSeen_{0};
  // Guards linkCode_ and codeExpires_: a code is read, replaced or used up whole.
  std::mutex codeMu_;
  std::string linkCode_;
  base::Time codeExpires_{};
};

// The display name of a shared folder: the last element of the path, or the whole path for
// the top of the file system.
std::string displayName(std::string_view absPath);

}  // namespace config
