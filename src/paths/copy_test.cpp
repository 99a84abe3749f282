// Copying trees: times, modes, links, into itself, and the bytes of one file.
#include "paths/tree.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "paths/paths.h"
#include "paths/platform.h"
#include "paths/sys.h"
#include "paths/testtree.h"
#include "paths/trees_test.h"

using namespace paths;
using base::ErrKind;
using paths::testkit::Trees;
namespace fs = std::filesystem;

namespace {

TEST_F(Trees, CopyTreeCopiesFilesAndFoldersWithTimesAndModes) {
  ASSERT_EQ(::chmod((t / "r/a/z.txt").c_str(), 04550), 0);
  ASSERT_TRUE(top->SetTimes("a", base::Time(std::chrono::seconds(1111)), base::Time(std::chrono::seconds(2222))));
  auto a = OpenDir(*root, "a");
  ASSERT_TRUE(a->SetTimes("z.txt", base::Time{}, base::Time(std::chrono::nanoseconds(3'000'000'123))));

  CopyCount count;
  ASSERT_TRUE(CopyTree(*top, "a", *top, "copy", &count));
  EXPECT_EQ(count.files, 3);
  EXPECT_EQ(count.folders, 2);
  EXPECT_EQ(count.skipped, 3);  // two links and a pipe
  EXPECT_EQ(t.Read("r/copy/b/deep.txt"), "deep");
  EXPECT_EQ(t.Read("r/copy/z.txt"), "zz");
  EXPECT_FALSE(t.Exists("r/copy/to_out"));
  EXPECT_FALSE(t.Exists("r/copy/pipe"));
  struct stat st;
  ASSERT_EQ(::stat((t / "r/copy/z.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);  // no set-id bits, owner write added
  auto copy = OpenDir(*root, "copy");
  EXPECT_EQ(copy->Lstat("z.txt")->modified, base::Time(std::chrono::nanoseconds(3'000'000'123)));
  EXPECT_EQ(top->Lstat("copy")->modified, base::Time(std::chrono::seconds(2222)));

  // Copying again merges into what is there: files are cut and rewritten.
  t.File("r/copy/extra.txt");
  t.File("r/copy/B.txt", "old content that is longer");
  ASSERT_TRUE(CopyTree(*top, "a", *top, "copy"));
  EXPECT_EQ(t.Read("r/copy/B.txt"), "BB");
  EXPECT_TRUE(t.Exists("r/copy/extra.txt"));

  // A link at the destination is never written through.
  t.Link("r/copy/b/deep.txt.link", t / "outside/secret.txt");
  auto b = OpenDir(*root, "a/b");
  auto copyB = OpenDir(*root, "copy/b");
  EXPECT_EQ(CopyTree(*b, "deep.txt", *copyB, "deep.txt.link").error().code, ELOOP);
  expectOutsideUnchanged();

  // A copy of a link itself copies nothing.
  EXPECT_TRUE(CopyTree(*a, "to_out", *top, "copied_link"));
  EXPECT_FALSE(t.Exists("r/copied_link"));
  EXPECT_TRUE(CopyTree(*a, "gone", *top, "x").error().Is(ErrKind::NotFound));
}

TEST_F(Trees, CopyIntoItsOwnTreeEnds) {
  auto a = OpenDir(*root, "a");
  ASSERT_TRUE(CopyTree(*top, "a", *a, "again"));
  EXPECT_TRUE(t.Exists("r/a/again/b/deep.txt"));
  EXPECT_FALSE(t.Exists("r/a/again/again"));
  // A file copied onto itself is refused, not emptied.
  EXPECT_FALSE(CopyTree(*a, "z.txt", *a, "z.txt"));
  EXPECT_EQ(t.Read("r/a/z.txt"), "zz");
}

TEST_F(Trees, CopyTreeRecreatesLinksWhenAsked) {
  CopyCount count;
  ASSERT_TRUE(CopyTree(*top, "a", *top, "copy", &count, CopyOptions{.links = true}));
  EXPECT_EQ(count.links, 2);
  EXPECT_EQ(count.skipped, 1);  // the pipe
  EXPECT_EQ(fs::read_symlink(t / "r/copy/to_out"), t / "outside");
  EXPECT_EQ(fs::read_symlink(t / "r/copy/to_b"), "b");
  EXPECT_FALSE(t.Exists("r/copy/pipe"));
  // Again onto the copy: the links are replaced, not followed.
  ASSERT_TRUE(CopyTree(*top, "a", *top, "copy", &count, CopyOptions{.links = true}));
  EXPECT_EQ(fs::read_symlink(t / "r/copy/to_out"), t / "outside");
  expectOutsideUnchanged();
}

TEST_F(Trees, FileBytesCopyExactlyWhateverTheWay) {
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + i / 4099);
  t.File("r/big.bin", big);
  ASSERT_TRUE(CopyTree(*top, "big.bin", *top, "big2.bin"));
  EXPECT_EQ(t.Read("r/big2.bin"), big);
  // The read and write fallback, for volumes the kernel cannot copy on by itself.
  Fd src(::open((t / "r/big.bin").c_str(), O_RDONLY | O_CLOEXEC));
  Fd dst(::open((t / "r/big3.bin").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  std::vector<char> buffer;
  ASSERT_TRUE(platform::copyByReading(src.Get(), dst.Get(), buffer));
  EXPECT_EQ(t.Read("r/big3.bin"), big);
}

// Runs fn on a thread with the stack a connection thread gets.

}  // namespace
