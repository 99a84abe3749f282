// The helper's own state out of reach of the file routes: a person shares the home folder that
// holds the settings folder, and an account with only an access token tries every route on the
// settings folder, its file, its lock and links to them. Each answers as if nothing were there,
// nothing of it is listed, searched or counted, and the settings file keeps its bytes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "files/filetest.h"
#include "thumbs/cache.h"
#include "thumbs/pool.h"

using namespace server;
using testsupport::ReadFile;
using testsupport::WriteFile;
namespace fs = std::filesystem;

namespace {

// Everything in folder, named relative to it.
std::set<std::string> treeOf(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) out.insert(fs::relative(e.path(), folder).string());
  return out;
}

// Every file route tried on each of places in the shared folder root as the holder of token,
// read and write alike; each must answer as if nothing were there. Gives the number of failed
// expectations, each described on standard error (so the same cases run inside a child with
// its own mounts).
int refusedEverywhere(TestService& s, const std::string& token, const std::string& root,
                      const std::vector<std::string>& places) {
  int failed = 0;
  auto call = [&](std::string method, std::string target, std::string body = "") {
    return s.Do(std::move(method), std::move(target), {s.Bearer(token), {"Content-Type", "application/json"}},
                std::move(body));
  };
  const std::string notFound = "The file or folder was not found";
  auto refused = [&](const http::ClientResponse& res, const std::string& what) {
    if (res.status == 404 && message(res) == notFound) return;
    ++failed;
    std::fprintf(stderr, "FAILED: %s: %d %s\n", what.c_str(), res.status, res.body.c_str());
  };
  for (const std::string& p : places) {
    const std::string q = fmt::format("root={}&path={}", enc(root), enc(p));
    const std::string item = fmt::format(R"("root":"{}","toRoot":"{}")", root, root);
    const std::string jp = base::EncodeJSON(base::json::value(p));  // the place as a JSON string
    refused(call("GET", "/v1/list?" + q), "list " + p);
    refused(call("GET", "/v1/stat?" + q), "stat " + p);
    refused(call("GET", "/v1/file?" + q), "read " + p);
    refused(call("GET", "/v1/thumbnail?size=128&" + q), "thumbnail " + p);
    // A search below a place that is not there finds nothing.
    if (auto found = call("GET", "/v1/search?q=config&" + q); found.body != "{\"items\":[],\"truncated\":false}\n") {
      ++failed;
      std::fprintf(stderr, "FAILED: search in %s: %d %s\n", p.c_str(), found.status, found.body.c_str());
    }
    refused(call("PUT", "/v1/file?" + q + "&name=config.json&conflict=replace", "{}"), "upload into " + p);
    refused(call("POST", "/v1/folder", fmt::format(R"({{{},"path":{},"name":"x"}})", item, jp)), "new folder in " + p);
    refused(call("POST", "/v1/rename", fmt::format(R"({{{},"path":{},"name":"x"}})", item, jp)), "rename " + p);
    for (const char* route : {"move", "copy"}) {
      refused(call("POST", fmt::format("/v1/{}", route),
                   fmt::format(R"({{{},"paths":[{}],"toPath":"docs","conflict":"replace"}})", item, jp)),
              fmt::format("{} {} out", route, p));
      refused(call("POST", fmt::format("/v1/{}", route),
                   fmt::format(R"({{{},"paths":["docs/note.txt"],"toPath":{},"conflict":"replace"}})", item, jp)),
              fmt::format("{} into {}", route, p));
    }
    refused(call("POST", "/v1/delete", fmt::format(R"({{{},"paths":[{}]}})", item, jp)), "delete " + p);
    refused(call("POST", "/v1/delete", fmt::format(R"({{{},"paths":[{}],"permanent":true}})", item, jp)),
            "delete for good " + p);
  }
  return failed;
}

