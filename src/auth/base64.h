// Base64 of RFC 4648 in its four forms, done by libsodium. Tokens use the URL-safe alphabet
// without padding; public-key texts may come in any of the four forms.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace auth {

enum class Base64 { Std, StdRaw, Url, UrlRaw };  // "Raw": without "=" padding

// The bytes that text encodes in that form, or none when any character of text is not part of
// it (trailing bits must be zero). With skipLineEnds, "\r" and "\n" anywhere are ignored.
std::optional<std::vector<unsigned char>> DecodeBase64(std::string_view text, Base64 form, bool skipLineEnds = false);
std::string EncodeBase64(std::span<const unsigned char> bytes, Base64 form);

}  // namespace auth
