// Making one thumbnail with libvips, inside the decoder process only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace decode {

// Pictures larger than this are refused from their header, before any pixel is decoded.
inline constexpr std::uint64_t kMaxPixels = 100'000'000;

// Readies the library: one worker per decoder (the pool gives parallelism), no operation
// cache, only the trusted loaders, and one small picture made so that everything the library
// loads lazily is loaded before the sandbox closes. False when the library cannot start.
bool Start(const char* program);

// The PNG of the picture in the open file, longer side size (never enlarged), turned upright
// by its EXIF orientation; nullopt when the file holds no picture of an accepted format, is
// larger than kMaxPixels. A file cut short gives the part that is there (the library's own
// choice): a copy still arriving shows what has come so far, and its next modification time
// makes the cached thumbnail stale.
std::optional<std::string> Thumbnail(int file, std::uint32_t size);

}  // namespace decode
