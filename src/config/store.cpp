#include "config/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <atomic>
#include <chrono>

#include "base/pathclean.h"
#include "base/random.h"
#include "base/unicode.h"
#include "config/samefolder.h"
#include "paths/atomic.h"
#include "paths/platform.h"

namespace config {

namespace {

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;
constexpr auto kCodeLifetime = std::chrono::minutes(10);
// Snapshot looks at the file at most this often, unless a store of this process has saved
// since it last looked: a change that another process made is seen within this time.
constexpr std::int64_t kRecheckNanos = 10'000'000;
// Saves by every store of this process, counted once each is over (whether or not it
// succeeded): a Snapshot that sees the count move looks at the file at once.
std::atomic<std::uint64_t> gSaves{0};

std::int64_t steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
constexpr std::string_view kCodeAlphabet = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";
const char* const kDefaultOrigins[] = {"http://localhost:3013", "http://127.0.0.1:3013", "http://localhost:3000",
                                       "http://127.0.0.1:3000"};

// Creates dir and its missing parents with mode.
base::Status mkdirAll(const std::string& dir, mode_t mode) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::FailSys(ENOTDIR, "mkdir " + dir);
  }
  size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    BASE_TRY(mkdirAll(dir.substr(0, slash), mode));
  }
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return base::FailErrno("mkdir " + dir);
  return {};
}

base::Result<std::string> readAll(int fd, const std::string& name) {
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::FailErrno("read " + name);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Removes the temporary files that saves of name left in dir when their process died before
// finishing. Called under the lock between processes, when no save is under way.
void removeStaleTemporaries(const std::string& dir, const std::string& name) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  const std::string prefix = name + std::string(paths::kTempInfix);
  while (const dirent* e = ::readdir(d)) {
    if (std::string_view(e->d_name).starts_with(prefix)) ::unlinkat(::dirfd(d), e->d_name, 0);
  }
  ::closedir(d);
}

// Holds an flock on fd until it goes away.
class FileLock {
 public:
  static base::Result<FileLock> take(int fd, const std::string& name) {
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) return base::FailErrno("lock " + name);
    }
    return FileLock(fd);
  }
  FileLock(FileLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FileLock& operator=(FileLock&&) = delete;
  ~FileLock() {
    if (fd_ >= 0) ::flock(fd_, LOCK_UN);
  }

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_;
};

bool sameFile(int fd, const std::string& path) {
  struct stat held, there;
  return ::fstat(fd, &held) == 0 && ::stat(path.c_str(), &there) == 0 && held.st_dev == there.st_dev &&
         held.st_ino == there.st_ino;
}

// The lock between processes, taken on the lock file that stands at lockPath when it is held:
// a settings folder removed and made again (a person starting afresh) has a new lock file,
// which another process opens and takes, so a lock on the old one would guard nothing. makeFolder
// makes the settings folder again when it is gone.
base::Result<FileLock> lockAtPath(paths::Fd& lockFd, const std::string& lockPath,
                                  const std::function<base::Status()>& makeFolder) {
  for (int replaced = 0;; ++replaced) {
    if (!sameFile(lockFd.Get(), lockPath)) {
      BASE_TRY(makeFolder());
      paths::Fd fd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kFileMode));
      if (!fd.Valid()) return base::FailErrno("open " + lockPath);
      lockFd = std::move(fd);
    }
    auto lock = FileLock::take(lockFd.Get(), lockPath);
    BASE_TRY(lock);
    if (sameFile(lockFd.Get(), lockPath)) return lock;
    if (replaced == 100) return base::Fail("lock " + lockPath + ": the lock file keeps being replaced");
  }
}

