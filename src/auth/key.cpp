#include "auth/key.h"

#include <algorithm>

#include "auth/base64.h"
#include "base/unicode.h"

namespace auth {

base::Result<PublicKey> ParsePublicKey(std::string_view text) {
  text = base::TrimSpace(text);
  for (Base64 form : {Base64::Std, Base64::StdRaw, Base64::Url, Base64::UrlRaw}) {
    auto bytes = DecodeBase64(text, form, /*skipLineEnds=*/true);
    if (!bytes || bytes->size() != PublicKey{}.size()) continue;
    PublicKey key;
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
  }
  return base::Fail(std::string(kErrNotPublicKey));
}

}  // namespace auth
