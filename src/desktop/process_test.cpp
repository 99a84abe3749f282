#include "desktop/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/fakebin.h"
#include "support/scopedenv.h"
#include "support/tempdir.h"

using namespace testsupport;

namespace {

struct Programs : ::testing::Test {
  TempDir tmp;
  FakeBin bin{tmp / "bin"};
  ScopedEnv env;
  void SetUp() override { env.Set("PATH", "relative:" + bin.dir() + "::/usr/bin:/bin"); }
};

TEST_F(Programs, LookPathTakesTheFirstExecutableFileOnAbsoluteFolders) {
  FakeBin later(tmp / "later");
  later.Add("tool");
  env.Set("PATH", "relative:" + bin.dir() + ":" + later.dir());
  EXPECT_EQ(desktop::LookPath("tool"), later.dir() + "/tool");
  bin.Add("tool");
  EXPECT_EQ(desktop::LookPath("tool"), bin.dir() + "/tool");

  // Neither a file without the execute bit, a folder, nor a relative PATH entry is taken.
  WriteFile(tmp / "bin/plain", "#!/bin/sh\n");
  std::filesystem::create_directories(tmp / "bin/folder");
  std::filesystem::create_directories(tmp / "relative");
  FakeBin(tmp / "relative").Add("fromcwd");
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(tmp.path());
  for (std::string name : {"plain", "folder", "fromcwd", "missing"}) {
    auto r = desktop::LookPath(name);
    ASSERT_FALSE(r) << name;
    EXPECT_TRUE(r.error().Is(base::ErrKind::NotFound)) << r.error().text;
  }
  std::filesystem::current_path(cwd);
}

TEST_F(Programs, RunWaitsAndGivesTheExitStatus) {
  bin.Add("tool", "exit 3\n");
  EXPECT_EQ(desktop::Run("tool", {"a b", "line\nbreak", ""}), 3);
  ASSERT_EQ(bin.Calls("tool").size(), 1u);
  EXPECT_EQ(bin.Calls("tool")[0], (std::vector<std::string>{"a b", "line\nbreak", ""}));
  EXPECT_FALSE(desktop::Run("missing", {}));
}

TEST_F(Programs, StartReturnsAtOnceWithoutOutputOrZombie) {
  std::string fifo = tmp / "go";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int inheritable = ::open("/dev/zero", O_RDONLY);  // not close-on-exec
  ASSERT_GE(inheritable, 3);
  // The program blocks until the test lets it go, then tells where its output went and whether
  // it holds the descriptor.
  bin.Add("slow", "read x < '" + fifo + "'\nout=$(/usr/bin/readlink /proc/$$/fd/1)\n" + "[ -e /proc/$$/fd/" +
                      std::to_string(inheritable) + " ] && out=\"$out leaked\"\n" + "printf '%s\\n' \"$out\" > '" +
                      tmp / "stdout" + "'\n");
  ASSERT_TRUE(desktop::Start("slow", {"--app=http://127.0.0.1:1/"}));
  ASSERT_TRUE(bin.WaitCalls("slow", 1));
  WriteFile(fifo, "x\n");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ReadFile(tmp / "stdout").empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(ReadFile(tmp / "stdout"), "/dev/null\n");
  ::close(inheritable);
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);  // no child of ours is left to reap
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(Programs, StartReportsAProgramThatCannotBeExecuted) {
  EXPECT_FALSE(desktop::Start("missing", {}));
  WriteFile(tmp / "bin/broken", "#!/nonexistent/interpreter\n");
  ::chmod((tmp / "bin/broken").c_str(), 0755);
  auto r = desktop::Start("broken", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ENOENT);
}

}  // namespace