// Fills in what a record needs and lacks (ids, the settings-page key, the port, the default
// origins) and migrates the single-link layout; says whether anything changed.
bool fillIn(Data& d) {
  bool changed = false;
  if (d.HelperID.empty()) d.HelperID = "h_" + randomHex(8), changed = true;
  if (d.AdminSecret.empty()) d.AdminSecret = randomHex(24), changed = true;
  if (d.Port == 0) d.Port = kDefaultPort, changed = true;
  if (d.AllowedOrigins.empty()) {
    d.AllowedOrigins.assign(std::begin(kDefaultOrigins), std::end(kDefaultOrigins));
    changed = true;
  }
  if (d.OldLink) {
    config::Link l = *d.OldLink;
    l.ID = "l_" + randomHex(6);
    for (auto& r : d.Roots)
      if (r.LinkID.empty()) r.LinkID = l.ID;
    d.Links.push_back(std::move(l));
    d.OldLink.reset();
    changed = true;
  }
  return changed;
}

}  // namespace

std::string randomHex(std::size_t n) { return base::RandomHex(n); }

std::string displayName(std::string_view absPath) {
  std::string_view p = absPath;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  size_t slash = p.find_last_of('/');
  std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (last.empty() || last == "/") return std::string(absPath);
  return std::string(last);
}

base::Result<std::unique_ptr<Store>> Store::Open(std::string path) {
  std::unique_ptr<Store> s(new Store(std::move(path)));
  size_t slash = s->path_.find_last_of('/');
  s->dir_ = slash == std::string::npos ? "." : slash == 0 ? "/" : s->path_.substr(0, slash);
  s->name_ = slash == std::string::npos ? s->path_ : s->path_.substr(slash + 1);
  BASE_TRY(mkdirAll(s->dir_, kFolderMode));
  const std::string lockPath = s->path_ + ".lock";
  s->lockFd_ = paths::Fd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kFileMode));
  if (!s->lockFd_.Valid()) return base::FailErrno("open " + lockPath);
  auto lock = FileLock::take(s->lockFd_.Get(), lockPath);
  BASE_TRY(lock);
  removeStaleTemporaries(s->dir_, s->name_);
  auto current = s->readCurrent();
  BASE_TRY(current);
  Current c = current->value_or(Current{});
  // A new file is written with its defaults; an existing one when defaults were filled in.
  if (!*current) fillIn(c.data), c.filled = true;
  if (c.filled) {
    auto saved = s->save(c.data);
    BASE_TRY(saved);
    c.stamp = *saved;
  }
  s->publish(std::move(c.data), c.stamp);
  return s;
}

Store::Stamp Store::stampOf(const struct stat& st) {
  auto ns = [](const struct timespec& ts) { return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec; };
  return Stamp{st.st_dev, st.st_ino, st.st_size, ns(paths::platform::modifiedSpec(st)),
               ns(paths::platform::changedSpec(st))};
}

base::Result<std::optional<Store::Current>> Store::readCurrent() const {
  paths::Fd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) {
    if (errno == ENOENT) return std::optional<Current>();
    return base::FailErrno("open " + path_);
  }
  struct stat st;
  if (::fstat(fd.Get(), &st) != 0) return base::FailErrno("examine " + path_);
  auto text = readAll(fd.Get(), path_);
  BASE_TRY(text);
  auto data = DecodeData(*text);
  BASE_TRY(data);
  Current c{std::move(*data), stampOf(st), false};
  c.filled = fillIn(c.data);
  return std::optional<Current>(std::move(c));
}

base::Result<Store::Stamp> Store::save(const Data& d) const {
  struct Counted {
    ~Counted() { gSaves.fetch_add(1); }
  } counted;
  BASE_TRY(mkdirAll(dir_, kFolderMode));
  if (folderMade_) folderMade_(dir_);
  auto root = paths::Root::Open(dir_);
  BASE_TRY(root);
  // Checked at every save, not only when the folder is made: the file holds the settings key
  // and every link secret, so nobody but the owner may reach into its folder.
  struct stat folder;
  if (::fstat(root->FdNum(), &folder) != 0) return base::FailErrno("examine " + dir_);
  if ((folder.st_mode & 07777) != kFolderMode && ::fchmod(root->FdNum(), kFolderMode) != 0) {
    return base::FailErrno("set the mode of " + dir_);
  }
  auto dir = paths::OpenDir(*root, "");
  BASE_TRY(dir);
  paths::AtomicOptions options;
  options.mode = kFileMode;
  BASE_TRY(paths::WriteAtomic(*dir, name_, EncodeData(d), options));
  // The lock between processes is held: the file in place is the one just written.
  struct stat st;
  if (::stat(path_.c_str(), &st) != 0) return base::FailErrno("examine " + path_);
  return stampOf(st);
}

