#include "desktop/autostart.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/fakebin.h"
#include "support/scopedenv.h"
#include "support/tempdir.h"

using namespace testsupport;

namespace {

const std::string kSpaced = "/Users/someone/My Apps/vantry-helper";

TEST(LaunchAgent, PlistHasTheAgentsLinesWithThePathAsGiven) {
  EXPECT_EQ(autostart::macos::Plist(kSpaced, {"-background"}),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "  <key>Label</key><string>app.vantry.helper</string>\n"
            "  <key>ProgramArguments</key>\n"
            "  <array>\n"
            "    <string>/Users/someone/My Apps/vantry-helper</string>\n"
            "    <string>-background</string>\n"
            "  </array>\n"
            "  <key>RunAtLoad</key><true/>\n"
            "  <key>KeepAlive</key><dict><key>SuccessfulExit</key><false/></dict>\n"
            "  <key>ProcessType</key><string>Background</string>\n"
            "</dict>\n"
            "</plist>\n");
}

TEST(LaunchAgent, PlistEscapesArgumentsAsXMLText) {
  struct Case {
    std::string exe, line;
  } cases[] = {
      {"/A & B/<x>", "    <string>/A &amp; B/&lt;x&gt;</string>\n"},
      {"/q\"a'/t\tn\nr\r", "    <string>/q&#34;a&#39;/t&#x9;n&#xA;r&#xD;</string>\n"},
      {"/ctl\x01/bad\xff/é", "    <string>/ctl\uFFFD/bad\uFFFD/é</string>\n"},
      {"/nonchar\uFFFE", "    <string>/nonchar\uFFFD</string>\n"},
  };
  for (const auto& c : cases) {
    std::string text = autostart::macos::Plist(c.exe, {"-background"});
    EXPECT_NE(text.find("  <array>\n" + c.line + "    <string>-background</string>\n"), std::string::npos)
        << c.exe << "\n"
        << text;
  }
}

TEST(DesktopEntry, ExecQuotesAndEscapesAsTheSpecificationRequires) {
  struct Case {
    std::string exe, exec;
  } cases[] = {
      {"/opt/vantry/vantry-helper", "/opt/vantry/vantry-helper -background"},
      {"/home/a/My Apps/vantry-helper", "\"/home/a/My Apps/vantry-helper\" -background"},
      {"/home/a/R&D/x", "\"/home/a/R&D/x\" -background"},
      {"/home/a/line\nbreak", "\"/home/a/line\\nbreak\" -background"},
      {"/home/a/say \"hi\"/$HOME`x`", "\"/home/a/say \\\\\"hi\\\\\"/\\\\$HOME\\\\`x\\\\`\" -background"},
      {"/home/a/back\\slash", "\"/home/a/back\\\\\\\\slash\" -background"},
      {"/home/a/100%/x", "/home/a/100%%/x -background"},
      {"/home/a/tab\there", "\"/home/a/tab\\there\" -background"},
      {"/home/ü/x", "/home/ü/x -background"},
  };
  for (const auto& c : cases) {
    auto text = autostart::xdg::Entry(c.exe, {"-background"});
    ASSERT_TRUE(text) << c.exe;
    EXPECT_EQ(*text, "[Desktop Entry]\nType=Application\nName=Vantry Connect\nExec=" + c.exec + "\nTerminal=false\n")
        << c.exe;
  }
  for (std::string bad : {"/ctl\x01/x", "/bad\xff/x"}) EXPECT_FALSE(autostart::xdg::Entry(bad, {"-background"}));
}

// A home folder of the test's own, fake programs first on PATH.
struct Switch : ::testing::Test {
  TempDir home;
  FakeBin bin{home / "bin"};
  ScopedEnv env;
  void SetUp() override {
    bin.Add("launchctl");
    env.Set("HOME", home.path()).Set("XDG_CONFIG_HOME", std::nullopt).Set("PATH", bin.dir());
  }
  static unsigned mode(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
};

TEST_F(Switch, LaunchAgentOnAndOffWithLaunchctl) {
  namespace m = autostart::macos;
  const std::string plist = home / "Library/LaunchAgents/app.vantry.helper.plist";
  EXPECT_EQ(m::PlistPath(), plist);
  EXPECT_EQ(m::Enabled(), false);
  EXPECT_TRUE(m::Disable());  // nothing to remove is fine
  ASSERT_TRUE(m::Enable(kSpaced, {"-background"}));
  EXPECT_EQ(m::Enabled(), true);
  EXPECT_EQ(ReadFile(plist), m::Plist(kSpaced, {"-background"}));
  EXPECT_EQ(mode(plist), 0644u);
  EXPECT_EQ(mode(home / "Library/LaunchAgents"), 0755u);
  ASSERT_TRUE(m::Enable(kSpaced, {"-background"}));  // twice is harmless
  ASSERT_TRUE(m::Disable());
  EXPECT_EQ(m::Enabled(), false);
  EXPECT_FALSE(std::filesystem::exists(plist));
  using Args = std::vector<std::string>;
  EXPECT_EQ(bin.Calls("launchctl"),
            (std::vector<Args>{
                {"unload", "-w", plist}, {"load", "-w", plist}, {"load", "-w", plist}, {"unload", "-w", plist}}));
}

TEST_F(Switch, LaunchAgentWithoutLaunchctlOrWritableFolder) {
  namespace m = autostart::macos;
  env.Set("PATH", home / "nowhere");
  ASSERT_TRUE(m::Enable(kSpaced, {"-background"}));  // launchctl missing is not reported
  EXPECT_EQ(m::Enabled(), true);
  ASSERT_TRUE(m::Disable());

  env.Set("PATH", bin.dir());
  std::filesystem::remove_all(home / "Library");
  WriteFile(home / "Library", "a file where the folder belongs");
  EXPECT_FALSE(m::Enable(kSpaced, {"-background"}));
  EXPECT_TRUE(bin.Calls("launchctl").empty());  // nothing is loaded
}

TEST_F(Switch, XDGEntryOnAndOff) {
  namespace x = autostart::xdg;
  std::string entry = home / ".config/autostart/app.vantry.helper.desktop";
  EXPECT_EQ(x::EntryPath(), entry);
  env.Set("XDG_CONFIG_HOME", home / "xdg");
  entry = home / "xdg/autostart/app.vantry.helper.desktop";
  EXPECT_EQ(x::EntryPath(), entry);
  EXPECT_EQ(x::Enabled(), false);
  EXPECT_TRUE(x::Disable());
  const std::string exe = home / "My Apps/R&D\nvantry-helper";
  ASSERT_TRUE(x::Enable(exe, {"-background"}));
  EXPECT_EQ(x::Enabled(), true);
  EXPECT_EQ(ReadFile(entry), *x::Entry(exe, {"-background"}));
  EXPECT_EQ(mode(entry), 0644u);
  EXPECT_EQ(mode(home / "xdg/autostart"), 0755u);
  // Only the entry is left in its folder: the temporary file was renamed into place.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home / "xdg/autostart"), {}), 1);
  ASSERT_TRUE(x::Disable());
  EXPECT_EQ(x::Enabled(), false);
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_FALSE(x::Enable(home / "ctl\x01", {"-background"}));  // no entry can hold it
  EXPECT_EQ(x::Enabled(), false);
  EXPECT_TRUE(bin.Calls("launchctl").empty());
}

TEST_F(Switch, EveryOperationFailsWithoutAHomeFolder) {
  env.Set("HOME", std::nullopt);
  EXPECT_FALSE(autostart::macos::PlistPath());
  EXPECT_FALSE(autostart::macos::Enabled());
  EXPECT_FALSE(autostart::macos::Enable(kSpaced, {"-background"}));
  EXPECT_FALSE(autostart::macos::Disable());
  EXPECT_FALSE(autostart::xdg::Enabled());
  EXPECT_FALSE(autostart::xdg::Enable(kSpaced, {"-background"}));
  EXPECT_FALSE(autostart::xdg::Disable());
  EXPECT_TRUE(bin.Calls("launchctl").empty());
}

}  // namespace
