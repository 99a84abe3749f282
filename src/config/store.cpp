#include "config/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/pathclean.h"
#include "base/random.h"
#include "base/unicode.h"

namespace config {

namespace {

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;
constexpr auto kCodeLifetime = std::chrono::minutes(10);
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
    if (auto s = mkdirAll(dir.substr(0, slash), mode); !s) return s;
  }
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return base::FailErrno("mkdir " + dir);
  return {};
}

base::Status writeAll(int fd, std::string_view bytes, const std::string& name) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::FailErrno("write " + name);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

base::Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::FailErrno("open " + path);
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return base::FailSys(e, "read " + path);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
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
  auto text = readFile(s->path_);
  if (text) {
    auto data = DecodeData(*text);
    BASE_TRY(data);
    s->data_ = std::move(*data);
  } else if (text.error().code != ENOENT) {
    return std::unexpected(text.error());
  }
  Data& d = s->data_;
  bool changed = !text;  // a new file is written with its defaults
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
  if (changed) {
    BASE_TRY(s->save());
  }
  return s;
}

base::Status Store::save() const {
  size_t slash = path_.find_last_of('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path_.substr(0, slash);
  if (auto s = mkdirAll(dir, kFolderMode); !s) return s;
  std::string bytes = EncodeData(data_);
  std::string tmp = path_ + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode);
  if (fd < 0) return base::FailErrno("open " + tmp);
  base::Status st = writeAll(fd, bytes, tmp);
  if (st && ::fchmod(fd, kFileMode) != 0) st = base::FailErrno("chmod " + tmp);
  if (st && ::fsync(fd) != 0) st = base::FailErrno("sync " + tmp);
  if (::close(fd) != 0 && st) st = base::FailErrno("close " + tmp);
  if (!st) return st;
  if (::rename(tmp.c_str(), path_.c_str()) != 0) return base::FailErrno("rename " + tmp + " " + path_);
  // The rename is durable only once the folder is flushed.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Data Store::Get() const {
  std::shared_lock lock(mu_);
  return data_;  // every member is a value: the copy shares nothing
}

base::Status Store::Update(const std::function<base::Status(Data&)>& change) {
  std::unique_lock lock(mu_);
  Data kept = data_;
  if (auto s = change(data_); !s) {
    data_ = std::move(kept);
    return s;
  }
  if (auto s = save(); !s) {
    data_ = std::move(kept);
    return s;
  }
  return {};
}

std::optional<config::Root> Store::Root(std::string_view id) const {
  std::shared_lock lock(mu_);
  for (const auto& r : data_.Roots)
    if (r.ID == id) return r;
  return std::nullopt;
}

std::optional<config::Link> Store::Link(std::string_view id) const {
  std::shared_lock lock(mu_);
  for (const auto& l : data_.Links)
    if (l.ID == id) return l;
  return std::nullopt;
}

std::optional<config::Link> Store::LinkFor(std::string_view ownerID, std::string_view workspace) const {
  std::shared_lock lock(mu_);
  for (const auto& l : data_.Links)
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
    std::string folded = base::CaseFold(*abs);
    for (const auto& r : d.Roots) {
      if (r.LinkID == linkID && base::CaseFold(base::CleanPath(r.Path)) == folded) {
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
