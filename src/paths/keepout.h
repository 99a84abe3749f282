// The helper's own folders (its settings folder, its cache), which no file route may reach
// whatever a person shares: a share that holds them, a link or a bind mount to them, or another
// spelling of their path must not lead a request in.
//
// They are known by identity (device and inode), never by comparing path strings: the pinned
// file access asks Holds of every descriptor it confirms, listings and walks leave such folders
// out, and Above refuses a change that would carry one of them away (a move or removal of a
// folder above the settings).
//
// A folder can still be made anew at its path while the helper serves (a person removes the
// settings folder or clears the thumbnail cache, and the helper or the desktop makes it again).
// So each folder's path is kept too: Renew takes the identity of whatever folder now stands
// there, and the helper calls it whenever it makes one of its folders; Cleared, asked once by
// each request that opens a shared folder, renews every path first (one stat each). A folder
// that was once kept stays kept, held open so that its identity is never given to another.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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
  KeepOut(const KeepOut&) = delete;
  KeepOut& operator=(const KeepOut&) = delete;

  // Adds the folder at path (following links), held open for the life of this set, and keeps
  // its path. Safe while other threads use the set, like Renew.
  base::Status Add(std::string_view folder);
  // Takes the identity of the folder now at folder (a path Add was given), when it is not
  // kept yet: one the helper has just made, or one made anew there by anyone. A path where
  // no folder stands is no error.
  void Renew(std::string_view folder) const;
  bool Empty() const { return current()->ids.empty(); }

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
  // is, or when its place cannot be told; an error as Holds gives. Renews every kept path first.
  base::Result<std::optional<FolderId>> Cleared(int folderFd, std::string_view real) const;
  // Whether one of the folders lies inside the folder open at fd, or is it.
  bool Above(int folderFd) const;

 private:
  // What the set holds at one moment; never changed once published.
  struct State {
    std::vector<FolderId> ids;       // every folder kept so far
    std::vector<int> held;           // each of them open (descriptors of held_)
    std::vector<std::string> paths;  // the paths Add was given
  };
  const State* current() const { return state_.load(std::memory_order_acquire); }
  // Opens the folder at path and publishes a state with it, unless it is kept already.
  base::Status keep(std::string_view folder, bool newPath) const;
  base::Result<bool> holds(const State& s, int fd, const struct stat& st, const FolderId* clear,
                           std::string_view real) const;

  // Readers take the current state without a lock; every state published stays alive with the
  // set, since a reader may still use one (a new state comes only when a folder is made anew).
  mutable std::mutex mu_;  // guards states_, held_ and publishing
  mutable std::vector<std::unique_ptr<const State>> states_{[] {
    std::vector<std::unique_ptr<const State>> v;
    v.push_back(std::make_unique<const State>());
    return v;
  }()};
  mutable std::vector<Fd> held_;
  mutable std::atomic<const State*> state_{states_.front().get()};
};

}  // namespace paths
