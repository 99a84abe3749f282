// The one swap that puts a staged item where an old one stood.
#include "paths/tree.h"

#include <cerrno>
#include <string>

#include "paths/paths.h"
#include "paths/platform.h"
#include "paths/tree_parts.h"

namespace paths {

base::Status PutInPlace(const Dir& dir, std::string_view staged, std::string_view name, std::stop_token stop) {
  BASE_TRY(checkName(staged));
  BASE_TRY(checkName(name));
  const std::string st(staged), n(name);
  auto there = lstatAt(dir.FdNum(), n);
  if (!there) {
    if (!there.error().Is(base::ErrKind::NotFound)) return std::unexpected(there.error());
    return Rename(dir, staged, dir, name, RenameMode::NoReplace);
  }
  if (sys::renameExchange(dir.FdNum(), st.c_str(), dir.FdNum(), n.c_str()) != 0) {
    const int err = errno;
    if (err != EINVAL && err != ENOSYS) return base::FailSys(err, "replace " + n);
    // A volume that cannot trade names: the old item steps aside under a hidden name first,
    // and comes back if the new one cannot take its place.
    const std::string aside = TempName(kAsidePrefix);
    BASE_TRY(Rename(dir, name, dir, aside, RenameMode::NoReplace));
    if (auto in = Rename(dir, staged, dir, name, RenameMode::NoReplace); !in) {
      (void)Rename(dir, aside, dir, name, RenameMode::NoReplace);
      return in;
    }
    Removal old{.stop = stop};
    (void)RemoveFirmly(dir.FdNum(), aside, old);
    return {};
  }
  // The new item is in place; the old one, now under the staged name, goes. What of it cannot
  // be removed keeps a temporary name, which is never shown and is cleared later.
  Removal old{.stop = stop};
  (void)RemoveFirmly(dir.FdNum(), st, old);
  return {};
}

}  // namespace paths
