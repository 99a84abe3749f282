// Unicode text rules the helper needs in several places, on top of utf8proc: case folding for
// comparisons that ignore letter case, lower case, and trimming of Unicode white space.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// One code point at the start of a text: its value and its length in bytes. When the bytes
// there are not valid UTF-8 (overlong forms and surrogates included), valid is false and the
// length is 1, so callers can step over the bad byte.
struct Rune {
  char32_t cp = 0;
  std::size_t len = 1;
  bool valid = false;
};
// s must not be empty.
Rune DecodeRune(std::string_view s);
bool ValidUTF8(std::string_view s);

// Full Unicode case folding; invalid UTF-8 bytes are kept as they are.
std::string CaseFold(std::string_view s);
// Lower case of every letter.
std::string ToLower(std::string_view s);
// Upper case of every letter.
std::string ToUpper(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);
// Removes leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);
bool IsSpace(char32_t c);
// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrint(char32_t c);

}  // namespace base
