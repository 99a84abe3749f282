#include "paths/pinned.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>

#include "paths/paths.h"
#include "support/tempdir.h"

using namespace paths;
using namespace std::string_literals;
using base::ErrKind;

namespace {

// The shared folder "real" beside "outside", with links of every shape; "via" reaches the
// shared folder itself through a link.
struct Places : ::testing::Test {
  testsupport::TempDir t;
  void SetUp() override {
    t.Dir("outside/dir");
    t.File("outside/secret.txt", "SECRET");
    t.Dir("real/sub");
    t.Dir("real/..dots");
    t.File("real/file.txt", "hello");
    t.File("real/sub/inner.txt", "inner");
    t.File("real/..dots/..x", "dots");
    t.Link("real/in_rel", "sub");
    t.Link("real/in_abs", t / "real/sub");
    t.Link("real/out_rel", "../outside");
    t.Link("real/out_abs", t / "outside");
    t.Link("real/out_file", "../outside/secret.txt");
    t.Link("real/dangling", "missing");
    t.Link("real/dangling_out", t / "outside/missing");
    t.Link("real/chain1", "chain2");
    t.Link("real/chain2", "in_rel");
    t.Link("real/chain_out1", "chain_out2");
    t.Link("real/chain_out2", "out_rel");
    t.Link("outside/back_in", t / "real/sub");
    t.Link("real/back", "../outside/back_in");
    t.Link("real/loop", "loop");
    t.Link("via", "real");
  }
};

// nullopt: succeeds.
using Want = std::optional<ErrKind>;
constexpr Want ok = std::nullopt;

struct PlaceCase {
  std::string rel;
  Want resolve;  // Resolve: the path-based check
  Want stat;     // Stat through the pinned layer, following links
};

TEST_F(Places, ResolveAndPinnedAccessAgree) {
  const PlaceCase cases[] = {
      {"", ok, ok},
      {"///", ok, ok},
      {"./.", ok, ok},
      {"file.txt", ok, ok},
      {"//sub//inner.txt/", ok, ok},
      {"sub\\inner.txt", ok, ok},
      {"..dots/..x", ok, ok},
      {"in_rel/inner.txt", ok, ok},
      {"in_abs/inner.txt", ok, ok},
      {"in_rel", ok, ok},
      {"chain1/inner.txt", ok, ok},
      {"back/inner.txt", ok, ok},  // leaves the folder and comes back into it
      {"missing/deeper", ok, ErrKind::NotFound},
      {"..", ErrKind::Outside, ErrKind::Outside},
      {"sub/../file.txt", ErrKind::Outside, ErrKind::Outside},
      {"../real/file.txt", ErrKind::Outside, ErrKind::Outside},
      {"a:b", ok, ErrKind::NotFound},
      {"sub\0x"s, ErrKind::Outside, ErrKind::Outside},
      {"out_rel", ErrKind::Outside, ErrKind::Outside},
      {"out_rel/secret.txt", ErrKind::Outside, ErrKind::Outside},
      {"out_abs/dir", ErrKind::Outside, ErrKind::Outside},
      {"out_file", ErrKind::Outside, ErrKind::Outside},
      {"out_abs/missing/deeper", ErrKind::Outside, ErrKind::Outside},
      {"chain_out1/secret.txt", ErrKind::Outside, ErrKind::Outside},
      {"dangling", ErrKind::NotFound, ErrKind::NotFound},
      {"dangling_out", ErrKind::NotFound, ErrKind::NotFound},
      {"dangling_out/x", ErrKind::NotFound, ErrKind::NotFound},
      {"file.txt/x", ErrKind::Other, ErrKind::Other},  // a file used as a folder
      {"loop", ErrKind::Other, ErrKind::Other},
  };
  for (const char* folder : {"real", "via"}) {
    auto root = Root::Open(t / folder);
    ASSERT_TRUE(root) << root.error().text;
    EXPECT_EQ(root->Real(), t / "real");
    EXPECT_EQ(root->Path(), t / folder);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(folder) + ": " + c.rel);
      auto resolved = Resolve(t / folder, c.rel);
      if (c.resolve) {
        ASSERT_FALSE(resolved) << *resolved;
        EXPECT_EQ(resolved.error().kind, *c.resolve) << resolved.error().text;
      } else {
        ASSERT_TRUE(resolved) << resolved.error().text;
        EXPECT_EQ(*resolved, Join(t / folder, *Clean(c.rel)));  // joined, not resolved
      }
      auto info = Stat(*root, c.rel);
      if (c.stat) {
        ASSERT_FALSE(info);
        EXPECT_EQ(info.error().kind, *c.stat) << info.error().text;
      } else {
        EXPECT_TRUE(info) << info.error().text;
      }
      // Reading and opening as a folder refuse whatever Stat refuses.
      auto read = OpenRead(*root, c.rel);
      EXPECT_EQ(read.has_value(), info.has_value());
      if (c.stat == ErrKind::Outside) {
        EXPECT_TRUE(read.error().Is(ErrKind::Outside));
        auto dir = OpenDir(*root, c.rel);
        ASSERT_FALSE(dir);
        EXPECT_TRUE(dir.error().Is(ErrKind::Outside)) << dir.error().text;
      }
    }
  }
}

