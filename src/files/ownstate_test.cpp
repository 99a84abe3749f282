// The helper's own state out of reach of the file routes: a person shares the home folder that
// holds the settings folder, and an account with only an access token tries every route on the
// settings folder, its file, its lock and links to them. Each answers as if nothing were there,
// nothing of it is listed, searched, counted or archived, and the settings file keeps its bytes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "files/filetest.h"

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

// The home folder "" of the test service, shared whole; the settings live in "settings".
// Links lead to the settings folder and file, and "bound" is a second way to the settings
// folder when the caller bind-mounts it there. Gives the number of failed expectations, each
// described on standard error, so the same cases run inside a child with its own mounts.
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

  int failed = 0;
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
  const std::string notFound = "The file or folder was not found";
  auto refused = [&](const http::ClientResponse& res, const std::string& what) {
    expect(res.status == 404 && message(res) == notFound, fmt::format("{}: {} {}", what, res.status, res.body));
  };

  std::vector<std::string> places = {
      "settings",        "settings/config.json", "settings/config.json.lock", "cfg",
      "cfg/config.json", "docs/cfg.json",        "settings\\config.json",     "./settings//config.json.lock"};
  if (bound) places.insert(places.end(), {"docs/bound", "docs/bound/config.json"});
  for (const std::string& p : places) {
    const std::string q = fmt::format("root={}&path={}", enc(root), enc(p));
    const std::string item = fmt::format(R"("root":"{}","toRoot":"{}")", root, root);
    const std::string jp = base::EncodeJSON(base::json::value(p));  // the place as a JSON string
    refused(call("GET", "/v1/list?" + q), "list " + p);
    refused(call("GET", "/v1/stat?" + q), "stat " + p);
    refused(call("GET", "/v1/file?" + q), "read " + p);
    refused(call("GET", "/v1/archive?" + q), "archive " + p);
    refused(call("GET", "/v1/search?q=config&" + q), "search in " + p);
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

  // The home itself: listed, searched, counted and copied without the settings.
  auto top = call("GET", "/v1/list?root=" + enc(root) + "&path=");
  expect(top.status == 200 && top.body.find("\"settings\"") == std::string::npos,
         "listing shows settings: " + top.body);
  auto found = call("GET", "/v1/search?q=config&root=" + enc(root) + "&path=");
  expect(found.status == 200 && found.body.find("settings/") == std::string::npos,
         "search finds settings: " + found.body);
  auto used = call("GET", "/v1/usage?root=" + enc(root));
  expect(used.status == 200 && used.body.find(R"("files":1)") != std::string::npos, "usage counts: " + used.body);
  for (const char* item : {"", "docs"}) {
    auto archived = call("GET", fmt::format("/v1/archive?root={}&path={}", enc(root), item));
    expect(archived.status == 200 && archived.body.find("config.json") == std::string::npos &&
               archived.body.find("docs/note.txt") != std::string::npos,
           fmt::format("the archive of '{}' holds the settings, or not the note", item));
  }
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
