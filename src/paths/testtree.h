// Test fixture: a temporary folder holding a shared folder, opened as a Root with its top
// folder opened as a Dir, as the file service opens the folders it shares.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <utility>

#include "paths/pinned.h"
#include "support/tempdir.h"

namespace paths::testkit {

struct SharedTree : ::testing::Test {
  testsupport::TempDir t;
  std::optional<Root> root;
  std::optional<Dir> top;

  // Opens the folder rel of t (it must exist) as the root, again when it was open before.
  void OpenShared(std::string_view rel) {
    top.reset();
    root.reset();
    auto r = Root::Open(t / rel);
    ASSERT_TRUE(r) << r.error().text;
    root.emplace(std::move(*r));
    auto d = OpenDir(*root, "");
    ASSERT_TRUE(d) << d.error().text;
    top.emplace(std::move(*d));
  }
};

}  // namespace paths::testkit
