// Text written into HTML: "&", "<", ">", '"' and "'" as character references, so that it reads
// as text both between tags and inside a quoted attribute value.
#pragma once

#include <string>
#include <string_view>

namespace base {

void AppendEscapedHTML(std::string& out, std::string_view s);
std::string EscapeHTML(std::string_view s);

}  // namespace base
