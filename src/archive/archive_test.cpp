// Archives read back by readers that owe nothing to this code (Python's zipfile and tarfile,
// unzip, bsdtar, 7-Zip where installed), entry by entry; what stays out; a reader that leaves
// part-way; and a failure at every file-system call the producer makes.
#include "archive/archive.h"
#include "archive/format.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "base/error.h"
#include "paths/keepout.h"
#include "paths/sys.h"
#include "support/archive_readback.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;
using archive::Format;
using archive::Piece;
using testsupport::ReadFile;
using testsupport::WriteFile;

namespace {

// What the producer gave: the archive's bytes and how it ended.
struct Produced {
  std::string bytes;
  Piece::Kind end = Piece::Kind::End;
  std::string error;
};

Produced produce(archive::Producer& p, std::size_t maxPieces = SIZE_MAX) {
  Produced out;
  for (std::size_t i = 0; i < maxPieces; ++i) {
    Piece piece = p.Next();
    if (piece.kind == Piece::Kind::Bytes) {
      out.bytes += piece.bytes;
    } else if (piece.kind == Piece::Kind::File) {
      std::string region(static_cast<std::size_t>(piece.length), '\0');
      EXPECT_EQ(::pread(piece.fd, region.data(), region.size(), piece.offset), static_cast<ssize_t>(region.size()));
      out.bytes += region;
    } else {
      out.end = piece.kind;
      out.error = piece.error.text;
      return out;
    }
  }
  return out;
}

void setTime(const std::string& path, time_t secs) {
  struct timespec ts[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

class Archives : public ::testing::TestWithParam<Format> {
 protected:
  // A file of the tree with its contents, or a folder ("" with folder set).
  struct Made {
    std::string rel;
    std::string bytes;
    bool folder = false;
    time_t mtime = 0;
  };

  std::string path(const std::string& rel) const { return t / ("share/" + rel); }

  void add(const std::string& rel, std::string bytes, time_t mtime) {
    fs::create_directories(fs::path(path(rel)).parent_path());
    WriteFile(path(rel), bytes);
    made.push_back({rel, std::move(bytes), false, mtime});
  }
  void addFolder(const std::string& rel, time_t mtime) {
    fs::create_directories(path(rel));
    made.push_back({rel, "", true, mtime});
  }
  // Times last: making entries changes their folders' times.
  void stamp() {
    for (auto it = made.rbegin(); it != made.rend(); ++it) setTime(path(it->rel), it->mtime);
  }

  // What archive_readback.py should report for the made tree under top ("" for none).
  std::map<std::string, std::string> expected(const std::string& top, bool zip) const {
    std::map<std::string, std::string> out;
    // ZIP's DOS times step by two seconds (the tests run in UTC, as the tree's times are).
    auto t = [zip](time_t m) { return std::to_string(zip ? m - m % 2 : m); };
    for (const Made& m : made) {
      const std::string name = top.empty() ? m.rel : top + "/" + m.rel;
      out[name] =
          m.folder ? "d " + t(m.mtime)
                   : "f " + std::to_string(m.bytes.size()) + " " + archive::testing::Sha256(m.bytes) + " " + t(m.mtime);
    }
    return out;
  }

  Produced run(std::vector<archive::Item> items, const paths::KeepOut* keep = nullptr) {
    auto root = paths::Root::Open(t / "share", keep);
    EXPECT_TRUE(root) << root.error().text;
    archive::Producer p(std::move(*root), std::move(items), GetParam());
    return produce(p);
  }

  std::map<std::string, std::string> readBack(const Produced& got) {
    EXPECT_EQ(got.end, Piece::Kind::End) << got.error;
    const std::string file = t / "out";
    WriteFile(file, got.bytes);
    return archive::testing::ReadBack(file, GetParam() == Format::Zip);
  }

  testsupport::TempDir t;
  std::vector<Made> made;
};

TEST_P(Archives, ReadersAgreeOnEveryEntry) {
  const bool zip = GetParam() == Format::Zip;
  // Names in several scripts, one longer than a ustar name holds, sizes around the producer's
  // pieces and tar's blocks, empty folders and files, times across the years.
  addFolder("docs", 1704164645);
  add("docs/Café crème.txt", "latte", 1704164646);
  add("docs/Ελληνικά и кириллица.md", std::string(511, 'g'), 1500000001);
  add("docs/日本語のファイル名.bin", std::string(513, '\x01'), 1600000000);
  add("docs/مرحبا بالعالم 🎉.txt", "", 946684800);
  add("docs/" + std::string(120, 'L') + ".txt", "long name", 1704164645);
  addFolder("docs/empty", 1234567890);
  addFolder("nested", 1700000000);
  addFolder("nested/a", 1700000000);
  addFolder("nested/a/b", 1700000000);
  std::string big(300 * 1024 + 7, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + i / 977);
  add("nested/a/b/big.bin", big, 1700000003);
  add("nested/a/b/region.bin", big.substr(0, 64 * 1024), 1700000004);
  add("top.txt", "top", 1000000000);
  // A hidden name below the top is a person's own item like any other.
  addFolder("nested/$RECYCLE.BIN", 1700000000);
  // Left out: links (to a file, to a folder, to outside), pipes, temporary names at any depth,
  // the bin and the other hidden names at the top, and the helper's own folder.
  fs::create_symlink("top.txt", path("link-to-file"));
  fs::create_symlink("docs", path("nested/link-to-folder"));
  fs::create_symlink("/etc/passwd", path("docs/outside"));
  ASSERT_EQ(::mkfifo(path("docs/pipe").c_str(), 0600), 0);
  WriteFile(path(".vantry-upload-0123456789abcdef0123456789abcdef"), "partial");
  add(".vantry-upload-123", "a name the helper never made is a person's own", 1700000000);
  WriteFile(path("nested/a/.vantry-copy-0123456789abcdef0123456789abcdef"), "partial");
  fs::create_directories(path(".vantry-helper-recycle/items"));
  WriteFile(path(".vantry-helper-recycle/manifest.json"), "{}");
  fs::create_directories(path("$RECYCLE.BIN"));
  fs::create_directories(path("own/state"));
  WriteFile(path("own/state/settings.json"), "secret");
  stamp();
  paths::KeepOut keep;
  ASSERT_TRUE(keep.Add(path("own")));

  setTime(t / "share", 1690000000);

  // The shared folder itself, under its display name: everything made, and nothing else.
  auto whole = expected("Shared", zip);
  whole["Shared"] = zip ? "d 1690000000" : "d 1690000000";
  EXPECT_EQ(readBack(run({{"", "Shared"}}, &keep)), whole);

  // A selection of items of one folder, each under its own name: a file and a folder. Below the
  // top of the shared folder, the hidden names are a person's own.
  auto picked = readBack(run({{"top.txt", "top.txt"}, {"nested", "nested"}}, &keep));
  std::map<std::string, std::string> want;
  for (const auto& [name, desc] : expected("", zip)) {
    if (name == "top.txt" || name.starts_with("nested")) want[name] = desc;
  }
  EXPECT_EQ(picked, want);
}

TEST_P(Archives, ALinkChosenItselfIsFollowedInsideOnly) {
  add("real/inside.txt", "in", 1700000000);
  addFolder("real", 1700000000);
  stamp();
  fs::create_symlink("real", path("via-link"));
  fs::create_symlink("/etc", path("out-link"));
  auto got = readBack(run({{"via-link", "via-link"}}));
  EXPECT_EQ(got.size(), 2u);
  EXPECT_TRUE(got.contains("via-link/inside.txt"));
  Produced out = run({{"out-link", "out-link"}});
  EXPECT_EQ(out.end, Piece::Kind::Failed);
}

TEST_P(Archives, AReaderThatLeavesStopsTheWalkAndClosesEverything) {
  for (int d = 0; d < 4; ++d) {
    for (int f = 0; f < 100; ++f) add(fmt::format("d{}/sub/f{}.bin", d, f), std::string(8000, 'x'), 1700000000);
  }
  const int fds = archive::testing::OpenDescriptors();
  const int tasks = archive::testing::Threads();
  for (std::size_t pieces : {0, 1, 3}) {
    auto root = paths::Root::Open(t / "share");
    ASSERT_TRUE(root);
    {
      archive::Producer p(std::move(*root), {{"", "share"}}, GetParam());
      Produced part = produce(p, pieces);
      EXPECT_EQ(part.end, Piece::Kind::End);  // cut before its end
      EXPECT_EQ(archive::testing::Threads(), tasks);             // no thread of its own
      if (pieces) {
        EXPECT_GT(archive::testing::OpenDescriptors(), fds);
      }
    }
    EXPECT_EQ(archive::testing::OpenDescriptors(), fds) << "after " << pieces << " pieces";
  }
}

// Every file-system call of the producer failing in turn: each run either ends Failed, or, where
// the walk itself gets over that failure, gives exactly the archive of an unhindered run. Never
// an archive that is complete in form but lacks something.
TEST_P(Archives, AFailureAtAnyStepCutsTheArchive) {
  add("a.txt", "alpha", 1700000000);
  add("sub/b.txt", std::string(70 * 1024, 'b'), 1700000000);
  add("sub/deeper/c.txt", "gamma", 1700000000);
  addFolder("sub/empty", 1700000000);
  stamp();
  paths::faults::Arm({});
  const Produced whole = run({{"", "share"}});
  const std::vector<std::string> calls = paths::faults::Disarm();
  ASSERT_EQ(whole.end, Piece::Kind::End);
  ASSERT_GT(calls.size(), 5u);
  const int fds = archive::testing::OpenDescriptors();
  int cut = 0;
  for (std::size_t i = 1; i <= calls.size(); ++i) {
    paths::faults::Arm({.nth = static_cast<int>(i), .err = i % 2 ? EACCES : EIO});
    const Produced got = run({{"", "share"}});
    paths::faults::Disarm();
    if (got.end == Piece::Kind::Failed) {
      ++cut;
      EXPECT_FALSE(got.error.empty());
    } else {
      EXPECT_EQ(got.bytes, whole.bytes) << "call " << i << " (" << calls[i - 1] << ") failed unseen";
    }
    EXPECT_EQ(archive::testing::OpenDescriptors(), fds) << "call " << i;
  }
  EXPECT_GT(cut, 0);
}

// More entries than the classic end record counts, and a central directory far larger than one
// of the blocks it is held in: the ZIP64 end records, and every held block given back whole.
TEST(ManyEntries, TakeTheZip64EndAndKeepEveryRecord) {
  testsupport::TempDir t(testsupport::MemoryFolder());
  constexpr int kFolders = 70, kFiles = 1000;
  for (int d = 0; d < kFolders; ++d) {
    const std::string dir = t / fmt::format("share/folder-{:02}", d);
    fs::create_directories(dir);
    for (int f = 0; f < kFiles; ++f) WriteFile(fmt::format("{}/photo-{:04}.jpg", dir, f), fmt::format("{}/{}", d, f));
  }
  auto root = paths::Root::Open(t / "share");
  ASSERT_TRUE(root);
  archive::Producer p(std::move(*root), {{"", "share"}}, Format::Zip);
  const Produced got = produce(p);
  ASSERT_EQ(got.end, Piece::Kind::End) << got.error;
  // The ZIP64 end record and its locator stand before the classic end record.
  EXPECT_NE(got.bytes.find(std::string("PK\x06\x06", 4), got.bytes.size() - 200), std::string::npos);
  WriteFile(t / "out.zip", got.bytes);
  const auto entries = archive::testing::ReadBack(t / "out.zip", true);
  EXPECT_EQ(entries.size(), 1u + kFolders + kFolders * kFiles);
  EXPECT_TRUE(entries.contains("share/folder-69/photo-0999.jpg"));
  EXPECT_TRUE(entries.at("share/folder-33/photo-0500.jpg").starts_with("f 6 " + archive::testing::Sha256("33/500")));
}

// A size past what a ustar header's field holds (8 GiB), with a long name: the pax records carry
// both. The archive is sparse where the contents would be, so readers only seek past them.
TEST(TarHeaders, SizesAndNamesPastUstarGoInPaxRecords) {
  testsupport::TempDir t;
  const std::int64_t size = (std::int64_t(9) << 30) + 5;
  const std::string name = "big/" + std::string(150, 'n') + ".bin";
  std::string head;
  paths::Info info;
  info.kind = paths::Kind::Regular;
  info.mode = 0100644;
  info.modified = base::ClampedTime(1700000000);
  archive::TarHeader(head, name, info, size);
  EXPECT_NE(head.find(fmt::format(" size={}\n", size)), std::string::npos);
  EXPECT_NE(head.find(" path=" + name + "\n"), std::string::npos);
  const std::string file = t / "big.tar";
  WriteFile(file, head);
  const std::int64_t end = static_cast<std::int64_t>(head.size()) + (size + 511) / 512 * 512;
  fs::resize_file(file, static_cast<std::uintmax_t>(end + 1024));
  const std::string listed = archive::testing::Shell(
      "python3 -c 'import tarfile,sys\nfor m in tarfile.open(sys.argv[1]): print(m.name, m.size, m.mtime)' " + file);
  EXPECT_EQ(listed, fmt::format("{} {} 1700000000\n", name, size));
  EXPECT_NE(archive::testing::Shell("bsdtar -tvf " + file + " 2>&1").find(std::to_string(size)), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Forms, Archives, ::testing::Values(Format::Zip, Format::Tar),
                         [](const auto& info) { return info.param == Format::Zip ? "Zip" : "Tar"; });

}  // namespace
