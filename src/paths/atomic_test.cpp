#include "paths/atomic.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "paths/testtree.h"

using namespace paths;
using base::ErrKind;

namespace {

AtomicOptions options(mode_t mode, std::string tempName = "", std::string tempPrefix = "") {
  AtomicOptions o;
  o.mode = mode;
  o.tempName = std::move(tempName);
  o.tempPrefix = std::move(tempPrefix);
  return o;
}

struct Atomic : testkit::SharedTree {
  void SetUp() override {
    t.Dir("f");
    OpenShared("f");
  }
  // Names in the folder, so a test sees every temporary file left behind.
  std::vector<std::string> names() { return *top->Names(); }
};

TEST_F(Atomic, ReplacesWholeWithExactModeAndLeavesNoTemporaryFile) {
  t.File("f/config.json", "old");
  ::umask(077);
  auto info = WriteAtomic(*top, "config.json", "new contents", options(0644));
  ::umask(022);
  ASSERT_TRUE(info) << info.error().text;
  EXPECT_EQ(t.Read("f/config.json"), "new contents");
  EXPECT_EQ(info->size, 12);
  EXPECT_EQ(info->mode & 0777, 0644u) << "the mode is set exactly, whatever the umask";
  EXPECT_EQ(names(), std::vector<std::string>{"config.json"});
}

TEST_F(Atomic, StreamsInPiecesAndExclusiveFinalNameRefusesATakenOne) {
  auto file = AtomicFile::Begin(*top, "upload.bin", options(0600, "", ".vantry-upload-"));
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->TempName().starts_with(".vantry-upload-"));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(file->Write("piece "));
  t.File("f/upload.bin", "someone else's");
  auto refused = file->Commit(RenameMode::NoReplace);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrKind::Exists);
  EXPECT_EQ(t.Read("f/upload.bin"), "someone else's");
  EXPECT_EQ(names(), std::vector<std::string>{"upload.bin"}) << "the refused temporary file is removed";

  auto fresh = AtomicFile::Begin(*top, "new.bin");
  ASSERT_TRUE(fresh);
  ASSERT_TRUE(fresh->Write("abc"));
  ASSERT_TRUE(fresh->Commit(RenameMode::NoReplace));
  EXPECT_EQ(t.Read("f/new.bin"), "abc");
}

TEST_F(Atomic, ChosenTemporaryNameOverwritesAStaleOne) {
  t.File("f/manifest.json.tmp", "stale leftover of a crash, longer than the new text");
  ASSERT_TRUE(WriteAtomic(*top, "manifest.json", "[]", options(0644, "manifest.json.tmp")));
  EXPECT_EQ(t.Read("f/manifest.json"), "[]");
  EXPECT_EQ(names(), std::vector<std::string>{"manifest.json"});
}

TEST_F(Atomic, FailuresAndDroppedFilesLeaveTheTargetAsItWas) {
  t.File("f/keep.txt", "kept");
  {
    auto file = AtomicFile::Begin(*top, "keep.txt");
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->Write("half written"));
  }  // dropped without Commit, as when the writer fails or a client goes away
  EXPECT_EQ(t.Read("f/keep.txt"), "kept");
  EXPECT_EQ(names(), std::vector<std::string>{"keep.txt"});

  // A folder in the target's place refuses the rename: the temporary file goes, the folder stays.
  t.Dir("f/folder/inside");
  auto onto = WriteAtomic(*top, "folder", "x");
  ASSERT_FALSE(onto);
  EXPECT_EQ(onto.error().kind, ErrKind::Exists);
  EXPECT_TRUE(t.Exists("f/folder/inside"));
  EXPECT_EQ(names(), (std::vector<std::string>{"folder", "keep.txt"}));

  // A target name that is not a single component never leaves the folder.
  EXPECT_EQ(WriteAtomic(*top, "../escape", "x").error().kind, ErrKind::Outside);
  EXPECT_FALSE(t.Exists("escape"));
  EXPECT_EQ(names(), (std::vector<std::string>{"folder", "keep.txt"}));
}

}  // namespace
