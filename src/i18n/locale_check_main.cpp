// locale_check [folder]: checks the locale files of a folder (by default the files compiled
// into the program) and prints one line per problem. Exit status 0 when every file keeps the
// rules, 1 when some do not, 2 when the folder cannot be read.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "i18n/i18n.h"
#include "i18n/locale_check.h"

int main(int argc, char** argv) {
  if (argc > 2) {
    std::fprintf(stderr, "usage: locale_check [folder]\n");
    return 2;
  }
  std::vector<std::string> names, data;
  if (argc == 2) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(argv[1], ec)) {
      if (entry.path().extension() != ".json") continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::ostringstream bytes;
      bytes << in.rdbuf();
      names.push_back("locales/" + entry.path().filename().string());
      data.push_back(bytes.str());
    }
    if (ec) {
      std::fprintf(stderr, "locale_check: %s: %s\n", argv[1], ec.message().c_str());
      return 2;
    }
  }
  std::vector<base::EmbeddedFile> files;
  for (size_t i = 0; i < names.size(); ++i) files.push_back({names[i], data[i]});
  auto problems = i18n::CheckLocales(argc == 2 ? base::FileTree(files) : i18n::BuiltinFiles());
  for (const auto& p : problems) std::printf("%s\n", p.c_str());
  return problems.empty() ? 0 : 1;
}
