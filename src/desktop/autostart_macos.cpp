// The launchd agent: a property list that starts the helper with "-background" at sign-in,
// restarts it only after a failure, and marks it a background process.
#include <cstdlib>

#include "base/unicode.h"
#include "desktop/autostart.h"
#include "desktop/process.h"

namespace autostart::macos {

namespace {

// XML character data: the five markup characters and tab, line feed and carriage return as
// references, and anything XML cannot hold (invalid UTF-8 included) as U+FFFD.
std::string escapeXML(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    base::Rune r = base::DecodeRune(s);
    std::string_view bytes = s.substr(0, r.len);
    s.remove_prefix(r.len);
    switch (r.valid ? r.cp : 0xFFFD) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '\t': out += "&#x9;"; break;
      case '\n': out += "&#xA;"; break;
      case '\r': out += "&#xD;"; break;
      default: {
        char32_t c = r.cp;
        bool allowed =
            r.valid && ((c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF));
        if (allowed) out += bytes;
        else out += "\uFFFD";
      }
    }
  }
  return out;
}

void launchctl(std::string_view verb, const std::string& path) {
  (void)desktop::Run("launchctl", {std::string(verb), "-w", path});  // its outcome is not ours to judge
}

}  // namespace

base::Result<std::string> PlistPath() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return base::Fail("$HOME is not defined");
  return std::string(home) + "/Library/LaunchAgents/" + std::string(kLabel) + ".plist";
}

std::string Plist(std::string_view exe, const std::vector<std::string>& args) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "  <key>Label</key><string>" +
      std::string(kLabel) +
      "</string>\n"
      "  <key>ProgramArguments</key>\n"
      "  <array>\n";
  out += "    <string>" + escapeXML(exe) + "</string>\n";
  for (const auto& a : args) out += "    <string>" + escapeXML(a) + "</string>\n";
  out +=
      "  </array>\n"
      "  <key>RunAtLoad</key><true/>\n"
      "  <key>KeepAlive</key><dict><key>SuccessfulExit</key><false/></dict>\n"
      "  <key>ProcessType</key><string>Background</string>\n"
      "</dict>\n"
      "</plist>\n";
  return out;
}

base::Result<bool> Enabled() { return FileExists(PlistPath()); }

base::Status Enable(std::string_view exe, const std::vector<std::string>& args) {
  BASE_ASSIGN_OR_RETURN(auto path, PlistPath());
  BASE_TRY(WriteFile(path, Plist(exe, args)));
  launchctl("load", path);
  return {};
}

base::Status Disable() {
  auto path = PlistPath();
  BASE_TRY(path);
  launchctl("unload", *path);
  return RemoveFile(path);
}

}  // namespace autostart::macos
