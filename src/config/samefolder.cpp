#include "config/samefolder.h"

#include <unistd.h>

#include <cerrno>

#include "base/pathclean.h"
#include "base/unicode.h"

namespace config {

bool IgnoresCase(std::string_view path) {
#ifdef _PC_CASE_SENSITIVE
  std::string p = base::CleanPath(path);
  for (;;) {
    errno = 0;
    const long sensitive = ::pathconf(p.c_str(), _PC_CASE_SENSITIVE);
    if (sensitive >= 0 || errno != ENOENT) return sensitive == 0;
    const auto slash = p.find_last_of('/');
    if (slash == std::string::npos || p == "/") return false;
    p = slash == 0 ? "/" : p.substr(0, slash);
  }
#else
  // Linux volumes tell case apart, but for the rare one mounted from another system.
  (void)path;
  return false;
#endif
}

std::string FolderKey(std::string_view path) {
  const std::string clean = base::CleanPath(path);
  return IgnoresCase(clean) ? base::CaseFold(clean) : clean;
}

}  // namespace config
