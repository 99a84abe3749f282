#include "desktop/exe.h"

#include <gtest/gtest.h>

namespace {

// After an upgrade replaced the running program's file, the start entry must name the installed
// file, not the name with the mark; a file that really bears the mark in its name keeps it.
TEST(Executable, ReplacedFileNamesTheInstalledPath) {
  struct Case {
    std::string reported;
    bool wholeNameExists;
    std::string want;
  } cases[] = {
      {"/usr/bin/vantry-helper (deleted)", false, "/usr/bin/vantry-helper"},
      {"/usr/bin/vantry-helper", false, "/usr/bin/vantry-helper"},
      {"/opt/odd/vantry-helper (deleted)", true, "/opt/odd/vantry-helper (deleted)"},
      {"/usr/bin/vantry-helper (deleted) (deleted)", false, "/usr/bin/vantry-helper (deleted)"},
  };
  for (const auto& c : cases) {
    auto exists = [&](const std::string& p) { return c.wholeNameExists && p == c.reported; };
    EXPECT_EQ(desktop::withoutReplacedMark(c.reported, exists), c.want) << c.reported;
  }
}

TEST(Executable, RelativePathJoinsTheWorkingFolder) {
  EXPECT_EQ(desktop::absoluteFrom("/usr/bin/vantry-helper", "/home/a"), "/usr/bin/vantry-helper");
  EXPECT_EQ(desktop::absoluteFrom("./vantry-helper", "/home/a"), "/home/a/vantry-helper");
  EXPECT_EQ(desktop::absoluteFrom("build/vantry-helper", "/"), "/build/vantry-helper");
}

}  // namespace
