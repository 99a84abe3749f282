#include "thumbs/png.h"

#include <array>

namespace thumbs {

namespace {

constexpr std::string_view kSignature{"\x89PNG\r\n\x1a\n", 8};
// Length, type, and the 13 bytes of IHDR's data, then its CRC.
constexpr std::size_t kIHDRData = 13;
constexpr std::size_t kChunkOverhead = 12;  // length, type, CRC
constexpr std::size_t kIHDREnd = kSignature.size() + kChunkOverhead + kIHDRData;
constexpr std::size_t kMaxKeyword = 79;

constexpr std::array<std::uint32_t, 256> makeTable() {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
    t[n] = c;
  }
  return t;
}
constexpr auto kTable = makeTable();

std::uint32_t readBE(std::string_view s, std::size_t at) {
  return (std::uint32_t(std::uint8_t(s[at])) << 24) | (std::uint32_t(std::uint8_t(s[at + 1])) << 16) |
         (std::uint32_t(std::uint8_t(s[at + 2])) << 8) | std::uint32_t(std::uint8_t(s[at + 3]));
}

void appendBE(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(char((v >> shift) & 0xff));
}

}  // namespace

std::uint32_t Crc32(std::string_view bytes) {
  std::uint32_t c = 0xffffffffu;
  for (unsigned char b : bytes) c = kTable[(c ^ b) & 0xff] ^ (c >> 8);
  return c ^ 0xffffffffu;
}

bool LooksLikePNG(std::string_view bytes) {
  return bytes.size() >= kIHDREnd && bytes.starts_with(kSignature) && readBE(bytes, 8) == kIHDRData &&
         bytes.substr(12, 4) == "IHDR";
}

std::optional<std::string> WithText(std::string_view png,
                                    const std::vector<std::pair<std::string, std::string>>& text) {
  if (!LooksLikePNG(png)) return std::nullopt;
  std::string out(png.substr(0, kIHDREnd));
  for (const auto& [key, value] : text) {
    if (key.empty() || key.size() > kMaxKeyword || key.find('\0') != std::string::npos ||
        value.find('\0') != std::string::npos) {
      return std::nullopt;
    }
    std::string body = "tEXt" + key;
    body.push_back('\0');
    body += value;
    appendBE(out, std::uint32_t(body.size() - 4));
    out += body;
    appendBE(out, Crc32(body));
  }
  out += png.substr(kIHDREnd);
  return out;
}

std::optional<std::map<std::string, std::string>> TextOf(std::string_view png) {
  if (!LooksLikePNG(png)) return std::nullopt;
  std::map<std::string, std::string> found;
  std::size_t at = kSignature.size();
  while (at + kChunkOverhead <= png.size()) {
    const std::uint32_t length = readBE(png, at);
    if (length > png.size() - at - kChunkOverhead) return std::nullopt;
    const std::string_view typeAndData = png.substr(at + 4, 4 + std::size_t(length));
    const std::string_view type = typeAndData.substr(0, 4);
    // The picture's data is the bulk of the file and none of ours to check.
    if (type == "IDAT" || type == "IEND") return found;
    if (readBE(png, at + 8 + length) != Crc32(typeAndData)) return std::nullopt;
    if (type == "tEXt") {
      const std::string_view data = typeAndData.substr(4);
      const std::size_t zero = data.find('\0');
      if (zero != std::string_view::npos && zero > 0) {
        found.emplace(std::string(data.substr(0, zero)), std::string(data.substr(zero + 1)));
      }
    }
    at += kChunkOverhead + length;
  }
  return std::nullopt;
}

}  // namespace thumbs
