// Names for new items: which names are refused, the numbered variants, the destination under
// each conflict mode, and the final step that never replaces what another request put there.
#include "files/conflict.h"
#include "files/place.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

using namespace server;

namespace {

TEST(ValidName, TrimsRefusesAndKeepsTheRecycleName) {
  const std::string bad(kMsgBadName), kept(kMsgKeptName);
  struct Case {
    std::string in;
    std::string want;  // the trimmed name, or the message
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"  spaced name \t", "spaced name"},
      {"\u00a0\u3000Zoë\u2003", "Zoë"},  // Unicode white space
      {"line\nbreak", "line\nbreak"},   // inside, kept
      {"..x", "..x"},
      {".vantry-recycle", ".vantry-recycle"},
      {"", bad},
      {"   ", bad},
      {".", bad},
      {" .. ", bad},
      {std::string("a\0b", 3), bad},
      {".vantry-helper-recycle", kept},
      {" .VANTRY-Helper-Recycle ", kept},
      // The helper's temporary names in their one exact form only.
      {" .vantry-upload-0123456789abcdef0123456789abcdef", kept},
      {".vantry-aside-" + std::string(32, 'f'), kept},
      {".vantry-upload-123", ".vantry-upload-123"},
      {".vantry-aside-" + std::string(31, 'f'), ".vantry-aside-" + std::string(31, 'f')},
      {".vantry-copy-" + std::string(32, 'F'), ".vantry-copy-" + std::string(32, 'F')},
  };
  for (const auto& c : cases) {
    auto got = validName(c.in);
    EXPECT_EQ(got ? *got : got.error().text.substr(got.error().text.find(": ") + 2), c.want) << c.in;
    if (!got) {
      EXPECT_TRUE(got.error().Is(base::ErrKind::BadRequest));
    }
  }
  for (char refused : std::string_view("/\\:*?\"<>|")) {
    auto got = validName(std::string("a") + refused + "b");
    ASSERT_FALSE(got) << refused;
    EXPECT_EQ(got.error().text, "bad request: " + bad);
  }
}

// A name an item already has is kept as it is: only what no single name can be is refused.
TEST(KeepableName, KeepsEveryNameAnItemCanHave) {
  const std::string bad(kMsgBadName), kept(kMsgKeptName);
  struct Case {
    std::string in;
    std::string want;  // "" when kept, else the message
  } cases[] = {
      {"Screenshot from 2019-05-01 12:34:56.png", ""},
      {" spaced ", ""},
      {"what?*<>|\"", ""},
      {".vantry-upload-123", ""},
      {"", bad},
      {".", bad},
      {"..", bad},
      {"a/b", bad},
      {"a\\b", bad},
      {std::string("a\0b", 3), bad},
      {".vantry-move-" + std::string(32, '0'), kept},
  };
  for (const auto& c : cases) {
    auto got = keepableName(c.in);
    EXPECT_EQ(got ? "" : got.error().text.substr(got.error().text.find(": ") + 2), c.want) << c.in;
  }
}

TEST(ConflictMode, OnlyTheTwoExactWordsChange) {
  EXPECT_EQ(conflictMode("replace"), Conflict::Replace);
  EXPECT_EQ(conflictMode("keep_both"), Conflict::KeepBoth);
  for (const char* other : {"", "fail", "Replace", "keep-both", " replace"})
    EXPECT_EQ(conflictMode(other), Conflict::Fail);
}

struct Names : ::testing::Test {
  testsupport::TempDir t;
  std::optional<paths::Dir> dir;
  void SetUp() override {
    t.Dir("share");
    auto root = paths::Root::Open(t / "share");
    dir.emplace(std::move(*paths::OpenDir(*root, "")));
  }
};

TEST_F(Names, UniqueNameNumbersBeforeTheExtension) {
  t.Dir("share/photos");
  for (const char* n : {"report.pdf", "report (2).pdf", "archive.tar.gz", ".bashrc", "report (2) (2).pdf"})
    t.File(std::string("share/") + n);
  struct Case {
    std::string name, want;
  } cases[] = {
      {"report.pdf", "report (3).pdf"},  // (2) is taken
      {"photos", "photos (2)"},         {"archive.tar.gz", "archive.tar (2).gz"},
      {".bashrc", " (2).bashrc"},       {"report (2).pdf", "report (2) (3).pdf"},
  };
  for (const auto& c : cases) {
    auto got = uniqueName(*dir, c.name);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.want);
  }
  // A name grown past the volume's limit ends with an error instead of searching on.
  auto tooLong = uniqueName(*dir, std::string(250, 'x') + ".txt");
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().code, ENAMETOOLONG);
}

TEST_F(Names, TargetUnderEachMode) {
  t.File("share/a.txt");
  t.Link("share/dangling", "nowhere");
  struct Case {
    std::string name;
    Conflict mode;
    std::string want;  // "" for Exists
  } cases[] = {
      {"new.txt", Conflict::Fail, "new.txt"}, {"a.txt", Conflict::Fail, ""},
      {"a.txt", Conflict::Replace, "a.txt"},  {"a.txt", Conflict::KeepBoth, "a (2).txt"},
      {"dangling", Conflict::Fail, ""},       {"dangling", Conflict::KeepBoth, "dangling (2)"},
  };
  for (const auto& c : cases) {
    auto got = target(*dir, c.name, c.mode);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(got.error().Is(base::ErrKind::Exists));
    } else {
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(*got, c.want);
    }
  }
}

// Many requests that all chose the same free name: under KeepBoth each gets a name of its
// own, under Fail one wins and the rest are refused; nothing is ever replaced.
TEST_F(Names, PlaceAndMakeFolderNeverReplace) {
  constexpr int kRacers = 16;
  for (Conflict mode : {Conflict::KeepBoth, Conflict::Fail}) {
    for (bool folders : {false, true}) {
      const std::string wanted = std::string(folders ? "dir" : "file") + (mode == Conflict::Fail ? "-f" : "-k");
      std::vector<std::string> temps(kRacers);
      for (int i = 0; i < kRacers; ++i) {
        auto tmp = dir->CreateTemp(".t-");
        ASSERT_TRUE(tmp);
        ASSERT_EQ(::write(tmp->fd.Get(), &i, sizeof i), static_cast<ssize_t>(sizeof i));
        temps[i] = tmp->name;
      }
      std::vector<base::Result<std::string>> got(kRacers, std::string());
      std::vector<std::thread> threads;
      for (int i = 0; i < kRacers; ++i) {
        threads.emplace_back([&, i] {
          got[i] = folders ? makeFolder(*dir, wanted, wanted, mode) : place(*dir, temps[i], *dir, wanted, wanted, mode);
        });
      }
      for (auto& th : threads) th.join();
      std::set<std::string> names;
      int refused = 0;
      for (int i = 0; i < kRacers; ++i) {
        if (!got[i]) {
          EXPECT_TRUE(got[i].error().Is(base::ErrKind::Exists));
          ++refused;
          continue;
        }
        names.insert(*got[i]);
        if (!folders) {
          int back = -1;
          std::string bytes = t.Read("share/" + *got[i]);
          ASSERT_EQ(bytes.size(), sizeof back);
          std::memcpy(&back, bytes.data(), sizeof back);
          EXPECT_EQ(back, i) << "file " << *got[i] << " was replaced";
        }
      }
      EXPECT_EQ(static_cast<int>(names.size()), kRacers - refused);
      EXPECT_EQ(refused, mode == Conflict::Fail ? kRacers - 1 : 0);
    }
  }
}

}  // namespace
