#include "base/html.h"

namespace base {

void AppendEscapedHTML(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
}

std::string EscapeHTML(std::string_view s) {
  std::string out;
  AppendEscapedHTML(out, s);
  return out;
}

}  // namespace base
