#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <thread>

#include <filesystem>
#include <map>
#include <regex>

#include "base/timefmt.h"
#include "config/dirs.h"
#include "config/samefolder.h"
#include "config/store.h"
#include "support/tempdir.h"

using namespace config;
using ::testing::HasSubstr;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

mode_t modeOf(const std::string& p) {
  struct stat st;
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

std::unique_ptr<Store> open(const std::string& path) {
  auto s = Store::Open(path);
  EXPECT_TRUE(s) << (s ? "" : s.error().text);
  return s ? std::move(*s) : nullptr;
}

config::Link makeLink(std::string id, std::string owner, std::string secret = "", std::string workspace = "") {
  config::Link l;
  l.ID = std::move(id);
  l.OwnerID = std::move(owner);
  l.Secret = std::move(secret);
  l.Workspace = std::move(workspace);
  return l;
}

}  // namespace

TEST(Store, FreshFileHasDefaultsNullListsAndPrivateModes) {
  TempDir t;
  std::string path = t / "a/VantryHelper/config.json";
  auto s = open(path);
  ASSERT_TRUE(s);
  std::string text = ReadFile(path);
  std::regex form(
      "\\{\n  \"helperId\": \"h_[0-9a-f]{16}\",\n  \"port\": 47613,\n  \"apiBase\": \"\",\n"
      "  \"allowedOrigins\": \\[\n    \"http://localhost:3013\",\n    \"http://127.0.0.1:3013\",\n"
      "    \"http://localhost:3000\",\n    \"http://127.0.0.1:3000\"\n  \\],\n  \"publicKeys\": null,\n"
      "  \"roots\": null,\n  \"links\": null,\n  \"adminSecret\": \"[0-9a-f]{48}\"\n\\}");
  EXPECT_TRUE(std::regex_match(text, form)) << text;
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(t / "a/VantryHelper"), 0700u);
  EXPECT_EQ(modeOf(t / "a"), 0700u);
}

// The modes are checked at every save, not only when the folder and file are made: a folder
// or file someone opened up is closed again by the next change.
TEST(Store, EverySaveMakesTheFilePrivateAndItsFolderTheOwnersOnly) {
  TempDir t;
  std::string path = t / "VantryHelper/config.json";
  auto s = open(path);
  ASSERT_TRUE(s);
  ASSERT_EQ(::chmod((t / "VantryHelper").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_TRUE(s->Update([](Data& d) -> base::Status {
    d.Lang = "de";
    return {};
  }));
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(t / "VantryHelper"), 0700u);
}

// A settings folder removed while a store serves is made again with a new lock file, which
// another process would open and take: the store's changes take that very file's lock, so the
// two still exclude each other.
TEST(Store, TheLockBetweenProcessesFollowsASettingsFolderMadeAgain) {
  testsupport::TempDir t;
  const std::string path = t / "cfg/config.json";
  auto s = Store::Open(path);
  ASSERT_TRUE(s);
  std::filesystem::remove_all(t / "cfg");
  bool looked = false;
  ASSERT_TRUE((*s)->Update([&](Data& d) -> base::Status {
    int fd = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    errno = 0;
    EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0) << "another process took the lock meanwhile";
    EXPECT_EQ(errno, EWOULDBLOCK);
    ::close(fd);
    looked = true;
    d.Port = 47999;
    return {};
  }));
  EXPECT_TRUE(looked);
  // And another store of the same file waits for this one, as another process's would.
  auto other = Store::Open(path);
  ASSERT_TRUE(other);
  EXPECT_EQ((*other)->Get().Port, 47999);
}