void Store::publish(Data d, Stamp stamp) const {
  auto next = std::make_shared<const Data>(std::move(d));
  std::lock_guard lock(mu_);
  data_ = std::move(next);
  stamp_ = stamp;
}

std::shared_ptr<const Data> Store::Snapshot() const {
  const std::uint64_t saves = gSaves.load();
  const std::int64_t at = steadyNanos();
  if (saves == savesSeen_.load(std::memory_order_relaxed) &&
      at - lookedAt_.load(std::memory_order_relaxed) < kRecheckNanos) {
    std::lock_guard lock(mu_);
    return data_;
  }
  // Noted before the look: a save that ends after it moves the count again.
  savesSeen_.store(saves, std::memory_order_relaxed);
  lookedAt_.store(at, std::memory_order_relaxed);
  struct stat st;
  if (::stat(path_.c_str(), &st) == 0) {
    const Stamp now = stampOf(st);
    {
      std::lock_guard lock(mu_);
      if (now == stamp_) return data_;
    }
    // Another process replaced the file: read it. An unreadable or invalid file keeps the
    // record as it was, and is not read again until it changes once more.
    auto current = readCurrent();
    if (current && *current) {
      publish(std::move((*current)->data), (*current)->stamp);
    } else {
      std::lock_guard lock(mu_);
      stamp_ = now;
    }
  }
  std::lock_guard lock(mu_);
  return data_;
}

void Store::OnFolder(std::function<void(std::string_view folder)> made) {
  std::lock_guard writing(writeMu_);
  folderMade_ = std::move(made);
}

void Store::OnSaved(std::function<void()> saved) {
  std::lock_guard writing(writeMu_);
  saved_ = std::move(saved);
}

base::Status Store::Update(const std::function<base::Status(Data&)>& change) {
  std::lock_guard writing(writeMu_);
  auto lock = lockAtPath(lockFd_, path_ + ".lock", [this]() -> base::Status {
    BASE_TRY(mkdirAll(dir_, kFolderMode));
    if (folderMade_) folderMade_(dir_);
    return {};
  });
  BASE_TRY(lock);
  // Change what the file holds now, which may be another process's newer record.
  auto current = readCurrent();
  BASE_TRY(current);
  Current base;
  if (*current) {
    base = std::move(**current);
  } else {
    base.data = *Snapshot();  // the file is gone: the record in memory is written anew
  }
  Data next = base.data;
  base::Status result = change(next);
  if (result) {
    auto saved = save(next);
    if (saved) {
      publish(std::move(next), *saved);
      if (saved_) saved_();
      return {};
    }
    result = std::unexpected(saved.error());
  }
  if (*current) publish(std::move(base.data), base.stamp);
  return result;
}

std::optional<config::Root> Store::Root(std::string_view id) const {
  auto d = Snapshot();
  for (const auto& r : d->Roots)
    if (r.ID == id) return r;
  return std::nullopt;
}

std::optional<config::Link> Store::Link(std::string_view id) const {
  auto d = Snapshot();
  for (const auto& l : d->Links)
    if (l.ID == id) return l;
  return std::nullopt;
}

std::optional<config::Link> Store::LinkFor(std::string_view ownerID, std::string_view workspace) const {
  auto d = Snapshot();
  for (const auto& l : d->Links)
    if (l.OwnerID == ownerID && (l.Workspace == workspace || l.Workspace.empty())) return l;
  return std::nullopt;
}

