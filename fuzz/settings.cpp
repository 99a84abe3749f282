// The settings file's decoding: the file is the user's to edit, so any bytes may be in it.
// What DecodeData accepts must be written by EncodeData so that it reads back the same, and
// writing that again gives the same text: a save never changes or loses what was read.
#include <cstdint>
#include <string>

#include "check.h"
#include "config/data.h"

namespace {

// Everything the file keeps; the older layout's single link is read but never written.
bool sameKept(const config::Data& a, const config::Data& b) {
  return a.HelperID == b.HelperID && a.Port == b.Port && a.APIBase == b.APIBase &&
         a.AllowedOrigins == b.AllowedOrigins && a.AllowedOrigins.Null() == b.AllowedOrigins.Null() &&
         a.PublicKeys == b.PublicKeys && a.PublicKeys.Null() == b.PublicKeys.Null() && a.Roots == b.Roots &&
         a.Roots.Null() == b.Roots.Null() && a.Links == b.Links && a.Links.Null() == b.Links.Null() &&
         a.Pending == b.Pending && a.AdminSecret == b.AdminSecret && a.Lang == b.Lang;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using fuzz::Check;
  auto d = config::DecodeData(fuzz::Text(data, size));
  if (!d) return 0;
  std::string text = config::EncodeData(*d);
  auto back = config::DecodeData(text);
  Check(back.has_value(), "the written settings read back");
  Check(sameKept(*d, *back), "the written settings hold what was read");
  Check(config::EncodeData(*back) == text, "writing the settings again gives the same text");
  return 0;
}
