// Folders and files of a shared folder as one archive (ZIP or POSIX pax tar), produced piece
// by piece as the reader asks for it: no temporary file, nothing read ahead of what is sent,
// and memory bounded whatever the tree (a fixed buffer, the walk's own, and for ZIP the
// central directory held compressed until the end).
//
// What goes in follows a copy's rules: the one walker (paths::WalkTree) reads the tree, so
// links are never followed nor included, entries of other kinds (pipes, sockets, devices) are
// left out, and so are temporary names at every depth, the helper's own folders, and the names
// hidden at the top of a shared folder (its bin among them) when the shared folder itself is
// archived. Every folder is an entry, so empty ones are kept.
//
// ZIP: entries stored (no compression), names flagged UTF-8 where they are, DOS and Unix
// modification times, a data descriptor after each file (its CRC-32 computed as the bytes pass),
// and ZIP64 records wherever a size, an offset or the count of entries passes what the classic
// fields hold. Tar: ustar headers, with pax records for long or non-ASCII names and large sizes.
//
// An item that cannot be read (a file that cannot be opened or read, a folder that cannot be
// listed, a file that shrank under a tar header) ends the archive at once with Failed: no
// central directory or end blocks follow, so no reader takes a silently partial archive.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "paths/pinned.h"

namespace archive {

enum class Format { Zip, Tar };

// The next piece of an archive.
struct Piece {
  enum class Kind {
    Bytes,   // send bytes
    File,    // send length bytes of the open file fd from offset (sendfile)
    End,     // the archive is complete
    Failed,  // the archive cannot be completed: cut the stream without completing it
  };
  Kind kind = Kind::End;
  std::string_view bytes;  // Bytes: valid until the next call of Next
  int fd = -1;             // File: open until the next call of Next
  std::int64_t offset = 0;
  std::int64_t length = 0;
  base::Error error;  // Failed: what could not be read, and why
};

// One item to put in: a canonical place in the shared folder ("" for the shared folder itself,
// whose top-level hidden names stay out) and the name it has at the top of the archive.
struct Item {
  std::string rel;
  std::string name;
};

class Producer {
 public:
  // Items are reached, when their turn comes, through root's pinned access (following a link
  // as a download does, and only inside the shared folder). Nothing is read before the first
  // call of Next.
  Producer(paths::Root root, std::vector<Item> items, Format format);
  // Stops the walk wherever it is, closing every descriptor it holds.
  ~Producer();
  Producer(const Producer&) = delete;
  Producer& operator=(const Producer&) = delete;

  // The next piece; after End or Failed, the same again. Not thread-safe: one reader at a time
  // (any thread).
  Piece Next();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace archive
