#include "desktop/browser.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/fakebin.h"
#include "support/scopedenv.h"
#include "support/tempdir.h"

using namespace testsupport;
using Args = std::vector<std::string>;

namespace {

const std::string kAddress = "http://127.0.0.1:8000/";
const Args kWindow = {"--app=" + kAddress, "--window-size=400,760", "--no-first-run", "--no-default-browser-check"};

Args concat(Args a, const Args& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Window : ::testing::Test {
  TempDir home;
  FakeBin bin{home / "bin"};
  ScopedEnv env;
  void SetUp() override {
    env.Set("HOME", home.path()).Set("XDG_CACHE_HOME", std::nullopt).Set("PATH", bin.dir());
    env.Set("DISPLAY", ":0").Set("WAYLAND_DISPLAY", std::nullopt);
  }
};

TEST_F(Window, AppArgsEndWithTheProfileOnlyWhenTheCacheFolderIsKnown) {
  EXPECT_EQ(browser::appArgsWith(kAddress, std::string("/c")),
            concat(kWindow, {"--user-data-dir=/c/VantryHelper/window"}));
  EXPECT_EQ(browser::appArgsWith(kAddress, base::Fail("unknown")), kWindow);
  EXPECT_EQ(browser::macos::appArgs(kAddress),
            concat(kWindow, {"--user-data-dir=" + home.path() + "/Library/Caches/VantryHelper/window"}));
  EXPECT_EQ(browser::xdg::appArgs(kAddress),
            concat(kWindow, {"--user-data-dir=" + home.path() + "/.cache/VantryHelper/window"}));
  env.Set("XDG_CACHE_HOME", home / "my cache");
  EXPECT_EQ(browser::xdg::appArgs(kAddress),
            concat(kWindow, {"--user-data-dir=" + home.path() + "/my cache/VantryHelper/window"}));
  env.Set("HOME", std::nullopt).Set("XDG_CACHE_HOME", std::nullopt);
  EXPECT_EQ(browser::macos::appArgs(kAddress), kWindow);
  EXPECT_EQ(browser::xdg::appArgs(kAddress), kWindow);
}

TEST_F(Window, MacOSPrefersChromeThenEdgeThenTheDefaultBrowser) {
  bin.Add("open");
  const std::string apps = home / "Applications";
  const Args profile = {"--user-data-dir=" + home.path() + "/Library/Caches/VantryHelper/window"};
  std::filesystem::create_directories(apps + "/Microsoft Edge.app");
  std::filesystem::create_directories(apps + "/Google Chrome.app");
  ASSERT_TRUE(browser::macos::OpenAppOutside(kAddress, apps));
  ASSERT_TRUE(bin.WaitCalls("open", 1));
  std::filesystem::remove_all(apps + "/Google Chrome.app");
  ASSERT_TRUE(browser::macos::OpenAppOutside(kAddress, apps));
  ASSERT_TRUE(bin.WaitCalls("open", 2));
  std::filesystem::remove_all(apps + "/Microsoft Edge.app");
  env.Set("HOME", std::nullopt);  // no cache folder either
  ASSERT_TRUE(browser::macos::OpenAppOutside(kAddress, apps));
  ASSERT_TRUE(bin.WaitCalls("open", 3));

  auto calls = bin.Calls("open");
  std::sort(calls.begin(), calls.end());  // detached programs may log in any order
  std::vector<Args> want = {concat(concat({"-na", "Google Chrome", "--args"}, kWindow), profile),
                            concat(concat({"-na", "Microsoft Edge", "--args"}, kWindow), profile),
                            {kAddress}};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(calls, want);
}

TEST_F(Window, MacOSFailsOnlyWhenOpenCannotStart) {
  EXPECT_FALSE(browser::macos::OpenAppOutside(kAddress, home / "Applications"));
  EXPECT_FALSE(browser::macos::Open(kAddress));
}

TEST_F(Window, LinuxStartsTheFirstBrowserOnThePath) {
  const Args profile = {"--user-data-dir=" + home.path() + "/.cache/VantryHelper/window"};
  const auto& names = browser::xdg::kBrowsers;
  // With every browser from the i-th on installed, the i-th is the one started.
  for (size_t i = names.size(); i-- > 0;) {
    bin.Add(std::string(names[i]));
    ASSERT_TRUE(browser::xdg::OpenAppOutside(kAddress));
    ASSERT_TRUE(bin.WaitCalls(std::string(names[i]), 1)) << names[i];
    EXPECT_EQ(bin.Calls(std::string(names[i])), (std::vector<Args>{concat(kWindow, profile)})) << names[i];
  }
}

TEST_F(Window, LinuxFallsBackToXdgOpenAndFailsWithoutIt) {
  EXPECT_FALSE(browser::xdg::OpenAppOutside(kAddress));
  // A browser on PATH that cannot start (its interpreter is gone) gives way to the next one.
  WriteFile(bin.dir() + "/google-chrome", "#!/nonexistent/sh\n");
  ::chmod((bin.dir() + "/google-chrome").c_str(), 0755);
  auto failed = browser::xdg::OpenAppOutside(kAddress);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().text.find("google-chrome"), std::string::npos) << failed.error().text;
  EXPECT_NE(failed.error().text.find("xdg-open"), std::string::npos) << failed.error().text;
  bin.Add("chromium");
  ASSERT_TRUE(browser::xdg::OpenAppOutside(kAddress));
  ASSERT_TRUE(bin.WaitCalls("chromium", 1));
  std::filesystem::remove(bin.dir() + "/chromium");
  bin.Add("xdg-open");
  ASSERT_TRUE(browser::xdg::OpenAppOutside(kAddress));
  ASSERT_TRUE(bin.WaitCalls("xdg-open", 1));
  EXPECT_EQ(bin.Calls("xdg-open"), (std::vector<Args>{{kAddress}}));

  // Without a graphical session nothing is started, and the error says why; Wayland alone is one.
  env.Set("DISPLAY", std::nullopt);
  auto none = browser::xdg::OpenAppOutside(kAddress);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, "no graphical session: DISPLAY and WAYLAND_DISPLAY are not set");
  EXPECT_EQ(bin.Calls("xdg-open").size(), 1u);
  env.Set("WAYLAND_DISPLAY", "wayland-0");
  ASSERT_TRUE(browser::xdg::OpenAppOutside(kAddress));
  ASSERT_TRUE(bin.WaitCalls("xdg-open", 2));
}

}  // namespace
