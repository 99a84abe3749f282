// The commands that change or show the shares and links from the command line and end at
// once, working on the settings file directly.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "app/options.h"
#include "config/store.h"

namespace app {

// Runs the first one-shot command the options ask for and gives true, or gives false when
// they ask for none. Output goes to out; a failure is fatal (one log line, status 1).
bool RunOneShot(const Options& o, config::Store& store, std::FILE* out);

// A double-quoted string literal: backslash escapes for quotes, backslashes and control
// characters, \u or \x escapes for what cannot be printed.
std::string QuoteString(std::string_view s);
// s padded with spaces to width characters (code points); a longer s is kept whole.
std::string PadRight(std::string_view s, size_t width);

}  // namespace app
