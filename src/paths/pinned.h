// File access pinned inside a shared folder: the one way the file service reaches the disk.
//
// A symbolic link inside a shared folder can be swapped while a request runs. So nothing here
// acts on a path string after checking it. A place's parent folder is opened (following
// links), and the open descriptor itself is asked where it lies; only a folder inside the
// shared folder's real path is used, and the last name is then acted on with the *at() calls
// relative to that descriptor, which no later swap can move. An item opened following a link
// (to read it or examine it) is confirmed the same way before anything of it is used.
//
// Places are canonical relative paths (see cleanRel); each is cleaned again here, so a
// refused component gives ErrOutside whatever the caller did. A place that leads out of the
// shared folder gives ErrOutside, also when its last components do not exist. Every other
// failure is a system error whose kind follows errno (NotFound for ENOENT, and so on).
//
// All types are move-only owners of descriptors; all operations may run on any number of
// threads at once, and a Root or Dir may be shared between threads that only read it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"
#include "paths/fd.h"
#include "paths/keepout.h"

namespace paths {

enum class Kind { Regular, Folder, Link, Other };

// What the file system records for one item.
struct Info {
  Kind kind = Kind::Other;
  std::uint32_t mode = 0;  // st_mode: type and permission bits
  std::int64_t size = 0;
  base::Time modified{};
  std::uint64_t device = 0;
  std::uint64_t inode = 0;

  bool IsFolder() const { return kind == Kind::Folder; }
  bool IsRegular() const { return kind == Kind::Regular; }
  bool IsLink() const { return kind == Kind::Link; }
  // The same item on disk (one inode), whatever names lead to it.
  bool SameItem(const Info& o) const { return device == o.device && inode == o.inode; }
};

// One entry of a listed folder, examined without following a link.
struct DirEntry {
  std::string name;
  Info info;
};

// An item open for reading, with what fstat said of it once open.
struct OpenFile {
  Fd fd;
  Info info;
};

// A new, exclusively created file and the name it got.
struct TempFile {
  Fd fd;
  std::string name;
};

// Whether a shared folder's path can be examined at this moment, following links.
bool Available(std::string_view folder);

// An open shared folder.
class Root {
 public:
  // Opens the folder at path (absolute), following links; its real path is read from the
  // open descriptor. NotFound when the folder is gone, another system error when it cannot
  // be opened as a folder.
  // With keepOut, every item reached from it is judged against those folders as well: one of
  // them, or anything inside one, is NotFound, as if it were not there (also the folder itself).
  // keepOut must outlive the Root and the Dirs opened from it.
  static base::Result<Root> Open(std::string_view path, const KeepOut* keepOut = nullptr);

  // The path the folder was opened by, lexically cleaned.
  const std::string& Path() const { return path_; }
  // The real path of the open folder at the time it was opened.
  const std::string& Real() const { return real_; }
  int FdNum() const { return fd_.Get(); }
  const KeepOut* Keeps() const { return keepOut_; }
  // The folder's identity, which keepOut cleared when it was opened (zeros without keepOut).
  const FolderId& Id() const { return id_; }

 private:
  Root(Fd fd, std::string path, std::string real, const KeepOut* keepOut, FolderId id)
      : fd_(std::move(fd)), path_(std::move(path)), real_(std::move(real)), keepOut_(keepOut), id_(id) {}
  Fd fd_;
  std::string path_;
  std::string real_;
  const KeepOut* keepOut_;
  FolderId id_;
};

// A folder confirmed, when it was opened, to lie inside a shared folder, held open so that
// every later call acts in exactly that folder. Name arguments are single components: an
// empty name, ".", "..", or one holding "/" or a zero byte gives ErrOutside.
class Dir {
 public:
  int FdNum() const { return fd_.Get(); }
  // Its real path when it was opened.
  const std::string& Real() const { return real_; }
  // The real path of the shared folder it lies in.
  const std::string& RootReal() const { return rootReal_; }
  // The helper's own folders this folder's items are judged against (its Root's), or none.
  const KeepOut* Keeps() const { return keepOut_; }

  // Refuses to act on the entry when it is one of the helper's own folders (NotFound, as if it
  // were not there) or a folder that holds one (Denied: moving or removing it would carry the
  // helper's state along). A missing entry, or any entry without kept-out folders, passes.
  base::Status Guard(std::string_view name) const;