TEST_F(Places, ParentsOfPlacesBelowLinksToOutsideAreRefused) {
  auto root = Root::Open(t / "real");
  ASSERT_TRUE(root);
  for (const char* rel : {"out_rel/new.txt", "out_abs/missing/new.txt", "chain_out1/dir/x", "out_file/x"}) {
    auto p = OpenParent(*root, rel);
    ASSERT_FALSE(p) << rel;
    EXPECT_TRUE(p.error().Is(ErrKind::Outside)) << rel << ": " << p.error().text;
  }
  auto made = MakeDirs(*root, "out_abs/made/deeper");
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().Is(ErrKind::Outside));
  EXPECT_FALSE(t.Exists("outside/made"));

  auto top = OpenParent(*root, "");
  ASSERT_FALSE(top);
  EXPECT_TRUE(top.error().Is(ErrKind::BadRequest));

  auto missing = OpenParent(*root, "nope/x");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrKind::NotFound));

  // A link's parent is fine; the link itself is examined without following it.
  auto p = OpenParent(*root, "in_rel/inner.txt");
  ASSERT_TRUE(p) << p.error().text;
  EXPECT_EQ(p->name, "inner.txt");
  EXPECT_EQ(p->dir.Real(), t / "real/sub");
  auto link = Lstat(*root, "out_abs");
  ASSERT_TRUE(link);
  EXPECT_TRUE(link->IsLink());
}

