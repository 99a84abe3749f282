#include "app/oneshot.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/unicode.h"

namespace app {

namespace {

// One linked account as the command line shows it: its id, then its name and e-mail when
// known, so that a person can tell two accounts apart and name one with -link.
std::string describe(const config::Link& l) {
  std::string out = l.ID;
  if (!l.AccountName.empty()) out += " " + QuoteString(l.AccountName);
  if (!l.Email.empty()) out += " <" + l.Email + ">";
  if (!l.WorkspaceName.empty()) out += " in " + QuoteString(l.WorkspaceName);
  return out;
}

std::string describeAll(const std::vector<const config::Link*>& links) {
  std::string out;
  for (const auto* l : links) out += (out.empty() ? "" : ", ") + describe(*l);
  return out;
}

}  // namespace

base::Result<std::string> ChooseLink(const config::Data& d, std::string_view wanted) {
  std::vector<const config::Link*> all;
  for (const auto& l : d.Links) all.push_back(&l);
  if (wanted.empty()) {
    if (all.size() == 1) return all[0]->ID;
    // None linked: the store refuses the empty id in its own words.
    if (all.empty()) return std::string();
    return base::Fail("choose a linked account with -link and its id, name or e-mail: " + describeAll(all));
  }
  for (const auto* l : all)
    if (l->ID == wanted) return l->ID;
  std::vector<const config::Link*> named;
  for (const auto* l : all)
    if ((!l->AccountName.empty() && base::EqualFold(l->AccountName, wanted)) ||
        (!l->Email.empty() && base::EqualFold(l->Email, wanted)))
      named.push_back(l);
  if (named.size() == 1) return named[0]->ID;
  if (named.size() > 1) {
    return base::Fail(fmt::format("-link {} names {} linked accounts; choose one by its id: {}", QuoteString(wanted),
                                  named.size(), describeAll(named)));
  }
  if (all.empty()) return std::string(wanted);  // the store's own refusal says what is missing
  return base::Fail(fmt::format("-link {} names no linked account; choose a linked account: {}", QuoteString(wanted),
                                describeAll(all)));
}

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

std::string ShellWord(std::string_view s) {
  if (s.find_first_of("$`\\\"!") == std::string_view::npos) return "\"" + std::string(s) + "\"";
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string SuggestedFolder(std::string_view home) {
  if (home.empty()) return "~/Documents";
  std::string_view trimmed = home;
  while (trimmed.size() > 1 && trimmed.ends_with('/')) trimmed.remove_suffix(1);
  return ShellWord(std::string(trimmed == "/" ? "" : trimmed) + "/Documents");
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
    auto linkID = ChooseLink(store.Get(), o.link);
    if (!linkID) base::Fatal(fmt::format("share {}: {}", o.addRoot, linkID.error().text));
    auto root = store.AddRoot(o.addRoot, o.name, *linkID);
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
  if (o.links) {
    for (const auto& l : store.Get().Links) {
      std::string line = fmt::format("{}  {} {}", l.ID, PadRight(l.AccountName, 20), l.Email);
      if (!l.WorkspaceName.empty()) line += " (" + l.WorkspaceName + ")";
      fmt::print(out, "{}\n", line);
    }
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
