#include "desktop/exe.h"

#include <unistd.h>

#include <climits>

namespace desktop {

std::string withoutReplacedMark(std::string reported, const std::function<bool(const std::string&)>& exists) {
  if (reported.ends_with(kReplacedMark) && !exists(reported)) reported.resize(reported.size() - kReplacedMark.size());
  return reported;
}

std::string absoluteFrom(std::string_view reported, std::string_view cwd) {
  if (reported.starts_with('/')) return std::string(reported);
  if (reported.starts_with("./")) reported.remove_prefix(2);
  std::string out(cwd);
  if (!out.ends_with('/')) out += '/';
  return out + std::string(reported);
}

base::Result<std::string> ExecutablePath() {
  auto reported = reportedExecutable();
  BASE_TRY(reported);
  if (reported->starts_with('/')) return reported;
  char cwd[PATH_MAX];
  if (!::getcwd(cwd, sizeof cwd)) return base::FailErrno("working folder");
  return absoluteFrom(*reported, cwd);
}

}  // namespace desktop
