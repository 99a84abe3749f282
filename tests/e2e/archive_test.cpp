// Archives past every 32-bit field, end to end through the built helper: a file of 5 GiB, and a
// folder whose archive passes 4 GiB (its later entries' offsets and the directory's), as ZIP
// and as tar, each received whole and read back by independent readers. The files are sparse,
// and so is each received archive on disk, so the test costs reading, not disk space.
#include <gtest/gtest.h>
#include <signal.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include <fmt/format.h>

#include "crash.h"
#include "support/archive_readback.h"

using namespace testsupport;
using namespace std::chrono_literals;
using archive::testing::ReadBack;
using archive::testing::Shell;

namespace {

constexpr std::int64_t kGiB = std::int64_t(1) << 30;

// A sparse file of size bytes with a few bytes written at its start, middle and end, so that
// a reader that lost or moved a piece of it sees other contents.
void sparse(const std::string& path, std::int64_t size, time_t mtime) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  for (std::int64_t at : {std::int64_t(0), size / 2 + 1, size - 7}) {
    const std::string mark = fmt::format("@{}", at % 1000);
    ASSERT_EQ(::pwrite(fd, mark.data(), mark.size(), at), static_cast<ssize_t>(mark.size()));
  }
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
  struct timespec ts[2] = {{mtime, 0}, {mtime, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
}

std::string sha256(const std::string& path) {
  return FirstLine(
      Shell("python3 -c 'import hashlib,sys; h=hashlib.sha256(); f=open(sys.argv[1],\"rb\")\n"
            "for b in iter(lambda: f.read(1<<24), b\"\"): h.update(b)\nprint(h.hexdigest())' " +
            path));
}

}  // namespace

TEST(LargeArchive, FilesAndOffsetsPastFourGiBReadBackWhole) {
  CrashHome h("cfg/config.json");
  ASSERT_TRUE(h.ready);
  const std::string share = h.home / "share";
  std::filesystem::create_directories(share + "/over/after/empty");
  sparse(share + "/huge.bin", 5 * kGiB, 1700000000);
  for (int i = 1; i <= 3; ++i) sparse(fmt::format("{}/over/part{}.bin", share, i), 3 * kGiB / 2, 1700000002);
  WriteFile(share + "/over/after/small.txt", "after four GiB");
  for (const char* f : {"/over/after/small.txt", "/over/after/empty", "/over/after", "/over"}) {
    const time_t at = std::string_view(f).ends_with(".txt") ? 1700000006 : 1700000004;
    struct timespec ts[2] = {{at, 0}, {at, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (share + f).c_str(), ts, 0), 0);
  }
  const std::string rootID = h.LinkAndShare(share);
  ASSERT_FALSE(rootID.empty());

  std::map<std::string, std::string> huge, over;
  huge["huge.bin"] = fmt::format("f {} {} 1700000000", 5 * kGiB, sha256(share + "/huge.bin"));
  const std::string part = sha256(share + "/over/part1.bin");
  over["over"] = over["over/after"] = over["over/after/empty"] = "d 1700000004";
  for (int i = 1; i <= 3; ++i)
    over[fmt::format("over/part{}.bin", i)] = fmt::format("f {} {} 1700000002", 3 * kGiB / 2, part);
  over["over/after/small.txt"] = fmt::format("f 14 {} 1700000006", archive::testing::Sha256("after four GiB"));
  // ZIP's times step by two seconds.
  auto even = [](std::map<std::string, std::string> m) {
    for (auto& [name, desc] : m) {
      const auto at = desc.rfind(' ');
      const long t = std::stol(desc.substr(at + 1));
      desc = desc.substr(0, at + 1) + std::to_string(t - t % 2);
    }
    return m;
  };

  Process helper(kHelper, h.HelperArgs(), h.env);
  std::string port;
  ASSERT_TRUE(StartLinePort(helper.ReadLine(), port));
  Outcome access = h.Mint({"access", "-sub", "u1"});
  ASSERT_EQ(access.status, 0) << access.err;
  const std::string token = FirstLine(access.out);
  const std::string out = h.home / "received";
  for (const bool zip : {true, false}) {
    for (const auto* want : {&huge, &over}) {
      const std::string item = want == &huge ? "huge.bin" : "over";
      SCOPED_TRACE(fmt::format("{} as {}", item, zip ? "zip" : "tar"));
      const std::string url = fmt::format("http://127.0.0.1:{}/v1/archive?root={}&path={}&format={}", port, rootID,
                                          item, zip ? "zip" : "tar");
      const std::string got =
          Shell(fmt::format("bash -c 'rm -f {0}; curl -sS --fail -H \"Authorization: Bearer {1}\" \"{2}\" | cp "
                            "--sparse=always /dev/stdin "
                            "{0}; echo ${{PIPESTATUS[0]}}' 2>&1",
                            out, token, url));
      ASSERT_EQ(FirstLine(got), "0") << got;
      EXPECT_EQ(ReadBack(out, zip), zip ? even(*want) : *want);
    }
  }
  std::filesystem::remove(out);
  helper.Signal(SIGINT);
  EXPECT_EQ(helper.Wait(10s).status, 0);
}
