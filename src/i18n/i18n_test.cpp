#include "i18n/i18n.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"

using namespace i18n;

namespace {

// An environment of fixed variables; anything not listed is unset.
Env fixedEnv(std::map<std::string, std::string, std::less<>> vars) {
  return [vars = std::move(vars)](std::string_view name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

// The built-in files less the named ones, as if they had failed to read.
struct TreeWithout {
  std::vector<base::EmbeddedFile> files;
  explicit TreeWithout(std::set<std::string_view> withheld) {
    for (const auto& f : BuiltinFiles().Files())
      if (!withheld.contains(f.name)) files.push_back(f);
  }
  base::FileTree tree() const { return base::FileTree(files); }
};

// The placeholder names of a text, "{name}" with word characters only.
std::set<std::string> placeholders(std::string_view text) {
  std::set<std::string> names;
  for (size_t open = text.find('{'); open != std::string_view::npos; open = text.find('{', open + 1)) {
    size_t close = text.find('}', open);
    if (close == std::string_view::npos) break;
    auto name = text.substr(open + 1, close - open - 1);
    if (!name.empty() &&
        std::ranges::all_of(name, [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }))
      names.emplace(name);
  }
  return names;
}

}  // namespace

TEST(Catalogue, RowsInOrderAndSerialisedWithoutFileAndFont) {
  std::vector<std::string_view> codes;
  for (const auto& l : Locales) codes.push_back(l.Code);
  EXPECT_EQ(codes, (std::vector<std::string_view>{"en-GB", "en-US", "hi-IN", "es-ES", "fr-FR", "ar",    "ur",
                                                  "zh-CN", "zh-TW", "pt-PT", "pt-BR", "de-DE", "it-IT", "ja-JP",
                                                  "ko-KR", "ru-RU", "bn",    "pa",    "ta",    "te",    "mr",
                                                  "id",    "tr",    "nl",    "vi",    "th",    "fa"}));
  std::set<std::string_view> files;
  for (const auto& l : Locales) files.insert(l.File);
  EXPECT_EQ(files.size(), 26u);

  EXPECT_EQ(base::EncodeJSON(boost::json::value_from(Find("fa"))),
            R"({"code":"fa","english":"Persian","native":"فارسی","dir":"rtl"})");
  EXPECT_EQ(boost::json::value_from(Locales).as_array().size(), 27u);
}

TEST(Catalogue, FindAndKnownCompareExactly) {
  struct Case {
    std::string_view code;
    bool known;
    std::string_view found;
  };
  Case cases[] = {
      {"en-GB", true, "en-GB"}, {"en-US", true, "en-US"},  {"fa", true, "fa"},
      {"zh-TW", true, "zh-TW"}, {"de-de", false, "en-GB"}, {"de", false, "en-GB"},
      {"", false, "en-GB"},     {"xx", false, "en-GB"},    {"ar ", false, "en-GB"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Known(c.code), c.known) << c.code;
    EXPECT_EQ(Find(c.code).Code, c.found) << c.code;
  }
  EXPECT_EQ(Find("fa").Dir, "rtl");
  EXPECT_EQ(Find("fa").Font, "'Segoe UI','Noto Sans Arabic',Tahoma");
  EXPECT_EQ(Find("en-US").File, "en");
}

TEST(Match, PicksTheBestCatalogueCode) {
  struct Case {
    std::vector<std::string> tags;
    std::string_view want;
  };
  Case cases[] = {
      {{"de_DE.UTF-8"}, "de-DE"},
      {{"EN-us"}, "en-US"},
      {{"en_AU"}, "en-GB"},
      {{"en"}, "en-GB"},
      {{"pt"}, "pt-PT"},
      {{"pt_BR"}, "pt-BR"},
      {{"es_MX"}, "es-ES"},
      {{"ar_EG"}, "ar"},
      {{"hi"}, "hi-IN"},
      {{"FA_ir.utf8@euro"}, "fa"},
      {{"zh"}, "zh-CN"},
      {{"zh_SG"}, "zh-CN"},
      {{"zh-Hans-HK"}, "zh-TW"},
      {{"zh_HK"}, "zh-TW"},
      {{"zh-MO"}, "zh-TW"},
      {{"zh-Hant"}, "zh-TW"},
      {{"zh-Hant-CN"}, "zh-TW"},
      {{"zh_TW.UTF-8"}, "zh-TW"},
      {{"C.UTF-8", "POSIX", "sr@latin", "nl_BE"}, "nl"},
      {{"C", "", ".UTF-8", "@euro", "ja_JP"}, "ja-JP"},
      {{"xx", "ko"}, "ko-KR"},
      {{"xx"}, "en-GB"},
      {{}, "en-GB"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& t : c.tags) joined += t + " ";
    EXPECT_EQ(Match(c.tags), c.want) << joined;
  }
}

TEST(SystemLanguages, ReadsFourVariablesInOrder) {
  auto env = fixedEnv({{"LANGUAGE", "fr_CA:fr"}, {"LC_MESSAGES", ""}, {"LANG", "en_US.UTF-8"}});
  EXPECT_EQ(systemLanguages(env), (std::vector<std::string>{"fr_CA", "fr", "en_US.UTF-8"}));
  EXPECT_EQ(Choose("", env), "fr-FR");

  auto sparse = fixedEnv({{"LANGUAGE", ":de::nl:"}, {"LC_ALL", "ru_RU.UTF-8"}, {"LANG", "de_DE"}});
  EXPECT_EQ(systemLanguages(sparse), (std::vector<std::string>{"de", "nl", "ru_RU.UTF-8", "de_DE"}));

  EXPECT_TRUE(systemLanguages(fixedEnv({})).empty());
  EXPECT_EQ(Choose("", fixedEnv({})), "en-GB");
}

TEST(Choose, StoredCodeOnlyWhenItIsACatalogueCodeAsItStands) {
  auto german = fixedEnv({{"LANG", "de_DE.UTF-8"}});
  struct Case {
    std::string_view stored;
    std::string_view want;
  };
  Case cases[] = {
      {"ja-JP", "ja-JP"}, {"fa", "fa"},       {"en-US", "en-US"}, {"ja", "de-DE"},
      {"en", "de-DE"},    {"DE-de", "de-DE"}, {"", "de-DE"},
  };
  for (const auto& c : cases) EXPECT_EQ(Choose(c.stored, german), c.want) << c.stored;
  EXPECT_EQ(Choose("ja-JP", fixedEnv({})), "ja-JP");
}

TEST(T, FillsPlaceholdersAndFallsBackToEnglishThenTheKey) {
  base::EmbeddedFile files[] = {
      {"locales/en.json", R"({"greet": "Hello {name}, {name}! {n}", "only.en": "English only", "tray.tip": "VC"})"},
      {"locales/de.json", R"({"greet": "Hallo {name}, {name}! {n}"})"},
  };
  Texts texts = load(base::FileTree(files));
  auto t = [&](std::string_view code, std::string_view key, std::vector<std::string_view> pairs) {
    return T(texts, code, key, pairs);
  };
  struct Case {
    std::string_view code, key;
    std::vector<std::string_view> pairs;
    std::string_view want;
  };
  Case cases[] = {
      {"de-DE", "greet", {"name", "Ada"}, "Hallo Ada, Ada! {n}"},
      {"de-DE", "greet", {"name", "Ada", "n"}, "Hallo Ada, Ada! {n}"},
      {"de-DE", "greet", {"n", "3", "name", "{n}"}, "Hallo {n}, {n}! 3"},
      {"de-DE", "greet", {"name", "{name}"}, "Hallo {name}, {name}! {n}"},
      {"de-DE", "greet", {}, "Hallo {name}, {name}! {n}"},
      {"de-DE", "only.en", {}, "English only"},
      {"xx", "greet", {"name", "Ada"}, "Hello Ada, Ada! {n}"},
      {"fr-FR", "greet", {"name", "Ada"}, "Hello Ada, Ada! {n}"},
      {"de-DE", "no.such.key", {"no", "x"}, "no.such.key"},
      {"de-DE", "{name}", {"name", "x"}, "{name}"},
  };
  for (const auto& c : cases) EXPECT_EQ(t(c.code, c.key, c.pairs), c.want) << c.code << " " << c.key;
}

TEST(T, BuiltInTexts) {
  EXPECT_EQ(T("de-DE", "no.such.key"), "no.such.key");
  EXPECT_EQ(T("xx", "tray.tip"), "Vantry Connect");
  std::string ask = T("en-GB", "install.ask", {"name", "Vantry Connect"});
  EXPECT_EQ(ask.find("{name}"), std::string::npos);
  EXPECT_TRUE(ask.starts_with("Install Vantry Connect on this PC?\n\nVantry Connect lets")) << ask;
  EXPECT_EQ(T("en-US", "uninstall.ask", {"name", "Vantry Connect"}).find("{name}"), std::string::npos);
  EXPECT_EQ(T("en-GB", "update.title", {"version", "2.1.0", "n"}), "Vantry Connect 2.1.0 is available");
  EXPECT_EQ(T("en-GB", "code.minLeft.one"), "{n} min left");
}

TEST(Words, OverlaysTheLanguageOnEnglish) {
  base::EmbeddedFile files[] = {
      {"locales/en.json", R"({"a": "A", "b.one": "{n} B", "b.other": "{n} Bs"})"},
      {"locales/ar.json", R"({"a": "أ", "b.one": "ب", "b.other": "بب", "b.zero": "لا ب", "b.two": "ببان"})"},
      {"locales/de.json", R"({"a": 1})"},
      {"locales/fr.json", R"(["a"])"},
      {"locales/it.json", R"({"a": "A" )"},
      {"locales/nl.json", "\xEF\xBB\xBF{\"a\": \"A\"}"},
      {"locales/ja.json", R"({"a": "エー", "nested": {"b": "c"}})"},
  };
  Texts texts = load(base::FileTree(files));
  EXPECT_EQ((std::set<std::string>{"ar", "en"}), [&] {
    std::set<std::string> loaded;
    for (const auto& [file, _] : texts) loaded.insert(file);
    return loaded;
  }());

  WordMap ar = Words(texts, "ar");
  EXPECT_EQ(ar, (WordMap{{"a", "أ"}, {"b.one", "ب"}, {"b.other", "بب"}, {"b.zero", "لا ب"}, {"b.two", "ببان"}}));
  WordMap en = Words(texts, "en-GB");
  for (std::string_view code : {"de-DE", "fr-FR", "it-IT", "nl", "ja-JP", "ko-KR", "xx", "en-US"})
    EXPECT_EQ(Words(texts, code), en) << code;

  // Each call hands out a fresh copy.
  ar["a"] = "changed";
  EXPECT_EQ(Words(texts, "ar").at("a"), "أ");
}

TEST(Words, ArabicAddsItsPluralCategoriesToEveryEnglishKey) {
  WordMap en = Words("en-GB");
  WordMap ar = Words("ar");
  EXPECT_EQ(ar.size(), 161u);
  for (const auto& [key, text] : en) {
    ASSERT_TRUE(ar.contains(key)) << key;
    if (key != "tray.tip") {
      EXPECT_NE(ar[key], text) << key;
    }
  }
  for (std::string_view family : {"run.accounts", "code.minLeft", "summary.drives", "summary.folders"})
    for (std::string_view category : {"zero", "two", "few", "many"})
      EXPECT_TRUE(ar.contains(std::string(family) + "." + std::string(category))) << family << "." << category;
}

TEST(Words, EveryLocaleHasEveryEnglishKeyPlusItsPluralCategories) {
  std::map<std::string_view, size_t> extra = {{"ar", 16},   {"ru-RU", 8}, {"es-ES", 4}, {"fr-FR", 4},
                                              {"it-IT", 4}, {"pt-BR", 4}, {"pt-PT", 4}};
  WordMap en = Words("en-GB");
  ASSERT_EQ(en.size(), 145u);
  for (const auto& row : Locales) {
    WordMap words = Words(row.Code);
    EXPECT_EQ(words.size(), 145u + (extra.contains(row.Code) ? extra[row.Code] : 0)) << row.Code;
    size_t translated = 0;
    for (const auto& [key, text] : en) {
      auto it = words.find(key);
      ASSERT_NE(it, words.end()) << row.Code << " " << key;
      translated += it->second != text;
    }
    // English rows share the English file; every other row is its own language.
    if (row.File == "en") EXPECT_EQ(translated, 0u) << row.Code;
    else EXPECT_GT(translated, 130u) << row.Code;
  }
}

TEST(Words, WithheldFileGivesEnglish) {
  TreeWithout without({"locales/ar.json"});
  Texts texts = load(without.tree());
  EXPECT_FALSE(texts.contains("ar"));
  EXPECT_EQ(texts.size(), 25u);
  EXPECT_NE(Words(load(BuiltinFiles()), "ar"), Words(texts, "en-GB"));
  EXPECT_EQ(Words(texts, "ar"), Words(texts, "en-GB"));
  EXPECT_EQ(Words(texts, "ar").size(), 145u);
  EXPECT_EQ(T(texts, "ar", "srv.failed"), "Vantry Connect could not do that");

  // Without English, a language still gives its own words and T the key for the rest.
  TreeWithout noEnglish({"locales/en.json"});
  Texts partial = load(noEnglish.tree());
  EXPECT_TRUE(Words(partial, "en-GB").empty());
  EXPECT_EQ(T(partial, "en-GB", "srv.failed"), "srv.failed");
}

// The English texts that the helper's replies, the page and the web app rely on word for word.
TEST(English, TextsThatBind) {
  std::pair<std::string_view, std::string_view> bound[] = {
      {"srv.openFromIcon", "Open the settings from the Vantry Connect icon"},
      {"srv.ownPage", "Change the settings in Vantry Connect's own page"},
      {"srv.openOnPC", "Open this page on this PC"},
      {"srv.notLinked", "That account is not linked to this device"},
      {"srv.noAutostart", "Starting with the computer is not available here"},
      {"srv.settingFailed", "The setting could not be changed: {error}"},
      {"srv.notFolder", "That is not a folder"},
      {"srv.chooseFolder", "Choose a folder"},
      {"srv.chooseFolderOrDrive", "Choose a folder or a drive"},
      {"srv.chooseShared", "Choose a shared folder"},
      {"srv.chooseLink", "Choose a linked account"},
      {"srv.noRoot", "That shared folder is not on this device"},
      {"srv.outside", "That path is outside the shared folder"},
      {"srv.notFound", "The file or folder was not found"},
      {"srv.exists", "A file or folder with that name already exists"},
      {"srv.denied", "This PC does not allow that for this file or folder"},
      {"srv.failed", "Vantry Connect could not do that"},
      {"srv.badLang", "Choose a language from the list"},
      {"srv.denied.phone", "This phone does not allow that for this file or folder"},
      {"lang.button", "Language: {name}"},
      {"run.accounts.one", "{n} account"},
      {"run.accounts.other", "{n} accounts"},
      {"head.note.account", "What this account may open from this PC in {workspace}."},
      {"code.steps", "Sign in to the account and workspace to link, open {path} and enter this code."},
      {"code.aria", "Link code {code}"},
      {"code.minLeft.one", "{n} min left"},
      {"code.minLeft.other", "{n} min left"},
      {"code.noKeys", "Vantry Connect cannot reach Vantry yet ({api}). Check the connection."},
      {"copy.press", "Press {keys} to copy the code"},
      {"plain.settings",
       "To see the link code or change what is shared, open the settings from the Vantry Connect icon, or run "
       "{command}."},
      {"summary.drives.one", "{n} drive"},
      {"summary.drives.other", "{n} drives"},
      {"summary.folders.one", "{n} folder"},
      {"summary.folders.other", "{n} folders"},
      {"linked.since", "Since {date}"},
      {"linked.open", "{account}, {workspace}: open"},
      {"linked.toast", "Linked {account} · {workspace}. Now share a drive or folder."},
      {"unlink.title", "Unlink {account}?"},
      {"unlink.done", "{account} is unlinked; its disks are removed in Vantry"},
      {"remove.title", "Stop sharing {name}?"},
      {"remove.done", "{name} is no longer shared; its disk is removed in Vantry"},
      {"shareAsk.title", "Share {path}?"},
      {"shareAsk.text", "{account} can open it in {workspace} in Vantry: {where}."},
      {"shareAsk.done", "Shared {path} with {account}"},
      {"uninstall.done", "{name} was removed."},
      {"update.title", "Vantry Connect {version} is available"},
      {"where.fileManager", "File Manager"},
      {"where.addDisk", "Add New Disk"},
      {"where.local", "Connected Device"},
      {"tray.tip", "Vantry Connect"},
      {"error.generic", "Something went wrong"},
      {"code.expired", "Expired — refreshing…"},
      {"account.fallback", "Vantry account"},
      {"workspace.fallback", "its workspace"},
  };
  WordMap en = Words("en-GB");
  EXPECT_EQ(en.size(), 145u);
  for (const auto& [key, text] : bound) EXPECT_EQ(en[std::string(key)], text) << key;

  // Placeholders of the texts the Part words freely.
  std::pair<std::string_view, std::set<std::string>> named[] = {
      {"head.note.account.phone", {"workspace"}},
      {"unlink.text", {"account", "workspace"}},
      {"unlink.text.phone", {"account", "workspace"}},
      {"remove.text", {"account", "workspace"}},
      {"remove.text.phone", {"account", "workspace"}},
      {"install.ask", {"name"}},
      {"install.failed", {"error"}},
      {"install.notStarted", {"error"}},
      {"uninstall.failed", {"error"}},
      {"android.failed", {"error"}},
      {"uninstall.ask", {"name"}},
      {"update.oldRunning", {"name"}},
  };
  for (const auto& [key, names] : named) EXPECT_EQ(placeholders(en[std::string(key)]), names) << key;
  for (std::string_view key : {"install.failed", "install.notStarted", "uninstall.failed", "android.failed"})
    EXPECT_TRUE(en[std::string(key)].ends_with("{error}")) << key;
  EXPECT_TRUE(en["uninstall.ask"].starts_with("Remove {name} from this PC?\n\n"));
  EXPECT_TRUE(en["update.oldRunning"].starts_with("An older {name} is still running.\n\n"));
}
