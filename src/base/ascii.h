// Byte-wise text rules for protocol text (HTTP field names and values, media types, JSON
// keys, origins): letter case and white space of ASCII only. Bytes from 0x80 up are never
// changed, so UTF-8 passes through untouched; for text people read, see unicode.h.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace base {

constexpr char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// s with the letters A to Z in lower case.
inline std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerASCII(c);
  return out;
}

// Whether a and b are the same but for the letter case of A to Z.
constexpr bool EqualFoldASCII(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return LowerASCII(x) == LowerASCII(y); });
}

constexpr bool HasPrefixFoldASCII(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFoldASCII(s.substr(0, prefix.size()), prefix);
}

// Removes leading and trailing spaces, tabs, CRs and LFs.
constexpr std::string_view TrimSpaceASCII(std::string_view s) {
  constexpr auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Removes every trailing "/" (an origin or base address written with or without one).
constexpr std::string_view TrimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace base
