// The rules every locale file must keep so that the page and T can rely on it: one flat JSON
// object of strings in UTF-8 without a byte-order mark, written with two-space indentation and a
// final newline; every key of the English file and, besides them, exactly the extra plural keys
// the language's plural rules need; in each text exactly the placeholders of its English text;
// and real translation, not English texts left in place. The test suite runs these checks on
// the built-in files, and the locale_check program runs them on a folder of files.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/embed.h"

namespace i18n {

// How many texts of a translation may equal their English text (brand names, codes and
// placeholder-only texts not counted) before the file counts as English in disguise.
inline constexpr int kMaxSameAsEnglish = 5;

// The plural categories a file's language adds to "one" and "other" (CLDR rules), by File.
std::span<const std::string_view> ExtraPluralCategories(std::string_view file);

// Problems of one locale file, one line each; empty when the file keeps every rule. english is
// the text of "locales/en.json"; checking the English file itself checks only its form.
std::vector<std::string> CheckLocaleFile(std::string_view file, std::string_view text, std::string_view english);

// Problems of a whole tree: each catalogue File must be present as "locales/<File>.json" and
// pass CheckLocaleFile, and the tree may hold no other file.
std::vector<std::string> CheckLocales(const base::FileTree& tree);

}  // namespace i18n
