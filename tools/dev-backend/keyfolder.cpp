#include "keyfolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/random.h"

namespace devbackend {

namespace fs = std::filesystem;

base::Result<std::string> DefaultDir() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) return std::string(x) + "/VantryDevBackend";
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h) + "/.config/VantryDevBackend";
  return base::Fail("neither XDG_CONFIG_HOME nor HOME is set: pass -dir");
}

namespace {

base::Result<auth::Minter> readSeed(const std::string& path) {
  std::ifstream in(path);
  if (!in) return base::FailErrno("read " + path);
  std::stringstream s;
  s << in.rdbuf();
  auto m = auth::Minter::FromSeedHex(s.str());
  if (!m) return std::unexpected(m.error().Wrap(path));
  return m;
}

base::Status writeAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::FailErrno("write " + path);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

base::Result<auth::Minter> LoadOrCreateKey(const std::string& dir) {
  const std::string path = dir + "/" + std::string(kSeedFile);
  if (::access(path.c_str(), F_OK) == 0) return readSeed(path);

  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    fs::create_directories(fs::path(dir).parent_path(), ec);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return base::FailErrno("make " + dir);
  }
  // Written to a file of this start's own, then linked into place: link(2) never replaces
  // a seed that another start put there first, and a reader never sees half a seed.
  std::string tmp = dir + "/.seed-" + base::RandomHex(8);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return base::FailErrno("create " + tmp);
  base::Status st = writeAll(fd, base::RandomHex(32) + "\n", tmp);
  if (st && ::fsync(fd) != 0) st = base::FailErrno("sync " + tmp);
  if (::close(fd) != 0 && st) st = base::FailErrno("close " + tmp);
  if (st && ::link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST) st = base::FailErrno("link " + path);
  ::unlink(tmp.c_str());
  BASE_TRY(st);
  return readSeed(path);
}

}  // namespace devbackend
