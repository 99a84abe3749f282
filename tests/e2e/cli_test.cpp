// The command line end to end: the built program with its home and configuration folders in
// a temporary folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "config/store.h"
#include "support/process.h"
#include "support/tempdir.h"

using namespace testsupport;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

namespace {

const std::string kBin = VANTRY_HELPER_BIN;
const std::string kLogStamp = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

struct Cli : ::testing::Test {
  TempDir home;
  std::string cfg = home / "cfg/config.json";

  Outcome run(std::vector<std::string> args) {
    return testsupport::Run(kBin, args,
                            {{"HOME", home.path()}, {"XDG_CONFIG_HOME", home / "xdg"}, {"VANTRY_INTERNET_PROBES", ""}});
  }
  Outcome runCfg(std::vector<std::string> args) {
    args.insert(args.begin(), {"-config", cfg});
    return run(args);
  }
  // Writes a settings file holding the given links (id, secret).
  void links(std::vector<std::pair<std::string, std::string>> ls) {
    std::vector<Account> full;
    for (auto& [id, secret] : ls) full.push_back({id, "", "", "", secret});
    accounts(full);
  }
  struct Account {
    std::string id, name, email, workspace, secret;
  };
  // Writes a settings file holding links of the given accounts (an owner made from the id).
  void accounts(const std::vector<Account>& as) {
    auto s = config::Store::Open(cfg);
    ASSERT_TRUE(s);
    for (const auto& a : as) {
      config::Link l;
      l.ID = a.id;
      l.OwnerID = "owner-" + a.id;
      l.AccountName = a.name;
      l.Email = a.email;
      l.WorkspaceName = a.workspace;
      l.Secret = a.secret;
      ASSERT_TRUE((*s)->AddLink(l));
    }
  }
  config::Data data() { return (*config::Store::Open(cfg))->Get(); }
};

}  // namespace

