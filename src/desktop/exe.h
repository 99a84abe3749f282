// The helper's own executable path, which the start-at-sign-in entry runs.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace desktop {

// The path the system reports for the running program; it may be relative on macOS.
// One file per platform (exe_linux.cpp, exe_darwin.cpp).
base::Result<std::string> reportedExecutable();

// The mark Linux puts after the reported path once the program's file was replaced or removed
// while it runs, as an upgrade of the package does (it renames the new file over the old one).
inline constexpr std::string_view kReplacedMark = " (deleted)";

// reported without kReplacedMark when it ends in it and exists says no file has the whole name,
// so the start-at-sign-in entry names the installed file after an upgrade, never a name with
// the mark.
std::string withoutReplacedMark(std::string reported, const std::function<bool(const std::string&)>& exists);

// reported when absolute, else joined to cwd after dropping a leading "./".
std::string absoluteFrom(std::string_view reported, std::string_view cwd);

// The reported path made absolute against the working folder; an error when either is unknown.
base::Result<std::string> ExecutablePath();

}  // namespace desktop
