// The XDG autostart entry: a desktop entry that session managers run at sign-in.
#include "base/unicode.h"
#include "config/dirs.h"
#include "desktop/autostart.h"

namespace autostart::xdg {

namespace {

// Characters that make an Exec argument need double quotes (Desktop Entry Specification,
// "The Exec key").
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

// One Exec argument: quoted when it holds a reserved character, with a backslash before '"',
// '`', '$' and '\' inside the quotes, and '%' doubled since a lone one starts a field code.
std::string quoteArg(std::string_view a) {
  bool quote = a.empty() || a.find_first_of(kReserved) != std::string_view::npos;
  std::string out = quote ? "\"" : "";
  for (char c : a) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    out += c;
    if (c == '%') out += '%';
  }
  if (quote) out += '"';
  return out;
}

// The escapes of a value of type string: backslash, line feed, tab and carriage return.
// Fails on bytes no entry can hold.
base::Result<std::string> escapeValue(std::string_view v) {
  if (!base::ValidUTF8(v)) return base::Fail("the helper's path is not valid UTF-8");
  std::string out;
  for (char c : v) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          return base::Fail("the helper's path holds a control character");
        }
        out += c;
    }
  }
  return out;
}

}  // namespace

base::Result<std::string> EntryPath() {
  BASE_ASSIGN_OR_RETURN(auto dir, config::xdg::UserConfigDir());
  return dir + "/autostart/" + std::string(kLabel) + ".desktop";
}

base::Result<std::string> Entry(std::string_view exe, const std::vector<std::string>& args) {
  std::string command = quoteArg(exe);
  for (const auto& a : args) command += " " + quoteArg(a);
  BASE_ASSIGN_OR_RETURN(auto exec, escapeValue(command));
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Vantry Connect\n"
         "Exec=" +
         exec +
         "\n"
         "Terminal=false\n";
}

base::Result<bool> Enabled() { return FileExists(EntryPath()); }

base::Status Enable(std::string_view exe, const std::vector<std::string>& args) {
  BASE_ASSIGN_OR_RETURN(auto path, EntryPath());
  auto text = Entry(exe, args);
  BASE_TRY(text);
  return WriteFile(path, *text);
}

base::Status Disable() { return RemoveFile(EntryPath()); }

}  // namespace autostart::xdg