TEST(Store, OpenFillsPortAndOriginsOnlyWhenMissing) {
  struct Case {
    const char* file;
    int64_t port;
    size_t origins;
  };
  Case cases[] = {
      {R"({"port": 0})", 47613, 4},
      {R"({"helperId": "h_1"})", 47613, 4},
      {R"({"port": 5000, "allowedOrigins": []})", 5000, 4},
      {R"({"port": 5000, "allowedOrigins": ["https://x.example"]})", 5000, 1},
  };
  for (const auto& c : cases) {
    TempDir t;
    WriteFile(t / "c.json", c.file);
    auto s = open(t / "c.json");
    ASSERT_TRUE(s);
    Data d = s->Get();
    EXPECT_EQ(d.Port, c.port) << c.file;
    EXPECT_EQ(d.AllowedOrigins.size(), c.origins) << c.file;
    EXPECT_EQ(DecodeData(ReadFile(t / "c.json"))->Port, c.port) << "saved at once: " << c.file;
  }
}

TEST(Store, MigratesTheOlderSingleLinkLayout) {
  TempDir t;
  WriteFile(t / "c.json",
            R"({"link": {"id": "old", "ownerId": "u1", "secret": "s", "linkedAt": "2024-01-02T03:04:05.5Z"},
    "roots": [{"id": "r_1", "name": "A", "path": "/a"}, {"id": "r_2", "name": "B", "path": "/b", "linkId": "other"}]})");
  auto s = open(t / "c.json");
  ASSERT_TRUE(s);
  Data d = s->Get();
  ASSERT_EQ(d.Links.size(), 1u);
  EXPECT_TRUE(std::regex_match(d.Links[0].ID, std::regex("l_[0-9a-f]{12}")));
  EXPECT_EQ(d.Links[0].OwnerID, "u1");
  EXPECT_EQ(d.Roots[0].LinkID, d.Links[0].ID);
  EXPECT_EQ(d.Roots[1].LinkID, "other");
  std::string text = ReadFile(t / "c.json");
  EXPECT_THAT(text, Not(HasSubstr("\"link\":")));
  EXPECT_THAT(text, HasSubstr("\"linkedAt\": \"2024-01-02T03:04:05.5Z\""));
}

TEST(Store, LinkedAtBeyondTheTimeTypeIsHeldNotRefused) {
  TempDir t;
  WriteFile(t / "c.json", R"({"links": [{"id": "l_1", "ownerId": "u", "linkedAt": "9999-01-01T00:00:00Z"}]})");
  auto s = open(t / "c.json");
  ASSERT_TRUE(s);
  EXPECT_EQ(base::FormatRFC3339(*s->Get().Links[0].LinkedAt), "2261-12-31T23:59:59.999999999Z");
}

TEST(Store, InvalidFileFailsAndStaysUntouched) {
  for (const char* bad :
       {"", "{", "[]", "null", R"({"port": "x"})", R"({"roots": 5})", R"({"links": [{"linkedAt": "x"}]})"}) {
    TempDir t;
    WriteFile(t / "c.json", bad);
    EXPECT_FALSE(Store::Open(t / "c.json")) << bad;
    EXPECT_EQ(ReadFile(t / "c.json"), bad);
    EXPECT_FALSE(std::filesystem::exists(t / "c.json.tmp"));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(t.path()), {}), 2) << "the file and its lock";
  }
}

TEST(Store, FailedChangeOrSaveLeavesMemoryAndFileAsTheyWere) {
  TempDir t;
  auto s = open(t / "c.json");
  ASSERT_TRUE(s);
  std::string before = ReadFile(t / "c.json");
  auto change = s->Update([](Data& d) -> base::Status {
    d.Lang = "de-DE";
    return base::Fail("no");
  });
  ASSERT_FALSE(change);
  EXPECT_EQ(change.error().text, "no");
  EXPECT_EQ(s->Get().Lang, "");

  // A file size limit makes the write fail, even for root.
  struct rlimit was;
  ::getrlimit(RLIMIT_FSIZE, &was);
  auto oldSignal = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit tiny = was;
  tiny.rlim_cur = 16;
  ::setrlimit(RLIMIT_FSIZE, &tiny);
  auto save = s->Update([](Data& d) -> base::Status {
    d.Lang = "de-DE";
    return {};
  });
  ::setrlimit(RLIMIT_FSIZE, &was);
  ::signal(SIGXFSZ, oldSignal);
  EXPECT_FALSE(save);
  EXPECT_EQ(s->Get().Lang, "");
  EXPECT_EQ(ReadFile(t / "c.json"), before);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(t.path()), {}), 2) << "only the file and its lock";
}

