#include "paths/paths.h"

#include <gtest/gtest.h>

#include <optional>

#include "support/tempdir.h"

using namespace paths;
using namespace std::string_literals;

namespace {

struct CleanCase {
  std::string in;
  std::optional<std::string> canonical;  // nullopt: refused with ErrOutside
};

TEST(Clean, AcceptsAndRefusesComponents) {
  const CleanCase cases[] = {
      {"", ""},
      {"/", ""},
      {"///", ""},
      {".", ""},
      {"./././", ""},
      {"\\", ""},
      {"a", "a"},
      {"/a//b/", "a/b"},
      {"./a/./b/.", "a/b"},
      {"a\\b\\\\c", "a/b/c"},
      {"..a/b..", "..a/b.."},
      {"...", "..."},
      {" a /B ", " a /B "},
      {"caf\xC3\xA9/na\xC3\xAFve", "caf\xC3\xA9/na\xC3\xAFve"},
      {"a%2F..", "a%2F.."},
      // A colon is part of a name: no component names a drive.
      {"a:b", "a:b"},
      {"C:", "C:"},
      {"a/:\\:b", "a/:/:b"},
      {"Screenshot from 2019-05-01 12:34:56.png", "Screenshot from 2019-05-01 12:34:56.png"},
      {"..", std::nullopt},
      {"a/../a", std::nullopt},
      {"a/..", std::nullopt},
      {"a\\..\\b", std::nullopt},
      {"a\0b"s, std::nullopt},
      {"\0"s, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = cleanRel(c.in);
    auto comps = Clean(c.in);
    if (!c.canonical) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Is(base::ErrKind::Outside));
      EXPECT_EQ(got.error().text, "path is outside the shared folder");
      EXPECT_FALSE(comps);
      continue;
    }
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(*got, *c.canonical);
    ASSERT_TRUE(comps);
    for (const auto& piece : *comps) {
      EXPECT_FALSE(piece.empty());
      EXPECT_NE(piece, ".");
    }
  }
}

TEST(Join, JoinsAndCleans) {
  EXPECT_EQ(Join("/r", std::vector<std::string>{"a", "", "b"}), "/r/a/b");
  EXPECT_EQ(Join("/r/", "x"), "/r/x");
  EXPECT_EQ(DirName("/r/x"), "/r");
  EXPECT_EQ(DirName("/x"), "/");
  EXPECT_EQ(DirName("x"), ".");
}

TEST(Within, JudgesByTextAlone) {
  struct Case {
    std::string base, target;
    bool inside;
  };
  const Case cases[] = {
      {"/r", "/r", true},         {"/r", "/r/", true},      {"/r", "/r/a/b", true},   {"/r", "/r/..a", true},
      {"/r", "/r/a/../b", true},  {"/r", "/rr", false},     {"/r", "/r/../x", false}, {"/r", "/", false},
      {"/r/a", "/r", false},      {"/", "/anything", true}, {"/r", "r/a", false},     {"r", "/r/a", false},
      {"/a/b", "/a/c/..", false}, {"/r", "/r/...", true},
  };
  for (const auto& c : cases) EXPECT_EQ(Within(c.base, c.target), c.inside) << c.base << " " << c.target;
}

TEST(RelInside, GivesCanonicalIds) {
  EXPECT_EQ(relInside("/r", "/r").value(), "");
  EXPECT_EQ(relInside("/r/", "/r/a/b").value(), "a/b");
  EXPECT_EQ(relInside("/r", "/r/..x").value(), "..x");
  EXPECT_EQ(Rel("/a/b", "/a/c/d").value(), "../c/d");
  EXPECT_EQ(Rel("/a/b/c", "/a").value(), "../..");
  EXPECT_FALSE(Rel("r", "/r"));
  EXPECT_FALSE(relInside("/r", "r/a"));
}

TEST(HiddenNames, ExactNamesAtTheTopOnly) {
  EXPECT_TRUE(HiddenAtTop(".vantry-helper-recycle"));
  EXPECT_TRUE(HiddenAtTop("$RECYCLE.BIN"));
  EXPECT_TRUE(HiddenAtTop("System Volume Information"));
  EXPECT_TRUE(HiddenAtTop(".vantry-recycle"));
  EXPECT_TRUE(HiddenAtTop(".vantry-disk.json"));
  EXPECT_FALSE(HiddenAtTop("$Recycle.Bin"));
  EXPECT_FALSE(HiddenAtTop(".Vantry-Helper-Recycle"));
  EXPECT_FALSE(HiddenAtTop("sub/.vantry-helper-recycle"));
  EXPECT_FALSE(HiddenAtTop(".vantry-helper-recycle/manifest.json"));
  EXPECT_TRUE(IsHiddenName("$RECYCLE.BIN"));
}

// Only a prefix followed by exactly 32 lowercase hexadecimal digits is the helper's; every
// other name, however it begins, is reached by a request like any other.
TEST(TempNames, OnlyTheExactFormIsTheHelpers) {
  const std::string hex(32, 'a');
  struct Case {
    std::string name;
    bool helpers;
  };
  const Case cases[] = {
      {".vantry-upload-" + hex, true},
      {".vantry-copy-0123456789abcdef0123456789abcdef", true},
      {".vantry-move-" + hex, true},
      {".vantry-restore-" + hex, true},
      {".vantry-aside-" + hex, true},
      {".vantry-upload-123", false},
      {".vantry-aside-1", false},
      {".vantry-move-mine", false},
      {".vantry-copy-notes.txt", false},
      {".vantry-upload-" + hex.substr(1), false},
      {".vantry-upload-" + hex + "0", false},
      {".vantry-upload-" + std::string(32, 'A'), false},
      {".vantry-upload-" + hex.substr(1) + "g", false},
      {".vantry-upload-" + hex + ".txt", false},
      {"x.vantry-upload-" + hex, false},
      {".vantry-other-" + hex, false},
      {".vantry-upload-", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsTempName(c.name), c.helpers);
    auto rel = cleanRel("sub/" + c.name + "/x");
    if (c.helpers) {
      ASSERT_FALSE(rel);
      EXPECT_TRUE(rel.error().Is(base::ErrKind::NotFound));
    } else {
      EXPECT_EQ(rel.value_or("refused"), "sub/" + c.name + "/x");
    }
  }
  for (std::string_view prefix : kTempPrefixes) {
    const std::string made = TempName(prefix);
    EXPECT_TRUE(IsTempName(made)) << made;
    EXPECT_NE(made, TempName(prefix));
  }
}

TEST(EvalExisting, ResolvesTheExistingPrefixAndKeepsTheRest) {
  testsupport::TempDir t;
  t.Dir("real/sub");
  t.Link("via", "real");
  t.Link("dangling", "nowhere");
  EXPECT_EQ(evalExisting(t / "via/sub/new/deeper").value(), t / "real/sub/new/deeper");
  EXPECT_EQ(evalExisting(t / "via").value(), t / "real");
  EXPECT_EQ(evalExisting(t / "missing/a").value(), t / "missing/a");
  auto dangling = evalExisting(t / "dangling/x");
  ASSERT_FALSE(dangling);
  EXPECT_TRUE(dangling.error().Is(base::ErrKind::NotFound));
  // Nothing exists below the top of the file system: the input comes back unchanged.
  EXPECT_EQ(evalExisting("/vantry-no-such-top-folder/x").value(), "/vantry-no-such-top-folder/x");
}

}  // namespace
