#include "auth/base64.h"

#include <sodium.h>

namespace auth {

namespace {

int variant(Base64 form) {
  switch (form) {
    case Base64::Std: return sodium_base64_VARIANT_ORIGINAL;
    case Base64::StdRaw: return sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
    case Base64::Url: return sodium_base64_VARIANT_URLSAFE;
    case Base64::UrlRaw: return sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  }
  return sodium_base64_VARIANT_ORIGINAL;
}

}  // namespace

std::optional<std::vector<unsigned char>> DecodeBase64(std::string_view text, Base64 form, bool skipLineEnds) {
  // libsodium looks characters up in the ignore list with strchr, which also finds the list's
  // terminating NUL: without this check a NUL inside the text would be skipped silently.
  if (skipLineEnds && text.find('\0') != std::string_view::npos) return std::nullopt;
  std::vector<unsigned char> out(text.size() / 4 * 3 + 3);
  size_t len = 0;
  // No end pointer: libsodium then fails unless it consumed the whole text.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), skipLineEnds ? "\r\n" : nullptr, &len,
                        nullptr, variant(form)) != 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

std::string EncodeBase64(std::span<const unsigned char> bytes, Base64 form) {
  int v = variant(form);
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), v), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), v);
  out.resize(out.size() - 1);  // the encoder's terminating NUL
  return out;
}

}  // namespace auth
