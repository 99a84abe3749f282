// The helper's own executable path, which the start-at-sign-in entry runs.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace desktop {

// The path the system reports for the running program; it may be relative on macOS.
// One file per platform (exe_linux.cpp, exe_darwin.cpp).
base::Result<std::string> reportedExecutable();

// reported when absolute, else joined to cwd after dropping a leading "./".
std::string absoluteFrom(std::string_view reported, std::string_view cwd);

// The reported path made absolute against the working folder; an error when either is unknown.
base::Result<std::string> ExecutablePath();

}  // namespace desktop
