// The recycle bin's manifest and journal: reading them (a record whose item is gone left out,
// a journal line a crash cut short skipped), writing the manifest whole in one atomic step,
// appending to the journal and folding it into the manifest.
#include "files/manifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "base/random.h"
#include "paths/atomic.h"
#include "paths/paths.h"
#include "paths/platform.h"
#include "paths/sys.h"

namespace server {

namespace json = base::json;

namespace {

constexpr std::size_t kIDBytes = 8;
constexpr mode_t kManifestMode = 0644;
// Bytes read from the manifest per step.
constexpr std::size_t kReadPiece = 64 * 1024;

base::Result<std::string> readAll(int fd) {
  std::string out;
  std::string piece(kReadPiece, '\0');
  for (;;) {
    ssize_t n = paths::sys::read(fd, piece.data(), piece.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::FailErrno("read the recycle manifest");
    }
    if (n == 0) return out;
    out.append(piece.data(), static_cast<std::size_t>(n));
  }
}

base::Result<recycled> decodeRecord(const json::value& item) {
  if (!item.is_object()) return base::Fail("recycle manifest: a record is not an object");
  recycled r;
  std::string deletedAt;
  base::ObjectReader in(item.get_object(), "recycle record");
  in.Str("id", r.ID)
      .Str("name", r.Name)
      .Str("from", r.From)
      .Str("type", r.Type)
      .Int("size", r.Size)
      .Str("deletedAt", deletedAt);
  BASE_TRY(in.Done());
  auto at = base::ParseRFC3339(deletedAt);
  if (!at) return std::unexpected(at.error().Wrap("recycle record"));
  r.DeletedAt = *at;
  return r;
}

base::Result<std::vector<recycled>> decodeManifest(std::string_view text) {
  auto v = base::ParseJSON(text);
  if (!v) return std::unexpected(v.error().Wrap("recycle manifest"));
  if (!v->is_array()) return base::Fail("recycle manifest: not a list");
  std::vector<recycled> out;
  out.reserve(v->get_array().size());
  for (const auto& item : v->get_array()) {
    BASE_ASSIGN_OR_RETURN(auto r, decodeRecord(item));
    out.push_back(std::move(r));
  }
  return out;
}

// Appends to records the journal's records that are not among them yet (a journal whose fold
// was cut short repeats records of the manifest). Only whole lines count: a last line without
// its line end, or a line that does not decode, is what a crash cut short and is left out.
void applyJournal(std::string_view text, std::vector<recycled>& records) {
  std::set<std::string, std::less<>> known;
  for (const auto& r : records) known.insert(r.ID);
  for (auto end = text.find('\n'); end != std::string_view::npos; end = text.find('\n')) {
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    if (line.empty()) continue;
    auto v = base::ParseJSON(line);
    if (!v) continue;
    auto r = decodeRecord(*v);
    if (!r || !known.insert(r->ID).second) continue;
    records.push_back(std::move(*r));
  }
}

}  // namespace

bool InBin(const paths::Dir& bin, const recycled& r) {
  auto folder = bin.SubNoFollow(r.ID);
  if (!folder) {
    const auto& e = folder.error();
    return !(e.Is(base::ErrKind::NotFound) || e.Is(base::ErrKind::Outside) || e.code == ENOTDIR || e.code == ELOOP);
  }
  auto item = folder->Lstat(r.Name);
  return item || !(item.error().Is(base::ErrKind::NotFound) || item.error().Is(base::ErrKind::Outside));
}

json::object ToJSON(const recycled& r) {
  json::object o;
  o.reserve(6);
  o["id"] = r.ID;
  o["name"] = r.Name;
  o["from"] = r.From;
  o["type"] = r.Type;
  o["size"] = r.Size;
  o["deletedAt"] = base::FormatRFC3339(r.DeletedAt);
  return o;
}

std::string randomID() { return base::RandomHex(kIDBytes); }

base::Result<paths::Dir> openBin(const paths::Root& root, bool make) {
  auto top = paths::OpenDir(root, "");
  if (!top) return top;
  if (make) {
    if (auto made = top->Mkdir(paths::kRecycleDir, kBinMode); !made && !made.error().Is(base::ErrKind::Exists)) {
      return std::unexpected(made.error());
    }
  }
  return top->SubNoFollow(paths::kRecycleDir);
}

namespace {

ManifestStamp stampOf(const struct stat& st) {
  const struct timespec changed = paths::platform::changedSpec(st);
  return ManifestStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                       static_cast<std::int64_t>(st.st_size), static_cast<std::int64_t>(changed.tv_sec),
                       static_cast<std::int64_t>(changed.tv_nsec)};
}

// Opens name in the bin for reading, never through a link: the descriptor and its stat; an
// invalid descriptor when it is missing.
base::Result<std::pair<paths::Fd, struct stat>> openBinFile(const paths::Dir& bin, std::string_view name) {
  const std::string n(name);
  paths::Fd fd(paths::sys::openat(bin.FdNum(), n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st{};
  if (!fd.Valid()) {
    if (errno == ENOENT) return std::pair{paths::Fd(), st};
    return base::FailErrno("open the recycle " + n);
  }
  if (::fstat(fd.Get(), &st) != 0) return base::FailErrno("open the recycle " + n);
  if (!S_ISREG(st.st_mode)) return base::Fail("the recycle " + n + " is not a file");
  return std::pair{std::move(fd), st};
}

// The opening of the manifest's list and its close: "[", a line end and one indentation
// before each record, a line end before "]".
constexpr std::string_view kListOpen = "[\n  ";
constexpr std::string_view kListClose = "\n]";

// The record's text as it stands in the manifest's list, at the list's first indentation.
std::string encodeRecord(const recycled& r) {
  const std::string list = base::EncodeJSONIndent(json::array{ToJSON(r)});
  return list.substr(kListOpen.size(), list.size() - kListOpen.size() - kListClose.size());
}

// The manifest's text, as the encoder writes the whole list, from the records' texts (each
// encoded now if it was not yet).
std::string manifestText(std::vector<KeptRecord>& records) {
  if (records.empty()) return "[]";
  std::size_t size = kListClose.size();
  for (auto& k : records) {
    if (k.text.empty()) k.text = encodeRecord(k.rec);
    size += k.text.size() + kListOpen.size();
  }
  std::string out;
  out.reserve(size);
  out += '[';
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i) out += ',';
    out += kListOpen.substr(1);
    out += records[i].text;
  }
  out += kListClose;
  return out;
}

// Replaces the bin's manifest with text; the stamp of the file now under the manifest's name,
// none when it cannot be examined once written.
base::Result<std::optional<ManifestStamp>> putManifest(const paths::Dir& bin, std::string_view text) {
  paths::AtomicOptions how;
  how.mode = kManifestMode;
  how.tempName = kManifestTemp;
  BASE_ASSIGN_OR_RETURN(auto file, paths::AtomicFile::Begin(bin, kManifest, how));
  BASE_TRY(file.Write(text));
  // The file itself, held past its commit: the rename changes its change time, so it is
  // examined once it is under the manifest's name.
  paths::Fd held(::fcntl(file.FdNum(), F_DUPFD_CLOEXEC, 0));
  BASE_TRY(file.Commit());
  struct stat st;
  if (!held.Valid() || ::fstat(held.Get(), &st) != 0) return std::optional<ManifestStamp>();
  return std::optional<ManifestStamp>(stampOf(st));
}

}  // namespace

