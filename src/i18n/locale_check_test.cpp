#include "i18n/locale_check.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "i18n/i18n.h"

using namespace i18n;

namespace {

using Members = std::vector<std::pair<std::string, std::string>>;

// A locale file in the layout the files are written in.
std::string fileOf(const Members& members) {
  std::string out = "{\n";
  for (size_t i = 0; i < members.size(); ++i)
    out += "  \"" + members[i].first + "\": \"" + members[i].second + "\"" + (i + 1 < members.size() ? ",\n" : "\n");
  return out + "}\n";
}

const Members kEnglish = {
    {"share.title", "Share {path}?"},
    {"n.one", "{n} drive"},
    {"n.other", "{n} drives"},
    {"tray.tip", "Vantry Connect"},
    {"back", "Back"},
    {"cancel", "Cancel"},
    {"copy", "Copy"},
    {"copied", "Copied"},
    {"up", "Up"},
    {"loading", "Loading…"},
    {"code", "Code {code}"},
};

const Members kGerman = {
    {"share.title", "{path} freigeben?"},
    {"n.one", "{n} Laufwerk"},
    {"n.other", "{n} Laufwerke"},
    {"tray.tip", "Vantry Connect"},
    {"back", "Zurück"},
    {"cancel", "Abbrechen"},
    {"copy", "Kopieren"},
    {"copied", "Kopiert"},
    {"up", "Nach oben"},
    {"loading", "Wird geladen…"},
    {"code", "Code {code}"},
};

Members with(Members m, const std::string& key, const std::string& value) {
  for (auto& [k, v] : m)
    if (k == key) {
      v = value;
      return m;
    }
  m.emplace_back(key, value);
  return m;
}

Members without(Members m, const std::string& key) {
  std::erase_if(m, [&](const auto& kv) { return kv.first == key; });
  return m;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

}  // namespace

TEST(LocaleCheck, FindsEachBrokenRule) {
  const std::string en = fileOf(kEnglish);
  Members arabic = kGerman;
  for (std::string c : {"zero", "two", "few", "many"}) arabic.emplace_back("n." + c, "{n} أقراص");

  struct Case {
    std::string_view name, file;
    std::string text;
    std::string_view want;
  };
  Case cases[] = {
      {"good translation", "de", fileOf(kGerman), ""},
      {"Arabic with its categories", "ar", fileOf(arabic), ""},
      {"Spanish plural many", "es", fileOf(with(kGerman, "n.many", "{n} de unidades")), ""},
      {"few English texts kept", "nl", fileOf(with(with(kGerman, "back", "Back"), "up", "Up")), ""},
      {"byte-order mark", "de", "\xEF\xBB\xBF" + fileOf(kGerman), "byte-order mark"},
      {"invalid UTF-8", "de", fileOf(with(kGerman, "up", "\xC3\x28")), "not valid UTF-8"},
      {"nested object", "de", "{\n  \"back\": {\"x\": \"y\"}\n}\n", "nested object as the value of \"back\""},
      {"number", "de", "{\n  \"back\": 1\n}\n", "a number"},
      {"array", "de", "[\n  \"back\"\n]\n", "an array at the top"},
      {"not JSON", "de", "{\n  \"back\": \"x\",\n}\n", "not valid JSON"},
      {"duplicate key", "de",
       fileOf(with(kGerman, "extra", "x")).replace(fileOf(kGerman).find("\"up\""), 4, "\"back\""),
       "\"back\" appears twice"},
      {"tab indentation", "de", "{\n\t\"back\": \"x\"\n}\n", "line 2 is not a member indented by two spaces"},
      {"no final newline", "de", fileOf(kGerman).substr(0, fileOf(kGerman).size() - 1), "newline"},
      {"bad key", "de", fileOf(with(kGerman, "n.one2", "x")), "\"n.one2\" is not a dotted name"},
      {"empty text", "de", fileOf(with(kGerman, "back", "")), "\"back\" is empty"},
      {"missing key", "de", fileOf(without(kGerman, "copy")), "\"copy\" is missing"},
      {"missing plural category", "ar", fileOf(without(arabic, "n.two")), "\"n.two\" is missing"},
      {"category the language lacks", "de", fileOf(with(kGerman, "n.few", "{n} x")), "\"n.few\" is not a key"},
      {"translated placeholder", "de", fileOf(with(kGerman, "share.title", "{pfad} freigeben?")),
       "\"share.title\" has placeholders {pfad} instead of {path}"},
      {"dropped placeholder", "de", fileOf(with(kGerman, "n.other", "Laufwerke")),
       "has placeholders none instead of {n}"},
      {"extra plural key placeholder", "ar", fileOf(with(arabic, "n.few", "أقراص")), "\"n.few\" has placeholders none"},
      {"English in disguise", "de",
       // "Code {code}" is German too, so five kept texts make six.
       fileOf(
           with(with(with(with(with(kGerman, "back", "Back"), "cancel", "Cancel"), "copy", "Copy"), "copied", "Copied"),
                "up", "Up")),
       "6 texts are still the English ones"},
      {"brand names never count", "de",
       fileOf(with(with(with(with(kGerman, "back", "Back"), "cancel", "Cancel"), "copy", "Copy"), "copied", "Copied")),
       ""},
  };
  for (const auto& c : cases) {
    auto problems = CheckLocaleFile(c.file, c.text, en);
    if (c.want.empty()) {
      EXPECT_TRUE(problems.empty()) << c.name << ":\n" << joined(problems);
      continue;
    }
    EXPECT_NE(joined(problems).find(c.want), std::string::npos) << c.name << ":\n" << joined(problems);
  }
}

TEST(LocaleCheck, TreeMustHoldExactlyTheCatalogueFiles) {
  std::string en = fileOf(kEnglish);
  std::string de = fileOf(kGerman);
  base::EmbeddedFile files[] = {{"locales/en.json", en}, {"locales/de.json", de}, {"locales/xx.json", de}};
  std::string problems = joined(CheckLocales(base::FileTree(files)));
  EXPECT_NE(problems.find("locales/xx.json: not a locale file"), std::string::npos) << problems;
  EXPECT_NE(problems.find("fr.json: missing"), std::string::npos) << problems;
  EXPECT_EQ(problems.find("de.json"), std::string::npos) << problems;
  EXPECT_EQ(problems.find("en.json"), std::string::npos) << problems;
}

TEST(LocaleCheck, BuiltInFilesKeepTheRules) {
  auto tree = BuiltinFiles();
  EXPECT_EQ(joined(CheckLocales(tree)), "");
  auto english = tree.Read("locales/en.json");
  ASSERT_TRUE(english);
  for (const auto& f : tree.Files()) {
    std::string_view file = f.name;
    file.remove_prefix(std::string_view("locales/").size());
    file.remove_suffix(std::string_view(".json").size());
    EXPECT_EQ(joined(CheckLocaleFile(file, f.data, *english)), "") << f.name;
  }
}
