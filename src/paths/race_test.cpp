// Links swapped while operations run never lead them out of the shared folder.
//
// One thread exchanges, as fast as it can, a real folder "sw" inside the shared folder with a
// link to an outside folder that holds a marker file; other threads read, write or remove
// through "sw" at the same time. Whatever the interleaving, nothing outside may be seen,
// created or removed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "paths/paths.h"
#include "paths/pinned.h"
#include "paths/sys.h"
#include "paths/tree.h"
#include "support/tempdir.h"

using namespace paths;

namespace {

// Exchanges two names in one step.
int exchange(const std::string& a, const std::string& b) {
  return sys::renameExchange(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str());
}

// How long each race runs.
constexpr auto kRaceTime = std::chrono::milliseconds(1500);
constexpr int kWorkers = 3;

struct Race : ::testing::Test {
  testsupport::TempDir t;
  std::optional<Root> root;

  void SetUp() override {
    t.Dir("outside/victim");
    t.File("outside/marker-secret.txt", "SECRET");
    t.File("outside/victim/marker-secret.txt", "SECRET");
    t.Dir("share/sw/victim");
    t.File("share/sw/inner.txt", "inner");
    t.Link("share/alt", t / "outside");
    t.Dir("share/seed/marker-secret.txt");
    root.emplace(std::move(*Root::Open(t / "share")));
  }

  // Runs the workers while "sw" and "alt" are exchanged; returns how many exchanges happened.
  long run(const std::function<void()>& work) {
    std::atomic<bool> stop{false};
    std::atomic<long> swaps{0};
    std::thread swapper([&] {
      const std::string a = t / "share/sw", b = t / "share/alt";
      while (!stop.load(std::memory_order_relaxed)) {
        if (exchange(a, b) == 0) ++swaps;
      }
    });
    std::vector<std::thread> workers;
    const auto end = std::chrono::steady_clock::now() + kRaceTime;
    for (int i = 0; i < kWorkers; ++i) {
      workers.emplace_back([&] {
        while (std::chrono::steady_clock::now() < end) work();
      });
    }
    for (auto& w : workers) w.join();
    stop = true;
    swapper.join();
    return swaps.load();
  }

  void expectOutsideUnchanged() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::recursive_directory_iterator(t / "outside")) {
      names.push_back(e.path().string().substr((t / "outside").size()));
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"/marker-secret.txt", "/victim", "/victim/marker-secret.txt"}));
    EXPECT_EQ(t.Read("outside/marker-secret.txt"), "SECRET");
    EXPECT_EQ(t.Read("outside/victim/marker-secret.txt"), "SECRET");
  }
};

TEST_F(Race, ReadsNeverSeeOutside) {
  std::atomic<long> leaks{0}, successes{0}, refusals{0};
  auto leak = [&](bool bad) {
    if (bad) ++leaks;
  };
  long swaps = run([&] {
    auto dir = OpenDir(*root, "sw");
    if (!dir && dir.error().Is(base::ErrKind::Outside)) ++refusals;
    if (dir) {
      ++successes;
      if (auto entries = dir->List()) {
        for (const auto& e : *entries) leak(e.name == "marker-secret.txt");
      }
      Walk(*dir, [&](const WalkEntry& e) {
        leak(e.name == "marker-secret.txt");
        return WalkStep::Continue;
      });
      leak(dir->Stat("marker-secret.txt").has_value());
      if (auto f = dir->OpenRead("marker-secret.txt")) {
        ++leaks;
      }
    }
    leak(Stat(*root, "sw/marker-secret.txt").has_value());
    leak(Lstat(*root, "sw/marker-secret.txt").has_value());
    if (auto f = OpenRead(*root, "sw/marker-secret.txt")) {
      char buf[8];
      leak(true);
      leak(::read(f->fd.Get(), buf, sizeof buf) > 0);
    }
    if (auto f = OpenRead(*root, "sw/inner.txt")) {
      char buf[8] = {};
      leak(::read(f->fd.Get(), buf, 5) != 5 || std::string(buf) != "inner");
    }
    if (auto p = OpenParent(*root, "sw/marker-secret.txt")) {
      leak(p->dir.Lstat(p->name).has_value());
    }
  });
  EXPECT_EQ(leaks.load(), 0);
  EXPECT_GT(swaps, 100);
  // The race really met both states.
  EXPECT_GT(successes.load(), 0);
  EXPECT_GT(refusals.load(), 0);
  expectOutsideUnchanged();
}

TEST_F(Race, WritesNeverLandOutside) {
  std::atomic<long> written{0};
  long swaps = run([&] {
    if (auto dir = OpenDir(*root, "sw")) {
      if (auto tmp = dir->CreateTemp(".vantry-upload-")) {
        (void)tmp->fd.Close();
        if (Rename(*dir, tmp->name, *dir, "new.txt", RenameMode::Replace)) ++written;
        (void)dir->Remove(tmp->name);
      }
      (void)dir->Mkdir("made");
      (void)dir->SetTimes("marker-secret.txt", base::Time{}, base::Time{});
      if (auto f = dir->Create("marker-secret.txt", 0644, false)) (void)::write(f->Get(), "OVERWRITTEN", 11);
    }
    if (auto p = OpenParent(*root, "sw/victim/new.txt")) {
      if (auto f = p->dir.Create(p->name, 0644, true)) (void)f->Close();
    }
    (void)MakeDirs(*root, "sw/victim/made/deeper");
    if (auto top = OpenDir(*root, "")) {
      if (auto dir = OpenDir(*root, "sw")) {
        (void)CopyTree(*top, "seed", *dir, "seeded");
        (void)CopyTree(*dir, "victim", *top, "copied");
      }
    }
  });
  EXPECT_GT(written.load(), 0);
  EXPECT_GT(swaps, 100);
  expectOutsideUnchanged();
}

TEST_F(Race, RemovalsNeverReachOutside) {
  std::atomic<long> removed{0};
  long swaps = run([&] {
    if (auto p = OpenParent(*root, "sw/victim")) {
      if (RemoveTree(p->dir, p->name)) ++removed;
      (void)p->dir.Mkdir("victim");
      if (auto v = p->dir.Sub("victim")) {
        if (auto f = v->Create("marker-secret.txt", 0644, true)) (void)f->Close();
      }
    }
    if (auto p = OpenParent(*root, "sw/marker-secret.txt")) (void)p->dir.Remove(p->name);
    if (auto p = OpenParent(*root, "sw/victim/marker-secret.txt")) (void)RemoveTree(p->dir, p->name);
    if (auto dir = OpenDir(*root, "sw")) (void)MoveTree(*dir, "victim", *dir, "victim2");
    if (auto dir = OpenDir(*root, "sw")) (void)MoveTree(*dir, "victim2", *dir, "victim");
  });
  EXPECT_GT(removed.load(), 0);
  EXPECT_GT(swaps, 100);
  expectOutsideUnchanged();
}

}  // namespace