TEST_F(Places, OpenedFilesAreReadFromInsideOnly) {
  auto root = Root::Open(t / "via");
  ASSERT_TRUE(root);
  auto f = OpenRead(*root, "chain1/inner.txt");
  ASSERT_TRUE(f) << f.error().text;
  char buf[16] = {};
  EXPECT_EQ(::read(f->fd.Get(), buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf), "inner");
  EXPECT_EQ(f->info.size, 5);
  EXPECT_TRUE(f->info.IsRegular());

  // A pipe without a writer is opened at once, never waited on.
  ASSERT_EQ(::mkfifo((t / "real/pipe").c_str(), 0644), 0);
  auto pipe = OpenRead(*root, "pipe");
  ASSERT_TRUE(pipe) << pipe.error().text;
  EXPECT_EQ(pipe->info.kind, Kind::Other);
  // Writing to it is refused: as not a file while a reader has it open, else at once.
  auto top = OpenDir(*root, "");
  EXPECT_FALSE(top->Create("pipe", 0644, false));
  pipe->fd = Fd();
  EXPECT_EQ(top->Create("pipe", 0644, false).error().code, ENXIO);

  auto folder = OpenRead(*root, "in_abs");
  ASSERT_TRUE(folder);
  EXPECT_TRUE(folder->info.IsFolder());

  auto dir = OpenDir(*root, "");
  ASSERT_TRUE(dir);
  auto out = dir->OpenRead("out_file");
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().Is(ErrKind::Outside));
  EXPECT_TRUE(dir->Stat("out_abs").error().Is(ErrKind::Outside));
  EXPECT_TRUE(dir->Sub("out_rel").error().Is(ErrKind::Outside));
  EXPECT_TRUE(dir->Stat("in_rel")->IsFolder());
  EXPECT_TRUE(dir->Lstat("in_rel")->IsLink());
  EXPECT_EQ(dir->SubNoFollow("in_rel").error().code, ENOTDIR);
  for (const char* bad : {"", ".", "..", "sub/inner.txt"}) {
    EXPECT_TRUE(dir->Lstat(bad).error().Is(ErrKind::Outside)) << bad;
    EXPECT_TRUE(dir->Stat(bad).error().Is(ErrKind::Outside)) << bad;
    EXPECT_TRUE(dir->Remove(bad).error().Is(ErrKind::Outside)) << bad;
  }
}

TEST_F(Places, AVanishedSharedFolderIsNotFound) {
  EXPECT_TRUE(Available(t / "via"));
  EXPECT_FALSE(Available(t / "gone"));
  auto gone = Root::Open(t / "gone");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(ErrKind::NotFound));
  EXPECT_TRUE(Resolve(t / "gone", "x").error().Is(ErrKind::NotFound));
  EXPECT_TRUE(Resolve(t / "gone", "").error().Is(ErrKind::NotFound));

  // Removed while open: later operations find nothing and create nothing.
  t.Dir("short");
  auto root = Root::Open(t / "short");
  ASSERT_TRUE(root);
  ASSERT_EQ(::rmdir((t / "short").c_str()), 0);
  EXPECT_TRUE(Stat(*root, "x").error().Is(ErrKind::NotFound));
  auto dir = OpenDir(*root, "");
  if (dir) {
    EXPECT_FALSE(dir->Create("new.txt", 0600, true));
  }
  EXPECT_FALSE(t.Exists("short"));
}

TEST_F(Places, ListingGivesSortedEntriesExaminedWithoutFollowing) {
  t.File("real/B.txt", "bb");
  t.File("real/a b\xC3\xA9\n\\.txt", "odd");
  auto root = Root::Open(t / "real");
  auto dir = OpenDir(*root, "");
  ASSERT_TRUE(dir);
  auto entries = dir->List();
  ASSERT_TRUE(entries);
  std::vector<std::string> names;
  for (const auto& e : *entries) names.push_back(e.name);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(names.size(), 18u);
  for (const auto& e : *entries) {
    if (e.name == "out_abs") {
      EXPECT_TRUE(e.info.IsLink());
      EXPECT_EQ(e.info.size, static_cast<std::int64_t>((t / "outside").size()));
    }
    if (e.name == "sub") {
      EXPECT_TRUE(e.info.IsFolder());
    }
    if (e.name == "a b\xC3\xA9\n\\.txt") {
      EXPECT_EQ(e.info.size, 3);
      EXPECT_TRUE(dir->OpenRead(e.name));
    }
  }
  auto file = OpenDir(*root, "file.txt");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().code, ENOTDIR);
}

TEST_F(Places, ModificationTimesPastWhatTimeHoldsStayAtItsEnd) {
  // 2300-01-01: beyond the nanosecond count from 1970 in 64 bits.
  const timespec far[2] = {{10'413'792'000, 0}, {10'413'792'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (t / "real/file.txt").c_str(), far, 0), 0);
  auto root = Root::Open(t / "real");
  auto info = Lstat(*root, "file.txt");
  ASSERT_TRUE(info);
  EXPECT_GT(info->modified, base::Time(std::chrono::hours(24 * 365 * 290)))
      << "held near 2262, not wrapped round into the past";
  EXPECT_TRUE(base::FormatRFC3339(info->modified).starts_with("2262-")) << base::FormatRFC3339(info->modified);
}