// A save a killed process left half-done stays as a temporary file beside the settings; the
// next start removes it, and only it.
TEST(Store, OpenRemovesTemporariesOfSavesThatDied) {
  TempDir t;
  ASSERT_TRUE(open(t / "c.json"));
  WriteFile(t / "c.json.tmp-Ab12Cd", "{\"port\": 4");
  WriteFile(t / "c.json.tmpfile", "kept");
  WriteFile(t / "other.json.tmp-Ab12Cd", "kept");
  ASSERT_TRUE(open(t / "c.json"));
  EXPECT_FALSE(std::filesystem::exists(t / "c.json.tmp-Ab12Cd"));
  EXPECT_TRUE(std::filesystem::exists(t / "c.json.tmpfile"));
  EXPECT_TRUE(std::filesystem::exists(t / "other.json.tmp-Ab12Cd"));
}

// A small tmpfs in a mount namespace of this process's own, filled up: a save fails with the
// store's error, leaves no temporary file, and the file and the record keep what they held.
TEST(Store, SaveOnAFullDiskFailsAndLosesNothing) {
  if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    GTEST_SKIP() << "a private mount namespace needs root: " << std::strerror(errno);
  TempDir t;
  ASSERT_EQ(::mount("tmpfs", t.path().c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{t.path()};

  auto s = open(t / "c.json");
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->AddLink(makeLink("l_1", "u1", "secret")));
  const std::string before = ReadFile(t / "c.json");
  {
    int fd = ::open((t / "filler").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {}
    while (::write(fd, block.data(), 1) > 0) {}
    ::close(fd);
  }
  auto grow = [](Data& d) -> base::Status {
    for (int i = 0; i < 200; ++i) d.AllowedOrigins.push_back("http://origin" + std::to_string(i) + ".example");
    return {};
  };
  auto full = s->Update(grow);
  ASSERT_FALSE(full);
  EXPECT_THAT(full.error().text, HasSubstr(std::strerror(ENOSPC)));
  EXPECT_EQ(ReadFile(t / "c.json"), before);
  EXPECT_EQ(s->Get().AllowedOrigins.size(), 4u);
  EXPECT_EQ(s->Get().Links.size(), 1u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(t.path()), {}), 3) << "the file, its lock, the filler";

  // Space again: the same save goes through.
  std::filesystem::remove(t / "filler");
  ASSERT_TRUE(s->Update(grow));
  auto saved = DecodeData(ReadFile(t / "c.json"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->AllowedOrigins.size(), 204u);
  EXPECT_EQ(saved->Links.size(), 1u);
}

// Two stores on one file stand for a serving helper and a one-shot command: neither loses the
// other's changes, and each sees the other's at once.
TEST(Store, ProcessesSharingTheFileKeepEachOthersChanges) {
  TempDir t;
  auto helper = open(t / "c.json");
  auto command = open(t / "c.json");
  ASSERT_TRUE(helper && command);
  auto before = helper->Snapshot();
  EXPECT_EQ(helper->Snapshot(), before) << "an unchanged file gives the same shared record";

  ASSERT_TRUE(command->AddLink(makeLink("l_cmd", "u1")));
  EXPECT_EQ(helper->Snapshot()->Links.size(), 1u) << "the helper sees the command's change without a restart";
  EXPECT_TRUE(before->Links.empty()) << "a snapshot handed out never changes";
  ASSERT_TRUE(helper->Update([](Data& d) -> base::Status {
    d.PublicKeys = {"key"};
    return {};
  }));
  ASSERT_TRUE(command->AddLink(makeLink("l_cmd2", "u2")));
  for (auto* s : {helper.get(), command.get()}) {
    Data d = s->Get();
    EXPECT_EQ(d.Links.size(), 2u);
    EXPECT_EQ(d.PublicKeys, std::vector<std::string>{"key"});
  }

  // Both change the file at the same time, many times over; every change is kept.
  constexpr int kEach = 50;
  auto add = [&](Store& s, std::string who) {
    for (int i = 0; i < kEach; ++i) {
      ASSERT_TRUE(s.Update([&](Data& d) -> base::Status {
        d.AllowedOrigins.push_back("http://" + who + std::to_string(i) + ".example");
        return {};
      }));
    }
  };
  std::thread a([&] { add(*helper, "helper"); });
  std::thread b([&] { add(*command, "command"); });
  a.join();
  b.join();
  auto saved = DecodeData(ReadFile(t / "c.json"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->AllowedOrigins.size(), 4u + 2 * kEach);
  EXPECT_EQ(helper->Snapshot()->AllowedOrigins.size(), 4u + 2 * kEach);
}

TEST(Store, AFileReplacedByAnotherProgramIsSeenSoon) {
  // Snapshot looks at the file only every so often unless a store of this process saved: a
  // record renamed into place by another program (here, one written beside it and renamed
  // over the file, no store's save) is still seen, without a save or a restart.
  TempDir t;
  auto helper = open(t / "c.json");
  auto other = open(t / "o.json");
  ASSERT_TRUE(helper && other);
  ASSERT_TRUE(other->AddLink(makeLink("l_other", "u1")));
  EXPECT_TRUE(helper->Snapshot()->Links.empty()) << "the save of the other file is looked at, and is not this one";
  ASSERT_EQ(::rename((t / "o.json").c_str(), (t / "c.json").c_str()), 0);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (helper->Snapshot()->Links.empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(helper->Snapshot()->Links.size(), 1u);
}

TEST(Store, FileBrokenWhileServingFailsUpdatesAndKeepsTheRecord) {
  TempDir t;
  auto s = open(t / "c.json");
  ASSERT_TRUE(s->AddLink(makeLink("l_1", "u1")));
  WriteFile(t / "c.json", "{ hand-edited");
  EXPECT_EQ(s->Snapshot()->Links.size(), 1u) << "readers keep the last good record";
  EXPECT_FALSE(s->Update([](Data&) -> base::Status { return {}; }));
  EXPECT_EQ(ReadFile(t / "c.json"), "{ hand-edited") << "the person's file is not overwritten";
}

TEST(Store, GetGivesIndependentCopies) {
  TempDir t;
  auto s = open(t / "c.json");
  Data d = s->Get();
  d.AllowedOrigins.push_back("https://evil.example");
  d.Links.push_back(makeLink("l_1", "u"));
  EXPECT_EQ(s->Get().AllowedOrigins.size(), 4u);
  EXPECT_TRUE(s->Get().Links.empty());
}

TEST(Store, ListsTurnFromNullToEmptyAndPendingDisappears) {
  TempDir t;
  auto s = open(t / "c.json");
  ASSERT_TRUE(s->AddLink(makeLink("l_1", "u", "sec")));
  auto root = s->AddRoot(t.path(), "", "l_1");
  ASSERT_TRUE(root);
  ASSERT_TRUE(s->RemoveRoot(root->ID));
  std::string text = ReadFile(t / "c.json");
  EXPECT_THAT(text, HasSubstr("\"roots\": [],"));
  EXPECT_THAT(text, HasSubstr("\"pending\": ["));
  for (const auto& n : s->Get().Pending) ASSERT_TRUE(s->DropNotice(n));
  text = ReadFile(t / "c.json");
  EXPECT_THAT(text, Not(HasSubstr("pending")));
  EXPECT_THAT(text, HasSubstr("\"publicKeys\": null,"));
  EXPECT_NE(text.back(), '\n');

  auto again = open(t / "c.json");  // [] survives a reopen
  EXPECT_THAT(ReadFile(t / "c.json"), HasSubstr("\"roots\": [],"));
}

TEST(Store, AddRootRules) {
  TempDir t;
  std::filesystem::create_directory(t / "Photos");
  WriteFile(t / "file.txt", "x");
  auto s = open(t / "c.json");
  ASSERT_TRUE(s->AddLink(makeLink("l_1", "u1")));
  ASSERT_TRUE(s->AddLink(makeLink("l_2", "u2")));

  auto notFolder = s->AddRoot(t / "file.txt", "", "l_1");
  EXPECT_EQ(notFolder.error().text, "choose a folder or a drive");
  auto missing = s->AddRoot(t / "nope", "", "l_1");
  EXPECT_EQ(missing.error().kind, base::ErrKind::NotFound);
  for (const char* id : {"", "l_9"})
    EXPECT_EQ(s->AddRoot(t / "Photos", "", id).error().text, "choose a linked account");
  EXPECT_TRUE(s->Get().Roots.empty());

  auto first = s->AddRoot(t / "Photos", "  My photos ", "l_1");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Name, "My photos");
  EXPECT_EQ(first->Path, t / "Photos");
  auto dup = s->AddRoot(t / "./Photos/", "Other", "l_1");  // a trailing separator
  ASSERT_TRUE(dup);
  EXPECT_EQ(*dup, *first);
  auto second = s->AddRoot(t / "Photos", "   ", "l_2");
  ASSERT_TRUE(second);
  EXPECT_NE(second->ID, first->ID);
  EXPECT_EQ(second->Name, "Photos");
  EXPECT_EQ(s->Get().Roots.size(), 2u);
  EXPECT_EQ(s->AddRoot("/", "", "l_1")->Name, "/");
}

// On a volume that tells letter case apart (this one), "docs" and "Docs" are two folders and
// two shares; another spelling of one folder's path is that folder's share.
TEST(Store, SharesDifferingOnlyInLetterCaseAreTwoFolders) {
  TempDir t;
  for (const char* d : {"docs", "Docs", "DOCS2"}) std::filesystem::create_directory(t / d);
  auto s = open(t / "c.json");
  ASSERT_TRUE(s->AddLink(makeLink("l_1", "u1")));
  struct Case {
    std::string path;
    std::string same;  // the earlier case whose share it gives; empty for a new one
  };
  const Case cases[] = {
      {"docs", ""}, {"Docs", ""}, {"./docs/", "docs"}, {"Docs/", "Docs"}, {"DOCS2", ""}, {"docs", "docs"},
  };
  std::map<std::string, std::string> ids;
  for (const auto& c : cases) {
    auto r = s->AddRoot(t / c.path, "", "l_1");
    ASSERT_TRUE(r) << c.path;
    if (c.same.empty()) {
      for (const auto& [path, id] : ids) EXPECT_NE(r->ID, id) << c.path << " is not " << path;
      ids[c.path] = r->ID;
    } else {
      EXPECT_EQ(r->ID, ids[c.same]) << c.path;
    }
  }
  EXPECT_EQ(s->Get().Roots.size(), 3u);
  EXPECT_FALSE(s->AddRoot(t / "DOCS", "", "l_1"));  // no such folder here
  EXPECT_FALSE(IgnoresCase(t.path()));
  EXPECT_NE(FolderKey(t / "docs"), FolderKey(t / "Docs"));
  EXPECT_EQ(FolderKey(t / "docs/"), FolderKey(t / "./docs"));
  EXPECT_NE(FolderKey(t / "gone"), FolderKey(t / "Gone"));  // also where nothing can be examined
}

TEST(Store, NoticesFollowSecrets) {
  TempDir t;
  std::filesystem::create_directories(t / "a");
  std::filesystem::create_directories(t / "b");
  auto s = open(t / "c.json");
  ASSERT_TRUE(s->AddLink(makeLink("l_plain", "u1")));
  EXPECT_TRUE(s->Get().Pending.empty());
  ASSERT_TRUE(s->AddLink(makeLink("l_sec", "u2", "S")));
  EXPECT_EQ(s->Get().Pending, (std::vector<Notice>{{"linked", "l_sec", "S", ""}}));

  auto plainRoot = s->AddRoot(t / "a", "", "l_plain");
  auto secRoot = s->AddRoot(t / "a", "", "l_sec");
  auto secRoot2 = s->AddRoot(t / "b", "", "l_sec");
  ASSERT_TRUE(s->RemoveRoot(plainRoot->ID));
  EXPECT_EQ(s->Get().Pending.size(), 1u);
  ASSERT_TRUE(s->RemoveRoot(secRoot->ID));
  EXPECT_EQ(s->Get().Pending.back(), (Notice{"share-removed", "l_sec", "S", secRoot->ID}));
  ASSERT_TRUE(s->RemoveRoot("r_none"));

  ASSERT_TRUE(s->AddRoot(t / "a", "", "l_sec"));
  ASSERT_TRUE(s->RemoveLink("l_sec"));
  Data d = s->Get();
  EXPECT_EQ(d.Links.size(), 1u);
  EXPECT_TRUE(d.Roots.empty());
  EXPECT_EQ(d.Pending.size(), 3u);
  EXPECT_EQ(d.Pending.back(), (Notice{"unlinked", "l_sec", "S", ""}));
  (void)secRoot2;
}

TEST(Store, LinkForAndDropNotice) {
  TempDir t;
  auto s = open(t / "c.json");
  ASSERT_TRUE(s->AddLink(makeLink("l_any", "u1")));
  ASSERT_TRUE(s->AddLink(makeLink("l_ws", "u2", "", "w1")));
  EXPECT_EQ(s->LinkFor("u1", "w7")->ID, "l_any");
  EXPECT_EQ(s->LinkFor("u1", "")->ID, "l_any");
  EXPECT_EQ(s->LinkFor("u2", "w1")->ID, "l_ws");
  EXPECT_FALSE(s->LinkFor("u2", ""));
  EXPECT_FALSE(s->LinkFor("U1", "w7"));

  Notice a{"share-removed", "l", "s", "r_1"}, b{"share-removed", "l", "s", "r_2"};
  ASSERT_TRUE(s->Update([&](Data& d) -> base::Status {
    d.Pending = {a, b, a};
    return {};
  }));
  ASSERT_TRUE(s->DropNotice(a));
  EXPECT_EQ(s->Get().Pending, std::vector<Notice>{b});
}

TEST(Store, DefaultPathPerPlatform) {
  TempDir t;
  ::setenv("HOME", t.path().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (t / "xdg").c_str(), 1);
  EXPECT_EQ(*xdg::UserConfigDir(), t / "xdg");
  ::setenv("XDG_CONFIG_HOME", "relative", 1);
  EXPECT_EQ(*xdg::UserConfigDir(), t / ".config");
  EXPECT_EQ(*macos::UserConfigDir(), t / "Library/Application Support");
  EXPECT_EQ(*macos::UserCacheDir(), t / "Library/Caches");
  EXPECT_EQ(*macos::ThumbnailDir(), t / "Library/Caches/VantryHelper/thumbnails");
  ::setenv("XDG_CACHE_HOME", (t / "cache").c_str(), 1);
  EXPECT_EQ(*xdg::ThumbnailDir(), t / "cache/thumbnails");
  ::unsetenv("XDG_CACHE_HOME");
  EXPECT_EQ(*xdg::ThumbnailDir(), t / ".cache/thumbnails");
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(*DefaultPath(), t / ".config/VantryHelper/config.json");
  ::unsetenv("HOME");
  EXPECT_FALSE(DefaultPath());
  EXPECT_FALSE(macos::UserConfigDir());
}
