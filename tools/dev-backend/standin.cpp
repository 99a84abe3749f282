#include "standin.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>

namespace devbackend {

namespace {

constexpr std::string_view kReadme = "README";
constexpr size_t kTarBlock = 512;
constexpr size_t kStoredBlockMax = 65535;  // the largest stored deflate block

// CRC-32 of IEEE 802.3, as gzip and zip use it.
std::uint32_t crc32(std::string_view data) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < t.size(); ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

void le16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
void le32(std::string& out, std::uint32_t v) {
  le16(out, v & 0xFFFF);
  le16(out, v >> 16);
}

// A ustar archive of one regular file.
std::string tar(std::string_view name, std::string_view content) {
  std::string h(kTarBlock, '\0');
  auto put = [&](size_t at, std::string_view s) { h.replace(at, s.size(), s); };
  put(0, name);
  put(100, "0000644");
  put(108, "0000000");
  put(116, "0000000");
  put(124, fmt::format("{:011o}", content.size()));
  put(136, "00000000000");
  put(148, "        ");  // the checksum counts its own field as spaces
  h[156] = '0';
  put(257, "ustar");
  put(263, "00");
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  put(148, fmt::format("{:06o}", sum));
  h[154] = '\0';
  std::string out = h;
  out += content;
  out.append((kTarBlock - content.size() % kTarBlock) % kTarBlock, '\0');
  out.append(2 * kTarBlock, '\0');
  return out;
}

// data in the gzip format, in stored (uncompressed) deflate blocks.
std::string gzip(std::string_view data) {
  std::string out = {'\x1f', '\x8b', '\x08', '\0', '\0', '\0', '\0', '\0', '\0', '\x03'};
  size_t at = 0;
  do {
    const size_t n = std::min(kStoredBlockMax, data.size() - at);
    const bool last = at + n == data.size();
    out += static_cast<char>(last ? 1 : 0);
    le16(out, static_cast<std::uint32_t>(n));
    le16(out, static_cast<std::uint32_t>(~n & 0xFFFF));
    out += data.substr(at, n);
    at += n;
  } while (at < data.size());
  le32(out, crc32(data));
  le32(out, static_cast<std::uint32_t>(data.size()));
  return out;
}

// A zip archive of one stored file.
std::string zip(std::string_view name, std::string_view content) {
  const std::uint32_t crc = crc32(content), size = static_cast<std::uint32_t>(content.size());
  const std::uint32_t nameLen = static_cast<std::uint32_t>(name.size());
  constexpr std::uint32_t kVersion = 20, kDate = (0 << 9) | (1 << 5) | 1;  // 1980-01-01
  auto common = [&](std::string& out) {
    le16(out, kVersion);
    le16(out, 0);  // flags
    le16(out, 0);  // stored
    le16(out, 0);  // time
    le16(out, kDate);
    le32(out, crc);
    le32(out, size);
    le32(out, size);
    le16(out, nameLen);
    le16(out, 0);  // extra
  };
  std::string out;
  le32(out, 0x04034b50);
  common(out);
  out += name;
  out += content;
  const std::uint32_t central = static_cast<std::uint32_t>(out.size());
  le32(out, 0x02014b50);
  le16(out, kVersion);  // made by
  common(out);
  le16(out, 0);  // comment
  le16(out, 0);  // disk
  le16(out, 0);  // internal attributes
  le32(out, 0);  // external attributes
  le32(out, 0);  // offset of the local header
  out += name;
  const std::uint32_t centralSize = static_cast<std::uint32_t>(out.size()) - central;
  le32(out, 0x06054b50);
  le16(out, 0);
  le16(out, 0);
  le16(out, 1);
  le16(out, 1);
  le32(out, centralSize);
  le32(out, central);
  le16(out, 0);
  return out;
}

bool tarball(std::string_view name) { return name.ends_with(".tar.gz") || name.ends_with(".tgz"); }

}  // namespace

std::string StandInText(std::string_view version) {
  return fmt::format(
      "vantry-helper {}: a stand-in download from the development backend.\n"
      "It shows that the update notice's link can be followed; it holds no program.\n",
      version);
}

std::string StandInPackage(std::string_view name, std::string_view version) {
  const std::string text = StandInText(version);
  if (tarball(name)) return gzip(tar(kReadme, text));
  if (name.ends_with(".zip")) return zip(kReadme, text);
  return text;
}

std::string_view StandInType(std::string_view name) {
  if (tarball(name)) return "application/gzip";
  if (name.ends_with(".zip")) return "application/zip";
  return "text/plain; charset=utf-8";
}

}  // namespace devbackend
