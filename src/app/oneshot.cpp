#include "app/oneshot.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/unicode.h"

namespace app {

std::string QuoteString(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    base::Rune r = base::DecodeRune(s.substr(i));
    if (!r.valid) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    char32_t cp = r.cp;
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (base::IsPrint(cp)) out += s.substr(i, r.len);
        else if (cp < 0x80) out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
        else if (cp < 0x10000) out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
        else out += fmt::format("\\U{:08x}", static_cast<unsigned>(cp));
    }
    i += r.len;
  }
  return out + "\"";
}

std::string PadRight(std::string_view s, size_t width) {
  size_t runes = 0;
  for (char c : s) runes += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  std::string out(s);
  if (runes < width) out.append(width - runes, ' ');
  return out;
}

bool RunOneShot(const Options& o, config::Store& store, std::FILE* out) {
  if (o.uninstall) return true;  // nothing is installed on this platform
  if (!o.addRoot.empty()) {
    std::string linkID = o.link;
    if (linkID.empty()) {
      config::Data d = store.Get();
      if (d.Links.size() == 1) linkID = d.Links[0].ID;
    }
    auto root = store.AddRoot(o.addRoot, o.name, linkID);
    if (!root) base::Fatal(fmt::format("share {}: {}", o.addRoot, root.error().text));
    fmt::print(out, "Shared {} as {} (id {})\n", root->Path, QuoteString(root->Name), root->ID);
    return true;
  }
  if (!o.removeRoot.empty()) {
    if (auto s = store.RemoveRoot(o.removeRoot); !s) base::Fatal(s.error().text);
    fmt::print(out, "Stopped sharing {}\n", o.removeRoot);
    return true;
  }
  if (o.roots) {
    for (const auto& r : store.Get().Roots) fmt::print(out, "{}  {} {}\n", r.ID, PadRight(r.Name, 20), r.Path);
    return true;
  }
  if (o.unlink) {
    for (const auto& l : store.Get().Links)
      if (auto s = store.RemoveLink(l.ID); !s) base::Fatal(s.error().text);
    fmt::print(out, "Every linked account is forgotten; Vantry hears of it when the helper runs next.\n");
    return true;
  }
  return false;
}

}  // namespace app