base::Result<LoadedManifest> LoadManifest(const paths::Dir& bin) {
  LoadedManifest out;
  BASE_ASSIGN_OR_RETURN(auto manifest, openBinFile(bin, kManifest));
  if (manifest.first.Valid()) {
    BASE_ASSIGN_OR_RETURN(auto text, readAll(manifest.first.Get()));
    BASE_ASSIGN_OR_RETURN(auto records, decodeManifest(text));
    out.stamp = stampOf(manifest.second);
    out.records = std::move(records);
  }
  BASE_ASSIGN_OR_RETURN(auto journal, openBinFile(bin, kJournal));
  if (journal.first.Valid()) {
    BASE_ASSIGN_OR_RETURN(auto text, readAll(journal.first.Get()));
    applyJournal(text, out.records);
    out.journal = stampOf(journal.second);
    out.journalTorn = !text.empty() && text.back() != '\n';
  }
  return out;
}

base::Result<std::vector<recycled>> readManifest(const paths::Root& root) {
  auto bin = openBin(root, false);
  if (!bin) {
    if (bin.error().Is(base::ErrKind::NotFound)) return std::vector<recycled>{};
    return std::unexpected(bin.error());
  }
  BASE_ASSIGN_OR_RETURN(auto loaded, LoadManifest(*bin));
  std::erase_if(loaded.records, [&](const recycled& r) { return !InBin(*bin, r); });
  return std::move(loaded.records);
}

