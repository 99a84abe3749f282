// Test fixture of the tree's tests (walk_test.cpp, copy_test.cpp, move_test.cpp, tree_test.cpp):
// a shared folder holding files, folders, a fifo and links inside and outside it, and a folder
// outside it that no operation may change.
#pragma once

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "paths/testtree.h"

namespace paths::testkit {

struct Trees : testkit::SharedTree {
  void SetUp() override {
    t.Dir("outside/keep");
    t.File("outside/secret.txt", "SECRET");
    t.Dir("r/a/b");
    t.File("r/a/b/deep.txt", "deep");
    t.File("r/a/z.txt", "zz");
    t.File("r/a/B.txt", "BB");
    t.Link("r/a/to_out", t / "outside");
    t.Link("r/a/to_b", "b");
    ASSERT_EQ(::mkfifo((t / "r/a/pipe").c_str(), 0644), 0);
    open();
  }
  void open() { OpenShared("r"); }
  void expectOutsideUnchanged() {
    EXPECT_EQ(t.Read("outside/secret.txt"), "SECRET");
    EXPECT_TRUE(t.Exists("outside/keep"));
  }
};

}  // namespace paths::testkit