  // This folder's own information.
  base::Result<Info> Self() const;
  // The entry itself, a link not followed.
  base::Result<Info> Lstat(std::string_view name) const;
  // What the entry leads to, following links; the target must lie inside the shared folder.
  base::Result<Info> Stat(std::string_view name) const;
  // Opens the entry for reading, following links, once it is confirmed inside the shared
  // folder. A folder can be opened too; the caller looks at info.
  base::Result<OpenFile> OpenRead(std::string_view name) const;
  // The subfolder, following links; the folder reached must lie inside the shared folder.
  base::Result<Dir> Sub(std::string_view name) const;
  // The subfolder only when the entry itself is a folder, never a link (ELOOP for a link,
  // ENOTDIR for anything else). For walks that must not leave the tree they walk.
  base::Result<Dir> SubNoFollow(std::string_view name) const;

  // The names in this folder (not "." and ".."), sorted by byte order.
  base::Result<std::vector<std::string>> Names() const;
  // The entries sorted by name, each examined without following a link; an entry that
  // vanishes before it is examined is left out.
  base::Result<std::vector<DirEntry>> List() const;
  // The same entries in the order the folder gives them, for a caller that sorts them its own
  // way; a large folder's entries are examined by up to walkers threads at once.
  base::Result<std::vector<DirEntry>> ListUnsorted(std::size_t walkers = 1) const;

  // mkdirat; EEXIST is returned as an Exists error for the caller to judge.
  base::Status Mkdir(std::string_view name, mode_t mode = 0755) const;
  // Opens the file for writing, never through a link (ELOOP): with exclusive, a new file
  // (Exists if the name is taken); otherwise created or cut to empty. New files get mode
  // (reduced by the umask); an existing one keeps its own.
  base::Result<Fd> Create(std::string_view name, mode_t mode, bool exclusive) const;
  // A new file named TempName(prefix) (prefix and a random hexadecimal part), created
  // exclusively with mode; a taken name is retried with another random part.
  base::Result<TempFile> CreateTemp(std::string_view prefix, mode_t mode = 0600) const;
  // Opens an existing regular file for writing at its end, never through a link (ELOOP), and
  // never cutting it: for a file that grows over several requests.
  base::Result<Fd> OpenAppend(std::string_view name) const;
  // The bytes still free for an ordinary user on this folder's volume.
  base::Result<std::int64_t> FreeBytes() const;
  // Removes the entry itself: a file or link, or a folder only when it is empty.
  base::Status Remove(std::string_view name) const;
  // Sets the entry's access and modification times, a link not followed.
  base::Status SetTimes(std::string_view name, base::Time accessed, base::Time modified) const;
  // Flushes the folder itself, so renames and new entries in it survive a crash.
  base::Status Sync() const;

 private:
  friend struct DirAccess;
  Dir(Fd fd, std::string real, std::string rootReal, const KeepOut* keepOut, FolderId rootId)
      : fd_(std::move(fd)),
        real_(std::move(real)),
        rootReal_(std::move(rootReal)),
        keepOut_(keepOut),
        rootId_(rootId) {}
  bool keptOut(const Info& info) const;
  Fd fd_;
  std::string real_;
  std::string rootReal_;
  const KeepOut* keepOut_;
  FolderId rootId_;  // the shared folder's, which keepOut_ cleared
};

// The parent folder of a place and the place's last name.
struct Parent {
  Dir dir;
  std::string name;
};

// Opens the parent folder of rel (following links) and confirms it inside the root. The
// shared folder itself (rel "") has no parent: BadRequest.
base::Result<Parent> OpenParent(const Root& root, std::string_view rel);
// Opens rel as a folder, following links ("" is the shared folder itself).
base::Result<Dir> OpenDir(const Root& root, std::string_view rel);
// Makes rel and any missing folders above it with mode (existing folders, and links to
// folders inside the root, are used as they are) and opens it.
base::Result<Dir> MakeDirs(const Root& root, std::string_view rel, mode_t mode = 0755);
// What rel leads to, following links ("" is the shared folder itself).
base::Result<Info> Stat(const Root& root, std::string_view rel);
// rel itself, a final link not followed ("" is the shared folder itself).
base::Result<Info> Lstat(const Root& root, std::string_view rel);
// Opens rel for reading, following links, once confirmed inside the root.
base::Result<OpenFile> OpenRead(const Root& root, std::string_view rel);

enum class RenameMode {
  // An existing file or link at the new name is replaced in one step; an existing folder
  // refuses with Exists unless it is the item itself (a case-only rename on a volume that
  // ignores letter case).
  Replace,
  // Anything at the new name refuses with Exists, decided in the same step as the rename,
  // unless it is the item itself (as above).
  NoReplace,
};
// Renames from/fromName to to/toName; the two folders may lie in different shared folders.
// Links are renamed themselves, never followed.
base::Status Rename(const Dir& from, std::string_view fromName, const Dir& to, std::string_view toName,
                    RenameMode mode);

}  // namespace paths