TEST_F(Places, WritesActOnTheNameAndNeverThroughALink) {
  auto root = Root::Open(t / "real");
  auto dir = OpenDir(*root, "sub");
  ASSERT_TRUE(dir);

  auto f = dir->Create("new.txt", 0644, true);
  ASSERT_TRUE(f) << f.error().text;
  ASSERT_EQ(::write(f->Get(), "data", 4), 4);
  EXPECT_TRUE(f->Close());
  EXPECT_TRUE(dir->Create("new.txt", 0644, true).error().Is(ErrKind::Exists));

  // A link at the name is never written through, created or not.
  t.Link("real/sub/to_secret", t / "outside/secret.txt");
  auto through = dir->Create("to_secret", 0644, false);
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error().code, ELOOP);
  EXPECT_TRUE(dir->Create("to_secret", 0644, true).error().Is(ErrKind::Exists));
  EXPECT_EQ(t.Read("outside/secret.txt"), "SECRET");

  auto tmp = dir->CreateTemp(".vantry-upload-");
  ASSERT_TRUE(tmp);
  EXPECT_TRUE(tmp->name.starts_with(".vantry-upload-"));
  EXPECT_NE(tmp->name.find_first_of("0123456789"), std::string::npos);
  struct stat st;
  ASSERT_EQ(::fstat(tmp->fd.Get(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_TRUE(dir->Mkdir("made"));
  EXPECT_TRUE(dir->Mkdir("made").error().Is(ErrKind::Exists));
  EXPECT_TRUE(dir->Remove("made"));
  EXPECT_TRUE(dir->Remove("to_secret"));  // the link itself
  EXPECT_EQ(t.Read("outside/secret.txt"), "SECRET");
  EXPECT_TRUE(dir->Remove("gone").error().Is(ErrKind::NotFound));
  EXPECT_TRUE(OpenDir(*root, "")->Remove("sub").error().Is(ErrKind::Exists));  // not empty

  // Times are set on the name itself: a link's target keeps its own.
  auto outside = Root::Open(t / "outside");
  auto before = Lstat(*outside, "secret.txt");
  auto root2 = OpenDir(*root, "");
  EXPECT_TRUE(root2->SetTimes("out_file", base::Time{}, base::Time{}));
  EXPECT_EQ(Lstat(*outside, "secret.txt")->modified, before->modified);
  EXPECT_TRUE(
      dir->SetTimes("inner.txt", base::Time(std::chrono::seconds(1000)), base::Time(std::chrono::seconds(2000))));
  EXPECT_EQ(dir->Lstat("inner.txt")->modified, base::Time(std::chrono::seconds(2000)));
  EXPECT_TRUE(dir->Sync());
}

TEST_F(Places, MakeDirsMakesMissingFoldersInside) {
  auto root = Root::Open(t / "real");
  auto made = MakeDirs(*root, "in_rel/a/b");
  ASSERT_TRUE(made) << made.error().text;
  EXPECT_EQ(made->Real(), t / "real/sub/a/b");
  EXPECT_TRUE(t.Exists("real/sub/a/b"));
  EXPECT_TRUE(MakeDirs(*root, "in_rel/a/b"));  // again: all there
  EXPECT_EQ(MakeDirs(*root, "file.txt/x").error().code, ENOTDIR);
  EXPECT_EQ(MakeDirs(*root, "")->Real(), t / "real");
}

TEST_F(Places, RenameReplacesFilesButNotFolders) {
  t.Dir("other");
  t.File("other/o.txt", "other");
  auto root = Root::Open(t / "real");
  auto other = Root::Open(t / "other");
  auto top = OpenDir(*root, "");
  auto sub = OpenDir(*root, "sub");
  auto otherTop = OpenDir(*other, "");
  ASSERT_TRUE(top && sub && otherTop);

  t.File("real/a.txt", "A");
  t.File("real/b.txt", "B");
  auto refused = Rename(*top, "a.txt", *top, "b.txt", RenameMode::NoReplace);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrKind::Exists));
  EXPECT_EQ(t.Read("real/a.txt"), "A");
  EXPECT_EQ(t.Read("real/b.txt"), "B");
  EXPECT_TRUE(Rename(*top, "a.txt", *top, "b.txt", RenameMode::Replace));
  EXPECT_EQ(t.Read("real/b.txt"), "A");
  EXPECT_FALSE(t.Exists("real/a.txt"));

  // An existing folder refuses in either mode, even an empty one.
  t.Dir("real/empty");
  EXPECT_TRUE(Rename(*top, "b.txt", *top, "empty", RenameMode::Replace).error().Is(ErrKind::Exists));
  EXPECT_TRUE(Rename(*top, "b.txt", *top, "empty", RenameMode::NoReplace).error().Is(ErrKind::Exists));
  // A folder may be renamed onto itself.
  EXPECT_TRUE(Rename(*top, "empty", *top, "empty", RenameMode::NoReplace));
  EXPECT_TRUE(Rename(*top, "empty", *top, "empty", RenameMode::Replace));

  // Links move themselves; folders move between folders and between shared folders.
  EXPECT_TRUE(Rename(*top, "out_abs", *sub, "moved_link", RenameMode::NoReplace));
  EXPECT_TRUE(sub->Lstat("moved_link")->IsLink());
  EXPECT_TRUE(Rename(*top, "b.txt", *otherTop, "from_real.txt", RenameMode::NoReplace));
  EXPECT_EQ(t.Read("other/from_real.txt"), "A");
  EXPECT_TRUE(Rename(*top, "gone", *top, "x", RenameMode::NoReplace).error().Is(ErrKind::NotFound));
}

