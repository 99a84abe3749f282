// Unicode text rules the helper needs in several places, on top of utf8proc: case folding for
// comparisons that ignore letter case, lower case, and trimming of Unicode white space.
#pragma once

#include <string>
#include <string_view>

namespace base {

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