base::Status writeManifest(const paths::Root& root, const std::vector<recycled>& records) {
  BASE_ASSIGN_OR_RETURN(auto bin, openBin(root, true));
  std::vector<KeptRecord> kept;
  kept.reserve(records.size());
  for (const auto& r : records) kept.push_back(KeptRecord{r, {}});
  BASE_TRY(putManifest(bin, manifestText(kept)));
  return {};
}

namespace {

// The stamp of the bin's file name as one stat finds it; all zero when it is missing, none
// when it cannot be examined.
std::optional<ManifestStamp> stampAt(const paths::Dir& bin, std::string_view name) {
  const std::string n(name);
  struct stat st;
  if (::fstatat(bin.FdNum(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return stampOf(st);
  if (errno == ENOENT) return ManifestStamp{};
  return std::nullopt;
}

}  // namespace

bool Unchanged(const paths::Dir& bin, const BinRecords& held) {
  return held.valid && stampAt(bin, kManifest) == held.stamp && stampAt(bin, kJournal) == held.journal;
}

base::Status FoldJournal(const paths::Dir& bin, BinRecords& held) {
  held.valid = false;  // until the new manifest is known to be the file on disk
  BASE_ASSIGN_OR_RETURN(auto stamp, putManifest(bin, manifestText(held.records)));
  const std::string journal(kJournal);
  const bool cleared =
      held.journal == ManifestStamp{} || paths::sys::unlinkat(bin.FdNum(), journal.c_str(), 0) == 0 || errno == ENOENT;
  held.journal = {};
  held.journalTorn = false;
  held.saved = held.records.size();
  if (stamp && cleared) {
    held.stamp = *stamp;
    held.valid = true;
  }
  return {};
}

base::Status AppendJournal(const paths::Dir& bin, BinRecords& held) {
  held.valid = false;
  std::string lines = held.journalTorn ? "\n" : "";
  for (std::size_t i = held.saved; i < held.records.size(); ++i) {
    lines += base::EncodeJSON(ToJSON(held.records[i].rec));
    lines += '\n';
  }
  const std::string name(kJournal);
  const bool fresh = held.journal == ManifestStamp{};
  paths::Fd fd(paths::sys::openat(bin.FdNum(), name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                                  kManifestMode));
  if (!fd.Valid()) return base::FailErrno("open the recycle journal");
  if (fresh && paths::sys::fchmod(fd.Get(), kManifestMode) != 0) return base::FailErrno("open the recycle journal");
  for (std::string_view rest = lines; !rest.empty();) {
    const ssize_t n = paths::sys::write(fd.Get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::FailErrno("write the recycle journal");
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (paths::sys::fsync(fd.Get()) != 0) return base::FailErrno("flush the recycle journal");
  if (fresh) BASE_TRY(bin.Sync());
  struct stat st;
  if (::fstat(fd.Get(), &st) != 0) return {};  // written: only the held records are not believed
  held.journal = stampOf(st);
  held.journalTorn = false;
  held.saved = held.records.size();
  held.valid = true;
  return {};
}

}  // namespace server
