// The records of the two archive forms, written into a string as an entry is reached: ZIP's
// local headers, data descriptors, central directory and end records, and tar's ustar headers
// with their pax extended records. Private to the archive library.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "paths/pinned.h"

struct libdeflate_compressor;

namespace archive {

inline constexpr std::int64_t kTarBlock = 512;

// Appends the ustar header of one entry (a folder when info says so, with "/" after its name;
// else a regular file of size bytes), led by a pax extended header where the name is longer
// than ustar holds or not ASCII, or the size or time does not fit its field.
void TarHeader(std::string& out, std::string_view name, const paths::Info& info, std::int64_t size);

// The ZIP form: the local records go out as each entry is reached, and each entry's central
// directory record is held (compressed, in blocks) until Finish writes them all.
class ZipDirectory {
 public:
  ZipDirectory() = default;
  ~ZipDirectory();
  ZipDirectory(const ZipDirectory&) = delete;
  ZipDirectory& operator=(const ZipDirectory&) = delete;

  // A file's entry between its local header and its data descriptor.
  struct Open {
    std::string name;
    std::uint64_t offset = 0;  // of its local header in the archive
    bool zip64 = false;        // sizes of 8 bytes in its descriptor
    paths::Info info;
  };

  // The local header of a file whose contents follow (of at most info.size bytes), at offset.
  // Nothing when the name does not fit a ZIP entry.
  std::optional<Open> FileHeader(std::string& out, std::string_view name, const paths::Info& info,
                                 std::uint64_t offset);
  // The data descriptor after its contents; the entry's record is held for the directory.
  void FileDone(std::string& out, const Open& entry, std::uint32_t crc, std::uint64_t size);
  // The local header of a folder (name without its "/"); false when the name does not fit.
  bool FolderHeader(std::string& out, std::string_view name, const paths::Info& info, std::uint64_t offset);
  // The central directory, which starts at offset, and the end records, through emit (false
  // ends it).
  bool Finish(std::uint64_t offset, const std::function<bool(std::string_view)>& emit);

 private:
  void hold(const Open& entry, bool folder, std::uint32_t crc, std::uint64_t size);
  void seal();

  struct Block {
    std::string packed;
    std::size_t raw = 0;
  };
  std::vector<Block> blocks_;
  std::string staging_;
  libdeflate_compressor* packer_ = nullptr;
  std::uint64_t count_ = 0;
};

}  // namespace archive
