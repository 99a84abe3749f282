#include "archive/format.h"

#include <sys/stat.h>
#include <time.h>

#include <libdeflate.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>

#include "base/unicode.h"

namespace archive {

namespace {

constexpr std::uint64_t k32 = 0xFFFFFFFF;
constexpr std::uint64_t k16 = 0xFFFF;
// Held directory records are packed in blocks of about this many bytes.
constexpr std::size_t kHeldBlock = 64 * 1024;
// Fast enough to cost nothing beside the reads; the records of a tree shrink severalfold.
constexpr int kHeldLevel = 6;

constexpr std::uint16_t kVersion = 20;    // stored entries, folders, data descriptors
constexpr std::uint16_t kVersion64 = 45;  // ZIP64
constexpr std::uint16_t kMadeBy = (3 << 8) | kVersion64;  // Unix
constexpr std::uint16_t kFlagDescriptor = 0x0008;
constexpr std::uint16_t kFlagUTF8 = 0x0800;
constexpr std::uint16_t kExtraZip64 = 0x0001;
constexpr std::uint16_t kExtraTime = 0x5455;  // the Unix modification time

void put16(std::string& s, std::uint64_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& s, std::uint64_t v) {
  put16(s, v & 0xFFFF);
  put16(s, (v >> 16) & 0xFFFF);
}
void put64(std::string& s, std::uint64_t v) {
  put32(s, v & k32);
  put32(s, v >> 32);
}

std::int64_t unixSeconds(base::Time t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

// The MS-DOS date and time (local time, two-second steps) of t, within the years it holds.
struct DosTime {
  std::uint16_t time = 0;
  std::uint16_t date = (1 << 5) | 1;  // 1980-01-01
};
DosTime dosTime(base::Time t) {
  const time_t secs = static_cast<time_t>(unixSeconds(t));
  struct tm tm;
  DosTime d;
  if (!::localtime_r(&secs, &tm) || tm.tm_year < 80) return d;
  if (tm.tm_year > 207)
    return {static_cast<std::uint16_t>((23 << 11) | (59 << 5) | 29),
            static_cast<std::uint16_t>((127 << 9) | (12 << 5) | 31)};
  d.time = static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  d.date = static_cast<std::uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  return d;
}

bool fitsTime32(std::int64_t secs) {
  return secs >= std::numeric_limits<std::int32_t>::min() && secs <= std::numeric_limits<std::int32_t>::max();
}

std::uint16_t flagsOf(std::string_view name, bool folder) {
  std::uint16_t f = folder ? 0 : kFlagDescriptor;
  // A name that is not UTF-8 (a Linux name may be any bytes) keeps its bytes without the flag.
  if (base::ValidUTF8(name)) f |= kFlagUTF8;
  return f;
}

std::uint32_t unixMode(const paths::Info& info) { return (info.IsFolder() ? S_IFDIR : S_IFREG) | (info.mode & 0777); }

// The local header of an entry: sizes and CRC left for its data descriptor, or zero (a folder).
void localHeader(std::string& out, std::string_view name, const paths::Info& info, bool folder, bool zip64) {
  const DosTime dos = dosTime(info.modified);
  const std::int64_t secs = unixSeconds(info.modified);
  const bool time = fitsTime32(secs);
  put32(out, 0x04034b50);
  put16(out, zip64 ? kVersion64 : kVersion);
  put16(out, flagsOf(name, folder));
  put16(out, 0);  // stored
  put16(out, dos.time);
  put16(out, dos.date);
  put32(out, 0);                  // CRC: in the descriptor
  put32(out, zip64 ? k32 : 0);    // sizes: in the descriptor
  put32(out, zip64 ? k32 : 0);
  put16(out, name.size());
  put16(out, (zip64 ? 20 : 0) + (time ? 9 : 0));
  out += name;
  if (zip64) {
    put16(out, kExtraZip64);
    put16(out, 16);
    put64(out, 0);
    put64(out, 0);
  }
  if (time) {
    put16(out, kExtraTime);
    put16(out, 5);
    out += '\x01';
    put32(out, static_cast<std::uint32_t>(static_cast<std::int32_t>(secs)));
  }
}

// Tar fields: octal digits and a zero byte filling width; false when the value does not fit.
bool octal(char* field, std::size_t width, std::uint64_t v) {
  char buf[32];
  const int n =
      std::snprintf(buf, sizeof buf, "%0*llo", static_cast<int>(width - 1), static_cast<unsigned long long>(v));
  if (n < 0 || static_cast<std::size_t>(n) > width - 1) return false;
  std::memcpy(field, buf, width - 1);
  field[width - 1] = '\0';
  return true;
}

// One pax record: "<length> <key>=<value>\n", the length counting itself.
void paxRecord(std::string& out, std::string_view key, std::string_view value) {
  const std::size_t rest = 1 + key.size() + 1 + value.size() + 1;
  std::size_t len = rest + 1;
  while (std::to_string(len).size() + rest != len) ++len;
  out += std::to_string(len);
  out += ' ';
  out += key;
  out += '=';
  out += value;
  out += '\n';
}

constexpr std::uint64_t kTarOctal11 = 077777777777ULL;

// One ustar header block of name (cut to its field), appended to out.
void ustar(std::string& out, std::string_view name, std::uint32_t mode, std::uint64_t size, std::int64_t mtime,
           char type) {
  char h[kTarBlock] = {};
  std::memcpy(h, name.data(), std::min<std::size_t>(name.size(), 100));
  octal(h + 100, 8, mode & 07777);
  octal(h + 108, 8, 0);
  octal(h + 116, 8, 0);
  if (!octal(h + 124, 12, size)) {
    // Base-256, as readers take it where the pax size record is not read.
    h[124] = static_cast<char>(0x80);
    for (int i = 0; i < 8; ++i) h[135 - i] = static_cast<char>((size >> (8 * i)) & 0xFF);
  }
  octal(h + 136, 12, static_cast<std::uint64_t>(std::clamp<std::int64_t>(mtime, 0, kTarOctal11)));
  std::memset(h + 148, ' ', 8);
  h[156] = type;
  std::memcpy(h + 257, "ustar", 6);
  std::memcpy(h + 263, "00", 2);
  octal(h + 329, 8, 0);
  octal(h + 337, 8, 0);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::snprintf(h + 148, 8, "%06o", sum);
  h[155] = ' ';
  out.append(h, sizeof h);
}

}  // namespace

void TarHeader(std::string& out, std::string_view name, const paths::Info& info, std::int64_t size) {
  const bool folder = info.IsFolder();
  std::string path(name);
  if (folder) path += '/';
  const std::int64_t mtime = unixSeconds(info.modified);
  const std::uint64_t bytes = folder ? 0 : static_cast<std::uint64_t>(size);
  std::string pax;
  const bool ascii = std::all_of(path.begin(), path.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (path.size() > 100 || !ascii) paxRecord(pax, "path", path);
  if (bytes > kTarOctal11) paxRecord(pax, "size", std::to_string(bytes));
  if (mtime < 0 || static_cast<std::uint64_t>(mtime) > kTarOctal11) paxRecord(pax, "mtime", std::to_string(mtime));
  if (!pax.empty()) {
    const std::size_t slash = name.rfind('/');
    std::string paxName = "PaxHeaders/" + std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
    ustar(out, paxName, 0644, pax.size(), std::clamp<std::int64_t>(mtime, 0, kTarOctal11), 'x');
    out += pax;
    out.append(static_cast<std::size_t>((kTarBlock - static_cast<std::int64_t>(pax.size()) % kTarBlock) % kTarBlock),
               '\0');
  }
  ustar(out, path, info.mode, bytes, mtime, folder ? '5' : '0');
}

ZipDirectory::~ZipDirectory() {
  if (packer_) libdeflate_free_compressor(packer_);
}

std::optional<ZipDirectory::Open> ZipDirectory::FileHeader(std::string& out, std::string_view name,
                                                           const paths::Info& info, std::uint64_t offset) {
  if (name.size() > k16) return std::nullopt;
  Open e{std::string(name), offset, static_cast<std::uint64_t>(info.size) >= k32, info};
  localHeader(out, name, info, false, e.zip64);
  return e;
}

void ZipDirectory::FileDone(std::string& out, const Open& entry, std::uint32_t crc, std::uint64_t size) {
  put32(out, 0x08074b50);
  put32(out, crc);
  if (entry.zip64) {
    put64(out, size);
    put64(out, size);
  } else {
    put32(out, size);
    put32(out, size);
  }
  hold(entry, false, crc, size);
}

bool ZipDirectory::FolderHeader(std::string& out, std::string_view name, const paths::Info& info,
                                std::uint64_t offset) {
  if (name.size() + 1 > k16) return false;
  Open e{std::string(name) + "/", offset, false, info};
  localHeader(out, e.name, info, true, false);
  hold(e, true, 0, 0);
  return true;
}

void ZipDirectory::hold(const Open& e, bool folder, std::uint32_t crc, std::uint64_t size) {
  const DosTime dos = dosTime(e.info.modified);
  const std::int64_t secs = unixSeconds(e.info.modified);
  const bool time = fitsTime32(secs);
  const bool bigSize = size >= k32;
  const bool bigOffset = e.offset >= k32;
  const std::size_t extra64 = (bigSize ? 16 : 0) + (bigOffset ? 8 : 0);
  std::string& s = staging_;
  put32(s, 0x02014b50);
  put16(s, kMadeBy);
  put16(s, extra64 || e.zip64 ? kVersion64 : kVersion);
  put16(s, flagsOf(e.name, folder));
  put16(s, 0);
  put16(s, dos.time);
  put16(s, dos.date);
  put32(s, crc);
  put32(s, bigSize ? k32 : size);
  put32(s, bigSize ? k32 : size);
  put16(s, e.name.size());
  put16(s, (extra64 ? 4 + extra64 : 0) + (time ? 9 : 0));
  put16(s, 0);  // comment
  put16(s, 0);  // disk
  put16(s, 0);  // internal attributes
  put32(s, (static_cast<std::uint64_t>(unixMode(e.info)) << 16) | (folder ? 0x10 : 0));
  put32(s, bigOffset ? k32 : e.offset);
  s += e.name;
  if (extra64) {
    put16(s, kExtraZip64);
    put16(s, extra64);
    if (bigSize) {
      put64(s, size);
      put64(s, size);
    }
    if (bigOffset) put64(s, e.offset);
  }
  if (time) {
    put16(s, kExtraTime);
    put16(s, 5);
    s += '\x01';
    put32(s, static_cast<std::uint32_t>(static_cast<std::int32_t>(secs)));
  }
  ++count_;
  if (staging_.size() >= kHeldBlock) seal();
}

void ZipDirectory::seal() {
  if (staging_.empty()) return;
  if (!packer_) packer_ = libdeflate_alloc_compressor(kHeldLevel);
  Block b;
  b.raw = staging_.size();
  if (packer_) {
    b.packed.resize(libdeflate_deflate_compress_bound(packer_, staging_.size()));
    const std::size_t n =
        libdeflate_deflate_compress(packer_, staging_.data(), staging_.size(), b.packed.data(), b.packed.size());
    b.packed.resize(n);
  }
  if (b.packed.empty()) {
    b.packed = staging_;  // no compressor: held as it is
    b.raw = 0;
  }
  b.packed.shrink_to_fit();
  blocks_.push_back(std::move(b));
  staging_.clear();
}

bool ZipDirectory::Finish(std::uint64_t offset, const std::function<bool(std::string_view)>& emit) {
  if (packer_) {
    libdeflate_free_compressor(packer_);
    packer_ = nullptr;
  }
  std::uint64_t size = 0;
  if (!blocks_.empty()) {
    libdeflate_decompressor* unpacker = libdeflate_alloc_decompressor();
    if (!unpacker) return false;
    std::string raw;
    bool ok = true;
    for (Block& b : blocks_) {
      if (b.raw == 0) {
        raw = std::move(b.packed);
      } else {
        raw.resize(b.raw);
        std::size_t got = 0;
        ok = libdeflate_deflate_decompress(unpacker, b.packed.data(), b.packed.size(), raw.data(), raw.size(), &got) ==
                 LIBDEFLATE_SUCCESS &&
             got == b.raw;
      }
      std::string().swap(b.packed);
      if (!ok || !emit(raw)) {
        ok = false;
        break;
      }
      size += raw.size();
    }
    libdeflate_free_decompressor(unpacker);
    if (!ok) return false;
  }
  size += staging_.size();
  if (!staging_.empty() && !emit(staging_)) return false;
  std::string end;
  const bool big = count_ >= k16 || offset >= k32 || size >= k32;
  if (big) {
    const std::uint64_t at = offset + size;
    put32(end, 0x06064b50);
    put64(end, 44);
    put16(end, kMadeBy);
    put16(end, kVersion64);
    put32(end, 0);
    put32(end, 0);
    put64(end, count_);
    put64(end, count_);
    put64(end, size);
    put64(end, offset);
    put32(end, 0x07064b50);
    put32(end, 0);
    put64(end, at);
    put32(end, 1);
  }
  put32(end, 0x06054b50);
  put16(end, 0);
  put16(end, 0);
  put16(end, std::min(count_, k16));
  put16(end, std::min(count_, k16));
  put32(end, std::min(size, k32));
  put32(end, std::min(offset, k32));
  put16(end, 0);
  return emit(end);
}

}  // namespace archive
