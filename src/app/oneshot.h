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

// The link id -add-root shares with: wanted names a linked account by its id, or by its name
// or e-mail (letter case ignored) when exactly one account has it; empty wanted picks the only
// linked account. Several accounts, an ambiguous name or an unknown one are refused with the
// list to choose from. With no linked account the empty id (or wanted) is given back, for the
// store to refuse.
base::Result<std::string> ChooseLink(const config::Data& d, std::string_view wanted);

// A double-quoted string literal: backslash escapes for quotes, backslashes and control
// characters, \u or \x escapes for what cannot be printed.
std::string QuoteString(std::string_view s);
// s as one word of a POSIX shell: in double quotes, or in single quotes when it holds a
// character that double quotes leave special ($, `, \, ", !).
std::string ShellWord(std::string_view s);
// The folder the start lines suggest sharing first: the person's Documents folder in their home
// folder (home empty: unknown), as a shell word.
std::string SuggestedFolder(std::string_view home);

// s padded with spaces to width characters (code points); a longer s is kept whole.
std::string PadRight(std::string_view s, size_t width);

}  // namespace app
