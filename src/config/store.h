// The one settings store of the process: it owns the settings record, hands out copies, and
// changes it only through Update, which runs a change under the write lock and saves the whole
// record at once (temporary file, flush, rename, flush of the folder). When the change or the
// save fails, the record is put back, so memory always equals the last file saved.
// It also keeps the link code, which never reaches the file.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/timefmt.h"
#include "config/data.h"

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

  // A deep copy of the record; the caller's to change.
  Data Get() const;
  // Runs change with the write lock held, then saves. change must not call the store.
  base::Status Update(const std::function<base::Status(Data&)>& change);

  // Lookups under the read lock; each gives a copy, or none.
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

  // The current link code and its expiry, made anew when there is none or it expired.
  std::pair<std::string, base::Time> LinkCode(base::Time now);
  // Throws the current code away and gives a new one.
  std::pair<std::string, base::Time> NewLinkCode(base::Time now);
  // Whether text is the current, unexpired code; an accepted code is used up.
  bool UseLinkCode(std::string_view text, base::Time now);

 private:
  explicit Store(std::string path) : path_(std::move(path)) {}
  base::Status save() const;
  static std::string newCode();

  std::string path_;
  mutable std::shared_mutex mu_;
  Data data_;
  std::mutex codeMu_;
  std::string linkCode_;
  base::Time codeExpires_{};
};

// The display name of a shared folder: the last element of the path, or the whole path for
// the top of the file system.
std::string displayName(std::string_view absPath);

}  // namespace config