// The home folder "" of the test service, shared whole; the settings live in "settings".
// Links lead to the settings folder and file, and "bound" is a second way to the settings
// folder when the caller bind-mounts it there. Gives the number of failed expectations.
int tryEveryRoute(TestService& s, const std::string& token, bool bound) {
  const fs::path home = s.dir().path();
  fs::create_directories(home / "docs");
  WriteFile(home / "docs/note.txt", "note");
  fs::create_symlink("settings", home / "cfg");
  fs::create_symlink(home / "settings/config.json", home / "docs/cfg.json");
  auto shared = s.store().AddRoot(home.string(), "Home", "l_a");
  if (!shared) return 1;
  const std::string root = shared->ID;
  const std::string before = ReadFile(home / "settings/config.json");
  const std::set<std::string> settingsBefore = treeOf(home / "settings");

  std::vector<std::string> places = {
      "settings",        "settings/config.json", "settings/config.json.lock", "cfg",
      "cfg/config.json", "docs/cfg.json",        "settings\\config.json",     "./settings//config.json.lock"};
  if (bound) places.insert(places.end(), {"docs/bound", "docs/bound/config.json"});
  int failed = refusedEverywhere(s, token, root, places);
  auto expect = [&](bool ok, const std::string& what) {
    if (!ok) {
      ++failed;
      std::fprintf(stderr, "FAILED: %s\n", what.c_str());
    }
  };
  auto call = [&](std::string method, std::string target, std::string body = "") {
    return s.Do(std::move(method), std::move(target), {s.Bearer(token), {"Content-Type", "application/json"}},
                std::move(body));
  };

  // The home itself: listed, searched, counted and copied without the settings.
  auto top = call("GET", "/v1/list?root=" + enc(root) + "&path=");
  expect(top.status == 200 && top.body.find("\"settings\"") == std::string::npos,
         "listing shows settings: " + top.body);
  auto found = call("GET", "/v1/search?q=config&root=" + enc(root) + "&path=");
  expect(found.status == 200 && found.body.find("settings/") == std::string::npos,
         "search finds settings: " + found.body);
  auto used = call("GET", "/v1/usage?root=" + enc(root));
  expect(used.status == 200 && used.body.find(R"("files":1)") != std::string::npos, "usage counts: " + used.body);
  fs::create_directories(home / "copies");
  auto copied = call("POST", "/v1/copy",
                     fmt::format(R"({{"root":"{}","toRoot":"{}","paths":["docs"],"toPath":"copies"}})", root, root));
  expect(copied.status == 200, "copy of docs: " + copied.body);
  expect(!fs::exists(home / "copies/docs/bound/config.json"), "the copy carried the settings");

  expect(ReadFile(home / "settings/config.json") == before, "the settings file changed");
  expect(treeOf(home / "settings") == settingsBefore, "the settings folder changed");
  expect(!s.store().Get().Roots.empty() && s.store().Get().Roots[0].Path == home.string(), "the shares changed");
  return failed;
}

using OwnState = FileService;

}  // namespace

TEST_F(OwnState, EveryRouteRefusesTheSettingsFolderItsFileItsLockAndLinksToThem) {
  EXPECT_EQ(tryEveryRoute(s, token, false), 0);
}

TEST(OwnStateMounted, ABindMountOfTheSettingsFolderLeadsNowhere) {
  EXPECT_EXIT(
      {
        if (!privateMounts()) std::exit(3);
        std::exit([] {
          TestService s;
          const std::string token = s.Link("l_a", "owner-a");
          const fs::path home = s.dir().path();
          fs::create_directories(home / "docs/bound");
          if (::mount((home / "settings").c_str(), (home / "docs/bound").c_str(), nullptr, MS_BIND, nullptr) != 0)
            return 3;
          return tryEveryRoute(s, token, true);
        }());
      },
      ::testing::ExitedWithCode(0), "");
}

