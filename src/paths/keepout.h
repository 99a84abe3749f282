// The helper's own folders (its settings folder, its cache), which no file route may reach
// whatever a person shares: a share that holds them, a link or a bind mount to them, or another
// spelling of their path must not lead a request in.
//
// They are known by identity (device and inode), taken once when the helper starts, never by
// comparing path strings: the pinned file access asks Holds of every descriptor it confirms,
// listings and walks leave such folders out, and Above refuses a change that would carry one
// of them away (a move or removal of a folder above the settings), which would let the helper
// make a new, unknown settings folder at the old path.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "paths/fd.h"

namespace paths {

struct Info;

// A folder's identity: its device and inode.
using FolderId = std::pair<std::uint64_t, std::uint64_t>;

class KeepOut {
 public:
  KeepOut() = default;
  KeepOut(KeepOut&&) = default;
  KeepOut& operator=(KeepOut&&) = default;

  // Adds the folder at path (following links), held open for the life of this set. Only before
  // the set is shared with other threads.
  base::Status Add(std::string_view folder);
  bool Empty() const { return held_.empty(); }

  // Whether the item is one of the folders itself.
  bool Is(std::uint64_t device, std::uint64_t inode) const;
  bool Is(const Info& info) const;
  // Whether the item open at fd is one of the folders or lies inside one: fd itself, and every
  // folder above it up to the top of the file system (for a non-folder, the folder its path
  // names). An item whose place cannot be told counts as inside.
  // For an item inside a folder this set has already cleared (found to be neither one of its
  // folders nor inside one), clear names that folder and the climb ends there, since what
  // lies above it has been judged; real is the item's real path, when the caller has it. An
  // error (EMFILE, ENFILE) when the descriptors to tell its place ran out.
  base::Result<bool> Holds(int fd, const FolderId* clear = nullptr, std::string_view real = {}) const;
  // The identity of the folder open at folderFd, which the next Holds calls may take as clear,
  // when it is neither one of the folders nor inside one (real: its real path); nullopt when it
  // is, or when its place cannot be told; an error as Holds gives.
  base::Result<std::optional<FolderId>> Cleared(int folderFd, std::string_view real) const;
  // Whether one of the folders lies inside the folder open at fd, or is it.
  bool Above(int folderFd) const;

 private:
  base::Result<bool> holds(int fd, const struct stat& st, const FolderId* clear, std::string_view real) const;

  std::vector<FolderId> ids_;
  std::vector<Fd> held_;
};

}  // namespace paths
