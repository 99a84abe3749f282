#include "app/starter.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "support/scopedenv.h"
#include "support/tempdir.h"

using namespace testsupport;

TEST(Starter, RunsTheExecutableInTheBackgroundAndSerialisesRequests) {
  TempDir home;
  ScopedEnv env;
  env.Set("HOME", home.path()).Set("XDG_CONFIG_HOME", std::nullopt).Set("PATH", home / "nowhere");
  app::starter s("/opt/My Apps/vantry-helper");
  const std::string entry = home / ".config/autostart/app.vantry.helper.desktop";
  EXPECT_EQ(s.Enabled(), false);
  ASSERT_TRUE(s.Enable());
  EXPECT_EQ(s.Enabled(), true);
  EXPECT_NE(ReadFile(entry).find("\nExec=\"/opt/My Apps/vantry-helper\" -background\n"), std::string::npos);

  std::vector<std::jthread> switches;
  for (int t = 0; t < 4; ++t) {
    switches.emplace_back([&s, t] {
      for (int i = 0; i < 25; ++i) EXPECT_TRUE((i + t) % 2 ? s.Enable() : s.Disable());
    });
  }
  switches.clear();
  ASSERT_TRUE(s.Enable());
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home / ".config/autostart"), {}), 1);
  ASSERT_TRUE(s.Disable());
  EXPECT_EQ(s.Enabled(), false);
  EXPECT_FALSE(std::filesystem::exists(entry));
}