// The own folders removed while the helper serves, as a person starting afresh or clearing the
// thumbnail cache does, and made again: by the helper's next save and its next thumbnail, or by
// someone else at the same path. Each is the helper's own again at once.
TEST_F(OwnState, FoldersMadeAnewWhileServingStayOutOfReach) {
  const fs::path home = s.dir().path();
  const fs::path thumbnails = home / ".cache/thumbnails";
  fs::create_directories(thumbnails);
  fs::create_directories(home / "docs");
  WriteFile(home / "docs/note.txt", "note");
  // A 2 x 2 PNG.
  WriteFile(home / "docs/dot.png", std::string("\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00"
                                               "\x00\x00\x02\x00\x00\x00\x02\x08\x02\x00\x00\x00\xfd\xd4\x9a\x73\x00"
                                               "\x00\x00\x11\x49\x44\x41\x54\x78\x9c\x63\xf8\xcf\xc0\x00\x44\x60\xe2"
                                               "\x3f\x03\x00\x1d\xf0\x03\xfd\xa0\x33\x09\x89\x00\x00\x00\x00\x49\x45"
                                               "\x4e\x44\xae\x42\x60\x82",
                                               74));
  ASSERT_TRUE(s.srv().KeepOwnFolder(thumbnails.string()));
  thumbs::PoolOptions options;
  options.program = VANTRY_THUMBNAILER;
  s.srv().SetThumbnails(std::make_shared<thumbs::Pool>(std::move(options)),
                        std::make_shared<thumbs::Cache>(thumbnails.string(), &s.srv().OwnState()));
  const std::string root = share("");
  auto call = [&](std::string_view route, const std::string& rel, std::string extra = "") {
    return s.Do("GET", fmt::format("/v1/{}?root={}&path={}{}", route, enc(root), enc(rel), extra), {s.Bearer(token)});
  };
  const std::string cachedName = thumbs::Cache::FileName(thumbs::Cache::FileURI((home / "docs/dot.png").string()));

  fs::remove_all(home / "settings");
  fs::remove_all(thumbnails);
  ASSERT_EQ(call("list", ".cache").status, 200);
  // The next save makes the settings folder again; the next thumbnail the cache.
  ASSERT_TRUE(s.store().AddRoot((home / "docs").string(), "Docs", "l_a"));
  ASSERT_TRUE(fs::exists(home / "settings/config.json"));
  ASSERT_EQ(call("thumbnail", "docs/dot.png", "&size=128").status, 200);
  ASSERT_TRUE(fs::exists(thumbnails / "normal" / cachedName)) << "the cache is used again";
  EXPECT_EQ(refusedEverywhere(s, token, root,
                              {"settings", "settings/config.json", ".cache/thumbnails", ".cache/thumbnails/normal",
                               ".cache/thumbnails/normal/" + cachedName}),
            0);
  auto listed = call("list", ".cache");
  EXPECT_EQ(listed.status, 200);
  EXPECT_THAT(listed.body, ::testing::Not(::testing::HasSubstr("thumbnails")));
  auto top = call("list", "");
  EXPECT_THAT(top.body, ::testing::Not(::testing::HasSubstr("\"settings\"")));

  // Made again by someone else at the same paths (the desktop's file manager, a person's own
  // hands): known by the path as well, kept out before the helper writes there.
  fs::remove_all(home / "settings");
  fs::remove_all(thumbnails);
  fs::create_directories(home / "settings");
  WriteFile(home / "settings/notes.txt", "notes");
  fs::create_directories(thumbnails / "normal");
  WriteFile(thumbnails / "normal/desktop.png", "png");
  EXPECT_EQ(refusedEverywhere(
                s, token, root,
                {"settings", "settings/notes.txt", ".cache/thumbnails", ".cache/thumbnails/normal/desktop.png"}),
            0);
  ASSERT_EQ(call("thumbnail", "docs/dot.png", "&size=128").status, 200);
  EXPECT_TRUE(fs::exists(thumbnails / "normal" / cachedName));
  EXPECT_EQ(call("file", ".cache/thumbnails/normal/" + cachedName).status, 404);
  EXPECT_EQ(call("file", "docs/note.txt").body, "note");
}
