#include "paths/paths.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "base/pathclean.h"
#include "base/random.h"

namespace paths {

using base::CleanPath;

bool IsHiddenName(std::string_view name) {
  return std::find(hiddenNames.begin(), hiddenNames.end(), name) != hiddenNames.end();
}

std::string TempName(std::string_view prefix) { return std::string(prefix) + base::RandomHex(kTempRandomDigits / 2); }

bool IsTempName(std::string_view name) {
  return std::any_of(kTempPrefixes.begin(), kTempPrefixes.end(), [&](std::string_view p) {
    if (name.size() != p.size() + kTempRandomDigits || !name.starts_with(p)) return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(p.size()), name.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  });
}

bool HiddenAtTop(std::string_view rel) { return rel.find('/') == std::string_view::npos && IsHiddenName(rel); }

base::Result<std::vector<std::string>> Clean(std::string_view rel) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i <= rel.size()) {
    std::size_t j = rel.find_first_of("/\\", i);
    if (j == std::string_view::npos) j = rel.size();
    std::string_view piece = rel.substr(i, j - i);
    i = j + 1;
    if (piece.empty() || piece == ".") continue;
    if (piece == ".." || piece.find('\0') != std::string_view::npos) {
      return std::unexpected(ErrOutside);
    }
    // What an unfinished operation left is never reached by a request, as if it were not there.
    if (IsTempName(piece)) return base::FailSys(ENOENT, "examine " + std::string(piece));
    out.emplace_back(piece);
  }
  return out;
}

base::Result<std::string> cleanRel(std::string_view rel) {
  auto comps = Clean(rel);
  BASE_TRY(comps);
  std::string out;
  for (const auto& c : *comps) {
    if (!out.empty()) out += '/';
    out += c;
  }
  return out;
}

std::string Join(std::string_view base, std::span<const std::string> components) {
  std::string out(base);
  for (const auto& c : components) {
    if (c.empty()) continue;
    if (!out.empty()) out += '/';
    out += c;
  }
  return out.empty() ? std::string() : CleanPath(out);
}

std::string Join(std::string_view base, std::string_view name) {
  std::string one(name);
  return Join(base, std::span<const std::string>(&one, 1));
}

std::string DirName(std::string_view p) {
  auto slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return CleanPath(p.substr(0, slash + 1));
}

base::Result<std::string> Rel(std::string_view basePath, std::string_view targPath) {
  std::string base = CleanPath(basePath);
  std::string targ = CleanPath(targPath);
  if (targ == base) return std::string(".");
  if (base == ".") base.clear();
  const bool baseSlashed = !base.empty() && base[0] == '/';
  const bool targSlashed = !targ.empty() && targ[0] == '/';
  auto cannot = [&] {
    return base::Fail("cannot make " + std::string(targPath) + " relative to " + std::string(basePath));
  };
  if (baseSlashed != targSlashed) return cannot();
  // Step both to the first component where they differ.
  const std::size_t bl = base.size(), tl = targ.size();
  std::size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  for (;;) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    if (std::string_view(targ).substr(t0, ti - t0) != std::string_view(base).substr(b0, bi - b0)) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  if (std::string_view(base).substr(b0, bi - b0) == "..") return cannot();
  if (b0 != bl) {
    std::string out = "..";
    for (std::size_t k = b0; k < bl; ++k) {
      if (base[k] == '/') out += "/..";
    }
    if (t0 != tl) {
      out += '/';
      out += targ.substr(t0);
    }
    return out;
  }
  return targ.substr(t0);
}

bool Within(std::string_view base, std::string_view target) {
  auto rel = Rel(base, target);
  if (!rel) return false;
  if (*rel == ".") return true;
  if (rel->starts_with('/') || *rel == ".." || rel->starts_with("../")) return false;
  return true;
}

base::Result<std::string> relInside(std::string_view base, std::string_view path) {
  auto rel = Rel(base, path);
  BASE_TRY(rel);
  if (*rel == ".") return std::string();
  return rel;
}

namespace {

base::Result<std::string> realPath(const std::string& p) {
  std::unique_ptr<char, decltype(&std::free)> r(::realpath(p.c_str(), nullptr), &std::free);
  if (!r) return base::FailErrno("resolve " + p);
  return std::string(r.get());
}

}  // namespace

base::Result<std::string> evalExisting(std::string_view input) {
  std::string path = CleanPath(input);
  std::vector<std::string> missing;  // innermost last
  for (;;) {
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) break;
    if (errno != ENOENT) return base::FailErrno("examine " + path);
    std::string parent = DirName(path);
    if (parent == path) return std::string(input);
    auto slash = path.rfind('/');
    missing.push_back(path.substr(slash + 1));
    path = std::move(parent);
  }
  auto real = realPath(path);
  BASE_TRY(real);
  std::reverse(missing.begin(), missing.end());
  return Join(*real, missing);
}

base::Result<std::string> Resolve(std::string_view folder, std::string_view rel) {
  auto comps = Clean(rel);
  BASE_TRY(comps);
  std::string place = Join(folder, *comps);
  auto realFolder = realPath(std::string(folder));
  BASE_TRY(realFolder);
  auto realPlace = evalExisting(place);
  BASE_TRY(realPlace);
  if (!Within(*realFolder, *realPlace)) return std::unexpected(ErrOutside);
  return place;
}

}  // namespace paths
