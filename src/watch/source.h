// The kernel's notifications of changes inside folders, behind one small interface: inotify on
// Linux (source_linux.cpp), kqueue's EVFILT_VNODE on macOS (source_darwin.cpp), and a fake for
// tests (watch/fake.h). Knows nothing of shared folders, accounts or HTTP.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace watch {

// What a source says of one watched folder.
struct Raw {
  enum class Kind {
    Item,      // something in the folder appeared, changed, was renamed or went
    Gone,      // the folder itself was removed or renamed away; its watch has ended
    Overflow,  // the kernel dropped notifications: every watched folder may have changed
  };
  int watch = -1;  // the watch Add gave (-1 for Overflow)
  Kind kind = Kind::Item;
  std::string name;  // Item: the item's name in the folder, "" when the source cannot tell
};

class Source {
 public:
  virtual ~Source() = default;
  // Starts watching the folder held open at dirfd and gives its watch. The same folder added
  // twice gives the same watch (the caller counts its users). Fails with the system's error
  // when the kernel refuses (ENOSPC: no watch left).
  virtual base::Result<int> Add(int dirfd) = 0;
  // Ends a watch; a watch that has already ended (Gone) is no error.
  virtual void Remove(int watch) = 0;
  // A descriptor that poll(2) shows readable while notifications wait.
  virtual int Fd() const = 0;
  // Appends the notifications that wait, without blocking.
  virtual void Take(std::vector<Raw>& out) = 0;
};

// The platform's source: one per process (an inotify instance, a kqueue).
base::Result<std::unique_ptr<Source>> OpenSource();

// How many watches the process may hold: a share of the user's inotify limit, which the
// desktop's own programs share; a fixed bound where the platform sets none of its own.
size_t WatchBudget();

}  // namespace watch