TEST_F(Cli, VersionReadsAndWritesNothing) {
  auto o = run({"-config", "/proc/nonexistent/config.json", "-version", "-roots"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "1.0.0\n");
  EXPECT_EQ(o.err, "");
  EXPECT_TRUE(std::filesystem::is_empty(home.path()));
}

TEST_F(Cli, HelpAndCommandLineErrors) {
  auto help = run({"-help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.err, HasSubstr("  -uninstall\n    \tremove the installed helper (Windows)\n"));
  auto bad = run({"-nope"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_THAT(bad.err, ::testing::StartsWith("flag provided but not defined: -nope\nUsage of "));
  EXPECT_TRUE(std::filesystem::is_empty(home.path()));
}

TEST_F(Cli, InvalidSettingsAreFatalAndUntouched) {
  for (std::string text : {"{not json", R"({"port": "x"})", ""}) {
    std::filesystem::create_directories(home / "cfg");
    WriteFile(cfg, text);
    auto o = runCfg({"-roots"});
    EXPECT_EQ(o.status, 1) << text;
    EXPECT_THAT(o.err, MatchesRegex(kLogStamp + "settings: .*\n")) << text;
    EXPECT_EQ(ReadFile(cfg), text);
  }
}

TEST_F(Cli, UnwritableSettingsFolderIsFatal) {
  WriteFile(home / "plainfile", "x");
  auto o = run({"-config", home / "plainfile/sub/config.json", "-roots"});
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err, MatchesRegex(kLogStamp + ".*plainfile.*: Not a directory\n"));
}

TEST_F(Cli, EveryStartRewritesTheDefaultSettingsFile) {
  auto o = run({"-roots", "-api", "http://127.0.0.1:9/api/", "-allow-origin", "http://localhost:5173/"});
  ASSERT_EQ(o.status, 0) << o.err;
  std::string path = home / "xdg/VantryHelper/config.json";
  std::string text = ReadFile(path);
  EXPECT_THAT(text, HasSubstr("\"apiBase\": \"http://127.0.0.1:9/api\""));
  EXPECT_THAT(text, HasSubstr("\"https://app.vantry.example\",\n    \"http://localhost:5173\"\n"));
  std::filesystem::remove(path);
  ASSERT_EQ(run({"-uninstall"}).status, 0);
  EXPECT_THAT(ReadFile(path), HasSubstr("\"apiBase\": \"https://api.vantry.example/api\""));
}

TEST_F(Cli, AddRootChoosesTheOnlyLinkAndReportsTheShare) {
  links({{"l_1", ""}});
  std::filesystem::create_directories(home / "My \"Docs\"");
  auto o = runCfg({"-add-root", home / "My \"Docs\"/", "-name", ""});
  ASSERT_EQ(o.status, 0) << o.err;
  std::smatch m;
  std::regex line("Shared (.*) as \"My \\\\\"Docs\\\\\"\" \\(id (r_[0-9a-f]{12})\\)\n");
  ASSERT_TRUE(std::regex_match(o.out, m, line)) << o.out;
  EXPECT_EQ(m[1], home / "My \"Docs\"");
  auto again = runCfg({"-add-root", home / "My \"Docs\"", "-name", "Other"});
  EXPECT_THAT(again.out, HasSubstr("(id " + m[2].str() + ")"));
  EXPECT_EQ(data().Roots.size(), 1u);
  EXPECT_EQ(data().Roots[0].LinkID, "l_1");
}

TEST_F(Cli, AddRootFailures) {
  links({{"l_1", ""}, {"l_2", ""}});
  WriteFile(home / "file.txt", "x");
  struct Case {
    std::vector<std::string> args;
    std::string ending;
  };
  Case cases[] = {
      {{"-add-root", home.path()},
       "share " + home.path() + ": choose a linked account with -link and its id, name or e-mail: l_1, l_2\n"},
      {{"-add-root", home.path(), "-link", "l_9"},
       ": -link \"l_9\" names no linked account; choose a linked account: l_1, l_2\n"},
      {{"-add-root", home / "file.txt", "-link", "l_1"}, "choose a folder or a drive\n"},
      {{"-add-root", home / "missing", "-link", "l_1"}, "No such file or directory\n"},
  };
  for (const auto& c : cases) {
    auto o = runCfg(c.args);
    EXPECT_EQ(o.status, 1);
    EXPECT_THAT(o.err, EndsWith(c.ending));
    EXPECT_EQ(o.out, "");
  }
  EXPECT_TRUE(data().Roots.empty());
}

// With several accounts a person names one as they know it (name or e-mail, as -links shows
// them); a name two accounts share is refused with both to choose from, and nothing is added.
TEST_F(Cli, LinkNamesAnAccountByIdNameOrEmail) {
  accounts({{"l_1", "Ada Lovelace", "ada@one.example", "Maths", ""},
            {"l_2", "Ada Lovelace", "ada@two.example", "", ""},
            {"l_3", "Bob", "", "", ""}});
  auto listed = runCfg({"-links"});
  EXPECT_EQ(listed.status, 0);
  EXPECT_EQ(listed.out,
            "l_1  Ada Lovelace         ada@one.example (Maths)\n"
            "l_2  Ada Lovelace         ada@two.example\n"
            "l_3  Bob                  \n");

  struct Case {
    std::string link, linkID;
  } chosen[] = {{"l_2", "l_2"}, {"ADA@one.example", "l_1"}, {"bob", "l_3"}};
  for (const auto& c : chosen) {
    const std::string dir = home / ("for-" + c.linkID);
    std::filesystem::create_directories(dir);
    auto o = runCfg({"-add-root", dir, "-link", c.link});
    ASSERT_EQ(o.status, 0) << c.link << ": " << o.err;
    EXPECT_EQ(data().Roots.back().LinkID, c.linkID) << c.link;
  }

  auto ambiguous = runCfg({"-add-root", home.path(), "-link", "ada lovelace"});
  EXPECT_EQ(ambiguous.status, 1);
  EXPECT_THAT(ambiguous.err, EndsWith(": -link \"ada lovelace\" names 2 linked accounts; choose one by its id: l_1 "
                                      "\"Ada Lovelace\" <ada@one.example> in \"Maths\", l_2 \"Ada Lovelace\" "
                                      "<ada@two.example>\n"));
  EXPECT_EQ(data().Roots.size(), 3u);
}

TEST_F(Cli, RootsRemoveRootAndUnlink) {
  links({{"l_1", "sec"}});
  std::filesystem::create_directories(home / "a-name-of-25-characters!!");
  std::filesystem::create_directories(home / "Short");
  ASSERT_EQ(runCfg({"-add-root", home / "a-name-of-25-characters!!"}).status, 0);
  ASSERT_EQ(runCfg({"-add-root", home / "Short"}).status, 0);
  auto roots = data().Roots;

  auto listed = runCfg({"-roots", "-unlink"});
  EXPECT_EQ(listed.status, 0);
  EXPECT_EQ(listed.out, roots[0].ID + "  a-name-of-25-characters!! " + roots[0].Path + "\n" + roots[1].ID +
                            "  Short                " + roots[1].Path + "\n");
  EXPECT_EQ(data().Links.size(), 1u);

  auto removed = runCfg({"-remove-root", "r_none"});
  EXPECT_EQ(removed.status, 0);
  EXPECT_EQ(removed.out, "Stopped sharing r_none\n");

  const std::string forgotten = "Every linked account is forgotten; Vantry hears of it when the helper runs next.\n";
  auto unlinked = runCfg({"-unlink"});
  EXPECT_EQ(unlinked.status, 0);
  EXPECT_EQ(unlinked.out, forgotten);
  config::Data d = data();
  EXPECT_TRUE(d.Links.empty());
  EXPECT_TRUE(d.Roots.empty());
  ASSERT_EQ(d.Pending.size(), 2u);  // "linked" from the set-up, then "unlinked"
  EXPECT_EQ(d.Pending[1].Kind, "unlinked");
  EXPECT_EQ(runCfg({"-unlink"}).out, forgotten);
  EXPECT_EQ(runCfg({"-roots"}).out, "");
}
