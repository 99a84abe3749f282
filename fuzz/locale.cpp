// The locale file check, which locale_check runs on files that translators send. The first
// byte picks the language (its low bits) and which side is fuzzed (its top bit): the file
// checked, against the real English file, or the English file, against the language's real
// file. Any bytes must come back as a list of problems, never a crash.
#include <cstdint>
#include <string>

#include "check.h"
#include "i18n/i18n.h"
#include "i18n/locale_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using fuzz::Check;
  if (size == 0) return 0;
  static const base::FileTree tree = i18n::BuiltinFiles();
  static const std::string english(*tree.Read("locales/en.json"));
  const auto& locale = i18n::Locales[(data[0] & 0x7f) % i18n::Locales.size()];
  const bool fuzzEnglish = data[0] & 0x80;
  std::string_view text = fuzz::Text(data + 1, size - 1);

  if (fuzzEnglish) {
    std::string real(*tree.Read("locales/" + std::string(locale.File) + ".json"));
    (void)i18n::CheckLocaleFile(locale.File, real, text);
  } else {
    auto problems = i18n::CheckLocaleFile(locale.File, text, english);
    if (text == *tree.Read("locales/" + std::string(locale.File) + ".json"))
      Check(problems.empty(), "a built-in file keeps every rule");
  }
  return 0;
}
