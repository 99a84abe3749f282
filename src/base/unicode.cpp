#include "base/unicode.h"

#include <utf8proc.h>

namespace base {

Rune DecodeRune(std::string_view s) {
  utf8proc_int32_t cp;
  utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                                        static_cast<utf8proc_ssize_t>(s.size()), &cp);
  if (n <= 0) return {};
  return {static_cast<char32_t>(cp), static_cast<std::size_t>(n), true};
}

bool ValidUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s.substr(i));
    if (!r.valid) return false;
    i += r.len;
  }
  return true;
}

namespace {

// Decodes each code point of s and appends f(code point) as UTF-8; bytes that are not valid
// UTF-8 are copied unchanged.
template <typename F>
std::string mapRunes(std::string_view s, F f) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s.substr(i));
    if (r.valid) f(out, static_cast<utf8proc_int32_t>(r.cp));
    else out += s[i];
    i += r.len;
  }
  return out;
}

void appendRune(std::string& out, utf8proc_int32_t cp) {
  utf8proc_uint8_t buf[4];
  utf8proc_ssize_t n = utf8proc_encode_char(cp, buf);
  out.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
}

}  // namespace

std::string CaseFold(std::string_view s) {
  return mapRunes(s, [](std::string& out, utf8proc_int32_t cp) {
    utf8proc_int32_t folded[8];
    int last = 0;
    utf8proc_ssize_t n = utf8proc_decompose_char(cp, folded, 8, UTF8PROC_CASEFOLD, &last);
    if (n <= 0 || n > 8) {
      appendRune(out, cp);
      return;
    }
    for (utf8proc_ssize_t i = 0; i < n; ++i) appendRune(out, folded[i]);
  });
}

std::string ToLower(std::string_view s) {
  return mapRunes(s, [](std::string& out, utf8proc_int32_t cp) { appendRune(out, utf8proc_tolower(cp)); });
}

std::string ToUpper(std::string_view s) {
  return mapRunes(s, [](std::string& out, utf8proc_int32_t cp) { appendRune(out, utf8proc_toupper(cp)); });
}

bool EqualFold(std::string_view a, std::string_view b) { return a == b || CaseFold(a) == CaseFold(b); }

bool IsSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0: return true;
  }
  if (c < 0x100) return false;
  return utf8proc_category(static_cast<utf8proc_int32_t>(c)) == UTF8PROC_CATEGORY_ZS || c == 0x2028 || c == 0x2029;
}

bool IsPrint(char32_t c) {
  if (c == ' ') return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO: return true;
    default: return false;
  }
}

std::string_view TrimSpace(std::string_view s) {
  auto rune = [&](size_t i, utf8proc_int32_t& cp) {
    return utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                            static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  };
  size_t start = 0;
  while (start < s.size()) {
    utf8proc_int32_t cp;
    utf8proc_ssize_t n = rune(start, cp);
    if (n <= 0 || !IsSpace(static_cast<char32_t>(cp))) break;
    start += static_cast<size_t>(n);
  }
  size_t end = s.size();
  while (end > start) {
    size_t k = end - 1;  // find the start of the last code point
    while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    utf8proc_int32_t cp;
    utf8proc_ssize_t n = rune(k, cp);
    if (n <= 0 || k + static_cast<size_t>(n) != end || !IsSpace(static_cast<char32_t>(cp))) break;
    end = k;
  }
  return s.substr(start, end - start);
}

}  // namespace base