base::Result<config::Root> Store::AddRoot(std::string_view path, std::string_view name, std::string_view linkID) {
  auto abs = base::AbsPath(path);
  BASE_TRY(abs);
  struct stat st;
  if (::stat(abs->c_str(), &st) != 0) return base::FailErrno("stat " + *abs);
  if (!S_ISDIR(st.st_mode)) return base::Fail("choose a folder or a drive");
  std::string shown(base::TrimSpace(name));
  if (shown.empty()) shown = std::string(base::TrimSpace(displayName(*abs)));
  config::Root result{"r_" + randomHex(6), shown, *abs, std::string(linkID)};
  auto s = Update([&](Data& d) -> base::Status {
    bool linked = false;
    for (const auto& l : d.Links) linked = linked || l.ID == linkID;
    if (!linked) return base::Fail("choose a linked account");
    const std::string key = FolderKey(*abs);
    for (const auto& r : d.Roots) {
      if (r.LinkID == linkID && FolderKey(r.Path) == key) {
        result = r;
        return {};
      }
    }
    d.Roots.push_back(result);
    return {};
  });
  BASE_TRY(s);
  return result;
}

base::Status Store::AddLink(const config::Link& link) {
  return Update([&](Data& d) -> base::Status {
    d.Links.push_back(link);
    if (!link.Secret.empty()) d.Pending.push_back({"linked", link.ID, link.Secret, ""});
    return {};
  });
}

base::Status Store::RemoveRoot(std::string_view id) {
  return Update([&](Data& d) -> base::Status {
    d.Roots.RemoveIf([&](const config::Root& r) {
      if (r.ID != id) return false;
      for (const auto& l : d.Links)
        if (l.ID == r.LinkID && !l.Secret.empty()) d.Pending.push_back({"share-removed", l.ID, l.Secret, r.ID});
      return true;
    });
    return {};
  });
}

base::Status Store::RemoveLink(std::string_view id) {
  return Update([&](Data& d) -> base::Status {
    d.Links.RemoveIf([&](const config::Link& l) {
      if (l.ID != id) return false;
      if (!l.Secret.empty()) d.Pending.push_back({"unlinked", l.ID, l.Secret, ""});
      return true;
    });
    d.Roots.RemoveIf([&](const config::Root& r) { return r.LinkID == id; });
    return {};
  });
}

base::Status Store::DropNotice(const Notice& notice) {
  return Update([&](Data& d) -> base::Status {
    std::erase(d.Pending, notice);
    return {};
  });
}

std::string Store::newCode() {
  std::string code;
  for (int i = 0; i < 8; ++i) {
    if (i == 4) code += '-';
    code += kCodeAlphabet[base::RandomBelow(static_cast<std::uint32_t>(kCodeAlphabet.size()))];
  }
  return code;
}

std::pair<std::string, base::Time> Store::LinkCode(base::Time now) {
  std::lock_guard lock(codeMu_);
  if (linkCode_.empty() || !(now < codeExpires_)) {
    linkCode_ = newCode();
    codeExpires_ = now + kCodeLifetime;
  }
  return {linkCode_, codeExpires_};
}

std::pair<std::string, base::Time> Store::NewLinkCode(base::Time now) {
  {
    std::lock_guard lock(codeMu_);
    linkCode_.clear();
  }
  return LinkCode(now);
}

bool Store::UseLinkCode(std::string_view text, base::Time now) {
  std::lock_guard lock(codeMu_);
  std::string normal;
  for (char c : base::TrimSpace(text))
    if (c != '-') normal += c;
  normal = base::ToUpper(normal);
  std::string current;
  for (char c : linkCode_)
    if (c != '-') current += c;
  bool ok = !linkCode_.empty() && now < codeExpires_ && !normal.empty() && normal == current;
  if (ok) linkCode_.clear();
  return ok;
}

}  // namespace config

#include "config/dirs.h"

namespace config {

base::Result<std::string> DefaultPath() {
  auto dir = UserConfigDir();
  BASE_TRY(dir);
  return *dir + "/VantryHelper/config.json";
}

}  // namespace config
