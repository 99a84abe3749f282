// Starting the helper when the user signs in. macOS: a per-user launchd agent (a property list
// in ~/Library/LaunchAgents, loaded and unloaded with launchctl). Linux: an XDG autostart
// entry in $XDG_CONFIG_HOME/autostart. Both are compiled everywhere so each is tested on
// Linux; Enabled, Enable and Disable use this platform's. The file alone tells whether the
// helper starts with the computer. The operations take no lock: callers serialise them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace autostart {

// The launchd label and the name of the XDG entry.
inline constexpr std::string_view kLabel = "app.vantry.helper";
// Permission bits of the folders made for the file, and of the file.
inline constexpr unsigned kFolderMode = 0755, kFileMode = 0644;

namespace macos {
// ~/Library/LaunchAgents/app.vantry.helper.plist; fails only when the home folder is unknown.
base::Result<std::string> PlistPath();
// The agent's property list: the program arguments are exe followed by args, each written as
// escaped XML text.
std::string Plist(std::string_view exe, const std::vector<std::string>& args);
base::Result<bool> Enabled();
// Writes the property list (folders made as needed), then runs "launchctl load -w" and waits
// for it; launchctl's outcome is ignored.
base::Status Enable(std::string_view exe, const std::vector<std::string>& args);
// Runs "launchctl unload -w" (outcome ignored), then removes the file; a missing file is fine.
base::Status Disable();
}  // namespace macos

namespace xdg {
// $XDG_CONFIG_HOME/autostart/app.vantry.helper.desktop (~/.config when unset).
base::Result<std::string> EntryPath();
// The desktop entry, its Exec line running exe with args quoted and escaped as the Desktop
// Entry Specification requires. Fails for an argument that no entry can hold (not UTF-8, or a
// control character other than tab, line feed and carriage return).
base::Result<std::string> Entry(std::string_view exe, const std::vector<std::string>& args);
base::Result<bool> Enabled();
base::Status Enable(std::string_view exe, const std::vector<std::string>& args);
// Removes the entry; a missing file is fine.
base::Status Disable();
}  // namespace xdg

#ifdef __APPLE__
namespace platform = macos;
#else
namespace platform = xdg;
#endif

inline base::Result<bool> Enabled() { return platform::Enabled(); }
inline base::Status Enable(std::string_view exe, const std::vector<std::string>& args) {
  return platform::Enable(exe, args);
}
inline base::Status Disable() { return platform::Disable(); }

// Shared by both platforms (autostart.cpp):
// Whether the file at path exists; a missing file (or folder) is false without error, and an
// unknown path gives its error.
base::Result<bool> FileExists(const base::Result<std::string>& path);
// Makes path's folder and missing parents (kFolderMode), then replaces the file with text
// (kFileMode) through a temporary file in the same folder and a rename, so a reader sees the
// old file or the new one, never a part.
base::Status WriteFile(const std::string& path, std::string_view text);
// Removes the file; a missing one is fine, an unknown path gives its error.
base::Status RemoveFile(const base::Result<std::string>& path);

}  // namespace autostart
