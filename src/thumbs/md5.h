// MD5 (RFC 1321), only because the freedesktop thumbnail cache names each thumbnail by the MD5
// of its file's URI. Not for anything that needs a secure digest.
#pragma once

#include <string>
#include <string_view>

namespace thumbs {

// The 32 lower-case hexadecimal digits of the MD5 of bytes.
std::string MD5Hex(std::string_view bytes);

}  // namespace thumbs