TEST_F(Places, ConcurrentListingsOfOneDirKeepTheirOwnPlace) {
  for (int i = 0; i < 200; ++i) t.File("real/sub/f" + std::to_string(i));
  auto root = Root::Open(t / "real");
  auto dir = OpenDir(*root, "sub");
  ASSERT_TRUE(dir);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int k = 0; k < 4; ++k) {
    threads.emplace_back([&] {
      for (int n = 0; n < 20; ++n) {
        auto names = dir->Names();
        if (!names || names->size() != 201) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace

// A folder large enough to be examined by several threads lists what List lists, each entry
// with its own information, whatever part of it each thread took.
TEST_F(Places, AnUnsortedListingOfALargeFolderIsTheListing) {
  t.Dir("real/many");
  for (int i = 0; i < 10007; ++i) {
    const std::string name = t / ("real/many/f" + std::to_string(i * 7 % 10007));
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, i % 97), 0);
    ::close(fd);
  }
  t.Dir("real/many/sub");
  t.Link("real/many/ln", "sub");
  auto root = Root::Open(t / "real");
  ASSERT_TRUE(root);
  auto dir = OpenDir(*root, "many");
  ASSERT_TRUE(dir);
  auto want = dir->List();
  ASSERT_TRUE(want);
  for (std::size_t walkers : {1, 4}) {
    auto got = dir->ListUnsorted(walkers);
    ASSERT_TRUE(got);
    std::sort(got->begin(), got->end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    ASSERT_EQ(got->size(), want->size());
    for (std::size_t i = 0; i < got->size(); ++i) {
      EXPECT_EQ((*got)[i].name, (*want)[i].name);
      EXPECT_EQ((*got)[i].info.size, (*want)[i].info.size) << (*got)[i].name;
      EXPECT_EQ((*got)[i].info.kind, (*want)[i].info.kind) << (*got)[i].name;
    }
  }
}
