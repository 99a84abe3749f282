// The few things the helper reads and writes inside a PNG without decoding it: the signature,
// and the tEXt chunks in which the freedesktop thumbnail cache records what a thumbnail shows.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace thumbs {

// The CRC-32 of PNG chunks (ISO 3309, the same as zlib's).
std::uint32_t Crc32(std::string_view bytes);

// Whether bytes begin with the PNG signature and a whole IHDR chunk.
bool LooksLikePNG(std::string_view bytes);

// png with one tEXt chunk per (keyword, text) pair put right after IHDR; nullopt when png is
// not a PNG. Keywords are Latin-1 words of 1 to 79 bytes without a zero byte; text holds no
// zero byte.
std::optional<std::string> WithText(std::string_view png, const std::vector<std::pair<std::string, std::string>>& text);

// The tEXt chunks of png, keyword to text (the first of a repeated keyword wins), read up to
// the first IDAT; nullopt when png is not a well-formed PNG up to there.
std::optional<std::map<std::string, std::string>> TextOf(std::string_view png);

}  // namespace thumbs
