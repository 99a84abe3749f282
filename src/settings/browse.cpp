// GET /admin/browse: the folder walk of the settings page's share card. It starts at a short
// list of places (the home folder, the whole computer, the mounted volumes) and goes down one
// level a request, listing only real folders: links, files and the helper's own hidden names
// never show.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <tuple>

#include "base/pathclean.h"
#include "base/unicode.h"
#include "config/samefolder.h"
#include "core/reply.h"
#include "i18n/i18n.h"
#include "paths/paths.h"
#include "settings/admin.h"
#include "settings/places.h"

namespace server {

namespace json = base::json;

namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// Names of the sub-folders of dir, unsorted. A folder that cannot be listed is an error.
base::Result<std::vector<std::string>> subFolders(const std::string& dir) {
  std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
  if (!d) return base::FailErrno("open " + dir);
  std::vector<std::string> out;
  errno = 0;
  while (dirent* e = ::readdir(d.get())) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool folder = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      folder = ::fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (folder) out.emplace_back(name);
    errno = 0;
  }
  if (errno != 0) return base::FailErrno("read " + dir);
  return out;
}

// Every entry of dir, sorted by name; none when it cannot be read.
std::vector<std::string> entriesOf(const std::string& dir) {
  std::vector<std::string> out;
  std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
  if (!d) return out;
  while (dirent* e = ::readdir(d.get())) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") out.emplace_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A folder of the reply; its key equals a shared folder's key in the settings state exactly
// when the two are one folder (config::FolderKey), which the page marks as already shared.
json::object item(std::string_view name, std::string_view path) {
  json::object o;
  o["key"] = config::FolderKey(path);
  o["name"] = name;
  o["path"] = path;
  return o;
}

}  // namespace

std::vector<Place> DefaultPlaces(std::string_view home, std::span<const std::string> volumeFolders,
                                 const PlaceNames& names) {
  std::vector<Place> out;
  if (!home.empty()) out.push_back({names.home, base::CleanPath(home)});
  out.push_back({names.computer, "/"});
  for (const auto& folder : volumeFolders)
    for (const auto& name : entriesOf(folder)) out.push_back({name, paths::Join(folder, name)});
  return out;
}

std::vector<Place> AdminArea::startPlaces() const {
  if (!places_.empty()) return places_;
  const char* home = std::getenv("HOME");
  const std::string lang = i18n::Choose(cfg.Snapshot()->Lang);
  return DefaultPlaces(home ? home : "", VolumeFolders(),
                       PlaceNames{i18n::T(lang, "place.home"), i18n::T(lang, "place.computer")});
}

bool AdminArea::isPlace(std::string_view path) const {
  const std::string cleaned = base::CleanPath(path);
  for (const auto& p : places_)
    if (base::EqualFold(base::CleanPath(p.path), cleaned)) return true;
  return false;
}

void AdminArea::browse(http::Request& r, http::Response& w) {
  const std::string asked = r.Query("path");
  if (asked.empty()) {
    json::array folders;
    for (const auto& p : startPlaces()) folders.push_back(item(p.name, p.path));
    json::object o;
    o["folders"] = std::move(folders);
    o["path"] = "";
    return writeJSON(w, 200, o);
  }
  // A NUL byte would cut the name the system sees short of the one answered for.
  auto path = asked.find('\0') == std::string::npos ? base::AbsPath(asked) : base::Fail("NUL in path");
  if (!path) return failErr(w, badRequest("That is not a folder"));
  auto names = subFolders(*path);
  if (!names) return failErr(w, names.error());
  std::erase_if(*names, [](const std::string& n) { return paths::IsHiddenName(n) || n.starts_with('$'); });
  // A person looks for their own folders first: the hidden ones (".cache", ".config") come
  // after them, each group in lower-cased name order.
  struct Keyed {
    bool hidden;
    std::string key, name;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(names->size());
  for (auto& n : *names) keyed.push_back({n.starts_with('.'), base::ToLower(n), std::move(n)});
  std::sort(keyed.begin(), keyed.end(),
            [](const Keyed& a, const Keyed& b) { return std::tie(a.hidden, a.key) < std::tie(b.hidden, b.key); });
  json::array folders;
  for (const auto& k : keyed) folders.push_back(item(k.name, paths::Join(*path, k.name)));

  std::string parent = paths::DirName(*path);
  if (parent == *path || isPlace(*path)) parent.clear();
  json::object o;
  o["folders"] = std::move(folders);
  o["key"] = config::FolderKey(*path);
  o["parent"] = parent;
  o["path"] = *path;
  writeJSON(w, 200, o);
}

}  // namespace server
