#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/flagset.h"
#include "app/options.h"

using namespace app;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(Flags, ArgumentListsAndTheirOutcome) {
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    std::string firstLine;  // of the message, for help and errors
    Options want;
  };
  using O = FlagSet::Outcome;
  auto with = [](auto f) {
    Options o;
    f(o);
    return o;
  };
  Case cases[] = {
      {{}, O::Parsed, "", {}},
      {{"-roots"}, O::Parsed, "", with([](Options& o) { o.roots = true; })},
      {{"--roots=true", "-unlink=0"}, O::Parsed, "", with([](Options& o) { o.roots = true; })},
      {{"-add-root", "/x", "-name=A B", "--link", "-dash"}, O::Parsed, "", with([](Options& o) {
         o.addRoot = "/x", o.name = "A B", o.link = "-dash";
       })},
      {{"-config=", "-api", "http://127.0.0.1:1/api/"}, O::Parsed, "", with([](Options& o) {
         o.api = "http://127.0.0.1:1/api/";
       })},
      {{"-roots", "stop", "-unlink"}, O::Parsed, "", with([](Options& o) { o.roots = true; })},
      {{"--", "-roots"}, O::Parsed, "", {}},
      {{"-", "-roots"}, O::Parsed, "", {}},
      {{"-h"}, O::Help, "Usage of vantry-helper:", {}},
      {{"--help", "-nonsense"}, O::Help, "Usage of vantry-helper:", {}},
      {{"-nonsense"}, O::Error, "flag provided but not defined: -nonsense", {}},
      {{"-roots=maybe"}, O::Error, "invalid boolean value \"maybe\" for -roots: parse error", {}},
      {{"-name"}, O::Error, "flag needs an argument: -name", {}},
      {{"---roots"}, O::Error, "bad flag syntax: ---roots", {}},
      {{"-=x"}, O::Error, "bad flag syntax: -=x", {}},
  };
  for (const auto& c : cases) {
    Options o;
    FlagSet fs("vantry-helper");
    DefineFlags(fs, o);
    std::string message;
    EXPECT_EQ(fs.Parse(c.args, message), c.outcome) << ::testing::PrintToString(c.args);
    if (c.outcome == O::Parsed) {
      EXPECT_EQ(o.roots, c.want.roots);
      EXPECT_EQ(o.unlink, c.want.unlink);
      EXPECT_EQ(o.addRoot, c.want.addRoot);
      EXPECT_EQ(o.name, c.want.name);
      EXPECT_EQ(o.link, c.want.link);
      EXPECT_EQ(o.api, c.want.api);
    } else {
      EXPECT_EQ(message.substr(0, message.find('\n')), c.firstLine);
      EXPECT_THAT(message, HasSubstr("  -add-root string\n    \tshare this folder or drive\n"));
    }
  }
}

TEST(Flags, UsageListsEveryFlagSortedByName) {
  Options o;
  FlagSet fs("prog");
  DefineFlags(fs, o);
  std::string usage = fs.Usage();
  std::vector<std::string> names;
  for (size_t at = usage.find("\n  -"); at != std::string::npos; at = usage.find("\n  -", at + 1))
    names.push_back(usage.substr(at + 4, usage.find_first_of(" \n", at + 4) - at - 4));
  EXPECT_EQ(names,
            (std::vector<std::string>{"add-root", "allow-origin", "api", "background", "config", "link", "links",
                                      "name", "open", "remove-root", "roots", "uninstall", "unlink", "version"}));
  EXPECT_THAT(usage, StartsWith("Usage of prog:\n  -add-root string\n"));
  EXPECT_THAT(usage, HasSubstr("  -version\n    \tprint the version\n"));
}
