#include <gtest/gtest.h>

#include "app/oneshot.h"
#include "app/options.h"

using namespace app;

TEST(Addresses, ApiBaseAndOriginsAreFoldedIn) {
  BuildSettings built{"1.0.0", "https://api.vantry.example/api", "https://app.vantry.example, ,https://b.example/", ""};
  config::Data d;
  ASSERT_TRUE(ApplyAddresses(d, "", "", built));
  EXPECT_EQ(d.APIBase, "https://api.vantry.example/api");
  EXPECT_EQ(d.AllowedOrigins, (std::vector<std::string>{"https://app.vantry.example", "https://b.example"}));

  ASSERT_TRUE(ApplyAddresses(d, "http://127.0.0.1:9/api//", "HTTPS://APP.vantry.example/", built));
  EXPECT_EQ(d.APIBase, "http://127.0.0.1:9/api");
  EXPECT_EQ(d.AllowedOrigins.size(), 2u);
  ASSERT_TRUE(ApplyAddresses(d, "", " http://localhost:5173/ ", built));
  EXPECT_EQ(d.APIBase, "http://127.0.0.1:9/api");  // a later start without -api keeps it
  EXPECT_EQ(d.AllowedOrigins.back(), "http://localhost:5173");
  EXPECT_EQ(d.AllowedOrigins.size(), 3u);
}

TEST(UpdateManifest, OnlyReleasesCheckAndTheEnvironmentOverrides) {
  const std::string builtIn = "https://downloads.vantry.example/downloads/version.json";
  struct Case {
    std::string version;
    const char* env;
    std::string want;
  } cases[] = {
      {"1.0.0", nullptr, builtIn},
      {"1.0.0", "http://127.0.0.1:9/downloads/version.json", "http://127.0.0.1:9/downloads/version.json"},
      {"1.0.0", "", ""},  // set and empty: no check
      {"dev", nullptr, ""},
      {"dev", "http://127.0.0.1:9/downloads/version.json", ""},
      {"1.1.0-dev.3", "http://127.0.0.1:9/downloads/version.json", ""},
      {"1.1.0-beta", nullptr, builtIn},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UpdateManifest(BuildSettings{c.version, "", "", builtIn}, c.env), c.want)
        << c.version << " " << (c.env ? c.env : "(unset)");
  }
  EXPECT_EQ(UpdateManifest(BuildSettings{"1.0.0", "", "", ""}, nullptr), "");
}

TEST(OneShotText, QuotingAndPadding) {
  EXPECT_EQ(QuoteString("My \"photos\" \\ 2024"), R"("My \"photos\" \\ 2024")");
  EXPECT_EQ(QuoteString("a\nb\tc\x01\xff é"), "\"a\\nb\\tc\\x01\\xff é\"");
  EXPECT_EQ(QuoteString("\u00a0"), "\"\\u00a0\"");
  EXPECT_EQ(PadRight("Fotos", 8), "Fotos   ");
  EXPECT_EQ(PadRight("Bücher", 8), "Bücher  ");
  EXPECT_EQ(PadRight("a-name-of-25-characters!!", 20), "a-name-of-25-characters!!");
}

// The suggested command is pasted into a shell as it is: the folder must come through whole,
// whatever its name holds.
TEST(StartLines, TheSuggestedFolderIsOneShellWord) {
  struct Case {
    std::string_view home, want;
  } cases[] = {
      {"/home/ada", "\"/home/ada/Documents\""},
      {"/home/ada/", "\"/home/ada/Documents\""},
      {"/Users/Ada Lovelace", "\"/Users/Ada Lovelace/Documents\""},
      {"/home/$x", "'/home/$x/Documents'"},
      {"/home/o'neil`x`", "'/home/o'\\''neil`x`/Documents'"},
      {"/", "\"/Documents\""},
      {"", "~/Documents"},
  };
  for (const auto& c : cases) EXPECT_EQ(SuggestedFolder(c.home), c.want) << c.home;
}
