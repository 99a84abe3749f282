#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "base/json.h"
#include "config/samefolder.h"
#include "service/testing.h"
#include "settings/places.h"

using namespace server;
using ::testing::HasSubstr;
namespace json = base::json;

namespace {

// Calls the settings routes as the helper's own page does: the cookie, and its own origin.
struct Page {
  TestService& s;
  http::ClientResponse get(const std::string& target) {
    return s.Do("GET", target, {{"Cookie", "vch_admin=" + s.store().Get().AdminSecret}});
  }
  http::ClientResponse post(const std::string& target, std::string body = "") {
    return s.Do("POST", target,
                {{"Cookie", "vch_admin=" + s.store().Get().AdminSecret},
                 {"Origin", fmt::format("http://127.0.0.1:{}", s.port())},
                 {"Content-Type", "application/json"}},
                std::move(body));
  }
  json::object state() {
    auto res = get("/admin/state");
    EXPECT_EQ(res.status, 200);
    return base::ParseJSON(res.body).value().as_object();
  }
};

std::string message(const http::ClientResponse& r) {
  auto v = base::ParseJSON(r.body);
  return v && v->is_object() && v->as_object().contains("customMessage")
             ? std::string(v->as_object().at("customMessage").as_string())
             : "(" + r.body + ")";
}

class FakeAutostart : public Autostart {
 public:
  base::Status Disable() override { return change(false); }
  base::Status Enable() override { return change(true); }
  base::Result<bool> Enabled() override {
    if (broken) return base::Fail("launchctl gone");
    return on;
  }
  bool on = false, broken = false;

 private:
  base::Status change(bool v) {
    if (broken) return base::Fail("launchctl gone");
    on = v;
    return {};
  }
};

base::Time at(int minutes) { return base::Time{} + std::chrono::hours(24 * 365 * 55) + std::chrono::minutes(minutes); }

}  // namespace

TEST(AdminState, FreshSettingsAndConnectionStates) {
  TestService s;
  base::Time t = at(0);
  s.srv().now = [&] { return t; };
  Page p{s};
  auto st = p.state();
  EXPECT_EQ(st["links"], json::array{});
  EXPECT_EQ(st["roots"], json::array{});
  EXPECT_EQ(st["places"], json::array{});
  EXPECT_EQ(st["linked"], false);
  EXPECT_EQ(st["keys"], true);
  EXPECT_TRUE(st["update"].is_null());
  EXPECT_TRUE(st["online"].is_null());
  EXPECT_TRUE(st["autostart"].is_null());
  EXPECT_EQ(st["connection"], "");
  EXPECT_EQ(st["version"], "1.0.0");
  EXPECT_EQ(st["helperId"], json::value(s.store().Get().HelperID));
  EXPECT_TRUE(std::regex_match(std::string(st["code"].as_string()), std::regex("[A-Z2-9]{4}-[A-Z2-9]{4}")));
  EXPECT_EQ(st["codeExpires"], json::value(base::FormatRFC3339(t + std::chrono::minutes(10))));

  // Within the code's life the same code; after it a new one; a new code on request.
  const std::string code(st["code"].as_string());
  t = at(9);
  EXPECT_EQ(p.state()["code"], json::value(code));
  t = at(10);
  const std::string later(p.state()["code"].as_string());
  EXPECT_NE(later, code);
  auto fresh = p.post("/admin/code");
  ASSERT_EQ(fresh.status, 200);
  auto made = base::ParseJSON(fresh.body).value().as_object();
  EXPECT_NE(made["code"], json::value(later));
  EXPECT_EQ(made["codeExpires"], json::value(base::FormatRFC3339(t + std::chrono::minutes(10))));
  EXPECT_EQ(p.state()["code"], made["code"]);

  struct Case {
    int state;
    json::value online;
    std::string connection;
  } cases[] = {{kStateUnknown, nullptr, ""},
               {kStateOffline, false, "offline"},
               {kStateOnline, true, "online"},
               {kStateServerDown, false, "server-down"}};
  for (const auto& c : cases) {
    s.srv().online = c.state;
    auto got = p.state();
    EXPECT_EQ(got["online"], c.online) << c.state;
    EXPECT_EQ(got["connection"], json::value(c.connection)) << c.state;
  }
}

TEST(AdminState, LinksRootsUpdateAndAutostart) {
  TestService s;
  config::Link l{"l_1", "owner", "ws", "Ada", "ada@example.com", "Team", "secret", at(0)};
  ASSERT_TRUE(s.store().AddLink(l));
  ASSERT_TRUE(s.store().AddRoot(s.dir().path(), "", "l_1"));
  auto autostart = std::make_shared<FakeAutostart>();
  autostart->on = true;
  s.srv().SetAutostart(autostart);
  Page p{s};
  auto st = p.state();
  EXPECT_EQ(st["linked"], true);
  ASSERT_EQ(st["links"].as_array().size(), 1u);
  EXPECT_EQ(
      base::EncodeJSON(st["links"].as_array()[0]),
      fmt::format(
          R"({{"accountName":"Ada","email":"ada@example.com","id":"l_1","linkedAt":"{}","workspaceName":"Team"}})",
          base::FormatRFC3339(at(0))))
      << "no owner, workspace id or secret";
  auto root = st["roots"].as_array().at(0).as_object();
  EXPECT_EQ(root["path"], json::value(s.dir().path()));
  EXPECT_EQ(root["linkId"], "l_1");
  EXPECT_EQ(st["autostart"], true);
  autostart->broken = true;
  EXPECT_TRUE(p.state()["autostart"].is_null()) << "a switch that cannot be asked reads as none";
}

TEST(AdminActions, SharesAndTheirErrors) {
  TestService s;
  ASSERT_TRUE(s.store().AddLink({"l_1", "o", "w", "Ada", "", "", "sec", at(0)}));
  Page p{s};
  const std::string folder = s.dir() / "Music";
  std::filesystem::create_directory(folder);
  testsupport::WriteFile(s.dir() / "notes.txt", "x");
  struct Case {
    std::string body;
    int status;
    std::string message;
  } cases[] = {
      {R"({"path":"  ","linkId":"l_1"})", 400, "Choose a folder"},
      {"not json", 400, "Choose a folder"},
      {R"({"path":7})", 400, "Choose a folder"},
      // A member of the wrong type, even an optional one, makes a body that cannot be read.
      {json::serialize(json::object{{"path", folder}, {"name", 5}, {"linkId", "l_1"}}), 400, "Choose a folder"},
      {json::serialize(json::object{{"path", folder}, {"linkId", json::array{"l_1"}}}), 400, "Choose a folder"},
      {json::serialize(json::object{{"path", s.dir() / "notes.txt"}, {"linkId", "l_1"}}), 400,
       "choose a folder or a drive"},
      {json::serialize(json::object{{"path", s.dir() / "missing"}, {"linkId", "l_1"}}), 404,
       "The file or folder was not found"},
      {json::serialize(json::object{{"path", folder}}), 400, "choose a linked account"},
      {json::serialize(json::object{{"path", folder + std::string("\0/../..", 6)}, {"linkId", "l_1"}}), 400,
       "choose a folder or a drive"},
      {json::serialize(json::object{{"PATH", folder}, {"linkid", "l_nope"}}), 400, "choose a linked account"},
  };
  for (const auto& c : cases) {
    auto res = p.post("/admin/roots", c.body);
    EXPECT_EQ(res.status, c.status) << c.body;
    EXPECT_EQ(message(res), c.message) << c.body;
  }
  auto first = p.post("/admin/roots", json::serialize(json::object{{"path", folder + "/"}, {"linkId", "l_1"}}));
  auto again = p.post("/admin/roots", json::serialize(json::object{{"Path", folder}, {"LinkId", "l_1"}, {"x", 1}}));
  ASSERT_EQ(first.status, 200) << first.body;
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(first.body, again.body);
  auto root = base::ParseJSON(first.body).value().as_object();
  EXPECT_EQ(root["name"], "Music");
  EXPECT_EQ(root["path"], json::value(folder));
  EXPECT_TRUE(s.store().Get().Pending.size() == 1) << "sharing queues no notice";

  // Removing: an unknown id is no error; a known one queues its notice and wakes the sender.
  EXPECT_EQ(p.post("/admin/roots/remove", R"({"id":""})").status, 400);
  EXPECT_EQ(message(p.post("/admin/roots/remove", "")), "Choose a shared folder");
  (void)s.srv().notify.TryTake();
  auto unknown = p.post("/admin/roots/remove", R"({"id":"r_nope"})");
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(unknown.body, "{\"removed\":\"r_nope\"}\n");
  (void)s.srv().notify.TryTake();
  auto removed = p.post("/admin/roots/remove", json::serialize(json::object{{"id", root["id"]}}));
  EXPECT_EQ(removed.status, 200);
  EXPECT_TRUE(s.srv().notify.TryTake());
  EXPECT_EQ(s.store().Get().Roots.size(), 0u);
  EXPECT_EQ(s.store().Get().Pending.back().Kind, "share-removed");
}

TEST(AdminActions, UnlinkSizeLanguageAndAccess) {
  TestService s;
  ASSERT_TRUE(s.store().AddLink({"l_1", "o", "w", "Ada", "", "", "sec", at(0)}));
  auto shared = s.store().AddRoot(s.dir().path(), "", "l_1");
  ASSERT_TRUE(shared);
  Page p{s};

  auto size = p.get("/admin/size?id=" + shared->ID);
  EXPECT_EQ(size.status, 200);
  auto sized = base::ParseJSON(size.body).value().as_object();
  EXPECT_EQ(sized["drive"], false);
  EXPECT_TRUE(sized["bytes"].is_int64() && sized["complete"].is_bool());
  auto missing = p.get("/admin/size?id=r_nope");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(message(missing), "That shared folder is not on this device");
  auto top = s.store().AddRoot("/", "", "l_1");
  ASSERT_TRUE(top);
  EXPECT_EQ(base::ParseJSON(p.get("/admin/size?id=" + top->ID).body).value().as_object()["drive"], true);

  EXPECT_EQ(message(p.post("/admin/unlink", R"({"id":""})")), "Choose a linked account");
  auto unknown = p.post("/admin/unlink", R"({"id":"l_nope"})");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(message(unknown), "That account is not linked to this device");
  (void)s.srv().notify.TryTake();
  auto unlinked = p.post("/admin/unlink", R"({"id":"l_1"})");
  EXPECT_EQ(unlinked.body, "{\"unlinked\":\"l_1\"}\n");
  EXPECT_TRUE(s.srv().notify.TryTake());
  auto st = p.state();
  EXPECT_EQ(st["links"], json::array{});
  EXPECT_EQ(st["roots"], json::array{}) << "its shares went with it";

  struct Case {
    std::string body;
    int status;
    std::string stored;
  } langs[] = {{R"({"lang":"en"})", 400, ""},   {R"({"lang":"ar"})", 204, "ar"}, {"{}", 204, ""},
               {R"({"lang":"fa"})", 204, "fa"}, {R"({"lang":""})", 204, ""},     {"[]", 400, ""}};
  for (const auto& c : langs) {
    auto res = p.post("/admin/lang", c.body);
    EXPECT_EQ(res.status, c.status) << c.body;
    if (c.status == 400) {
      EXPECT_EQ(message(res), "Choose a language from the list");
    } else {
      EXPECT_EQ(s.store().Get().Lang, c.stored) << c.body;
    }
  }
  ASSERT_EQ(p.post("/admin/lang", R"({"lang":"ar"})").status, 204);
  EXPECT_THAT(s.Do("GET", "/", {{"Cookie", "vch_admin=" + s.store().Get().AdminSecret}}).body,
              HasSubstr("<html lang=\"ar\" dir=\"rtl\""));

  // Without the cookie, or posted from another origin, nothing runs.
  EXPECT_EQ(s.Do("GET", "/admin/state").status, 403);
  auto foreign = s.Do("POST", "/admin/lang",
                      {{"Cookie", "vch_admin=" + s.store().Get().AdminSecret}, {"Origin", "https://evil.example"}},
                      R"({"lang":"de-DE"})");
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(s.store().Get().Lang, "ar");
}

TEST(AdminActions, Autostart) {
  TestService s;
  Page p{s};
  auto none = p.post("/admin/autostart", "{not json");
  EXPECT_EQ(none.status, 501);
  EXPECT_EQ(message(none), "Starting with the computer is not available here");

  auto sw = std::make_shared<FakeAutostart>();
  s.srv().SetAutostart(sw);
  EXPECT_EQ(message(p.post("/admin/autostart", "{not json")), "Send enabled");
  EXPECT_EQ(message(p.post("/admin/autostart", R"({"enabled":"yes"})")), "Send enabled");
  auto on = p.post("/admin/autostart", R"({"Enabled":true})");
  EXPECT_EQ(on.body, "{\"autostart\":true}\n");
  EXPECT_TRUE(sw->on);
  EXPECT_EQ(p.post("/admin/autostart", "{}").body, "{\"autostart\":false}\n") << "no member counts as false";
  EXPECT_FALSE(sw->on);
  sw->broken = true;
  auto failed = p.post("/admin/autostart", R"({"enabled":true})");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(message(failed), "The setting could not be changed: launchctl gone");
}

TEST(Browse, ListsOnlyFoldersOrdinaryOnesFirstInLowerCaseOrder) {
  TestService s;
  Page p{s};
  const std::string base = s.dir() / "tree";
  for (const char* d : {"Music", "apps", ".config", ".Cache", "$tmp", ".vantry-helper-recycle", "Music/inner"})
    std::filesystem::create_directories(base + "/" + d);
  testsupport::WriteFile(base + "/notes.txt", "x");
  std::filesystem::create_directory_symlink(base + "/apps", base + "/Link");

  auto res = p.get("/admin/browse?path=" + base + "/");
  ASSERT_EQ(res.status, 200) << res.body;
  auto key = [&](const std::string& rel) { return config::FolderKey(base + rel); };
  EXPECT_EQ(res.body,
            fmt::format(R"({{"folders":[{{"key":"{3}","name":"apps","path":"{0}/apps"}},)"
                        R"({{"key":"{4}","name":"Music","path":"{0}/Music"}},)"
                        R"({{"key":"{6}","name":".Cache","path":"{0}/.Cache"}},)"
                        R"({{"key":"{2}","name":".config","path":"{0}/.config"}}],)"
                        R"("key":"{5}","parent":"{1}","path":"{0}"}})"
                        "\n",
                        base, s.dir().path(), key("/.config"), key("/apps"), key("/Music"), key(""), key("/.Cache")));
  auto inner = base::ParseJSON(p.get("/admin/browse?path=" + base + "/Music").body).value().as_object();
  EXPECT_EQ(inner["parent"], json::value(base));

  struct Case {
    std::string path;
    int status;
    std::string message;
  } errors[] = {{base + "/notes.txt", 500, "Vantry Connect could not do that"},
                {base + "/missing", 404, "The file or folder was not found"},
                {base + "%00/..", 400, "That is not a folder"}};
  for (const auto& c : errors) {
    auto r = p.get("/admin/browse?path=" + c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(message(r), c.message) << c.path;
  }
  auto rootDir = base::ParseJSON(p.get("/admin/browse?path=/").body).value().as_object();
  EXPECT_EQ(rootDir["parent"], "");
  EXPECT_EQ(rootDir["path"], "/");
  EXPECT_FALSE(rootDir["folders"].as_array().empty());
}

// The page marks a browsed folder "Already shared" when its key equals a share's key in the
// state: on this volume, which tells letter case apart, "docs" is shared and "Docs" is not.
TEST(Browse, KeysTellFoldersDifferingOnlyInLetterCaseApart) {
  TestService s;
  Page p{s};
  (void)s.Link("l_1", "u1");
  const std::string base = s.dir() / "tree";
  for (const char* d : {"docs", "Docs"}) std::filesystem::create_directories(base + "/" + d);
  ASSERT_EQ(p.post("/admin/roots", json::serialize(json::object{{"path", base + "/docs"}, {"linkId", "l_1"}})).status,
            200);
  ASSERT_EQ(p.post("/admin/roots", json::serialize(json::object{{"path", base + "/Docs"}, {"linkId", "l_1"}})).status,
            200);
  const auto roots = p.state()["roots"].as_array();
  ASSERT_EQ(roots.size(), 2u) << "two folders, two shares";
  auto browsed = base::ParseJSON(p.get("/admin/browse?path=" + base).body).value().as_object();
  const auto& folders = browsed["folders"].as_array();
  ASSERT_EQ(folders.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& f = folders[i].as_object();
    int matches = 0;
    for (const auto& r : roots) {
      if (r.as_object().at("key") != f.at("key")) continue;
      ++matches;
      EXPECT_EQ(r.as_object().at("path"), f.at("path"));
    }
    EXPECT_EQ(matches, 1) << f.at("path");
  }
}

TEST(Browse, StartingPlaces) {
  TestService s;
  Page p{s};
  auto top = base::ParseJSON(p.get("/admin/browse").body).value().as_object();
  EXPECT_EQ(top["path"], "");
  EXPECT_FALSE(top.contains("parent"));
  const auto& folders = top["folders"].as_array();
  ASSERT_GE(folders.size(), 2u);
  if (const char* home = std::getenv("HOME"); home && *home) {
    EXPECT_EQ(base::EncodeJSON(folders[0]),
              base::EncodeJSON(json::object{{"key", config::FolderKey(home)}, {"name", "Home"}, {"path", home}}));
    EXPECT_EQ(base::EncodeJSON(folders[1]),
              base::EncodeJSON(json::object{{"key", config::FolderKey("/")}, {"name", "Computer"}, {"path", "/"}}));
  }
  // The two places the helper names itself speak the page's language.
  ASSERT_EQ(p.post("/admin/lang", R"({"lang":"de-DE"})").status, 204);
  auto german = base::ParseJSON(p.get("/admin/browse").body).value().as_object()["folders"].as_array();
  std::map<std::string, std::string> nameAt;
  for (const auto& f : german) nameAt[std::string(f.at("path").as_string())] = f.at("name").as_string();
  EXPECT_EQ(nameAt["/"], "Rechner");
  if (const char* home = std::getenv("HOME"); home && *home) {
    EXPECT_EQ(nameAt[home], "Persönlicher Ordner");
  }

  // The volume folders are read in turn, each in name order; one that is missing adds nothing.
  const std::string a = s.dir() / "media", b = s.dir() / "mnt";
  for (const char* d : {"media/USB", "media/Backup", "mnt/disk"}) std::filesystem::create_directories(s.dir() / d);
  std::filesystem::create_symlink("/", a + "/link");
  std::vector<std::string> folders2{a, s.dir() / "none", b};
  auto places = DefaultPlaces("", folders2);
  std::vector<std::string> got;
  for (const auto& pl : places) got.push_back(pl.name + "=" + pl.path);
  EXPECT_EQ(got, (std::vector<std::string>{"Computer=/", "Backup=" + a + "/Backup", "USB=" + a + "/USB",
                                           "link=" + a + "/link", "disk=" + b + "/disk"}));

  // Configured places replace the defaults, and each is a top: its parent is the top list.
  s.srv().SetPlaces({{"Docs", b}});
  EXPECT_EQ(p.get("/admin/browse").body,
            fmt::format(R"({{"folders":[{{"key":"{}","name":"Docs","path":"{}"}}],"path":""}})"
                        "\n",
                        config::FolderKey(b), b));
  EXPECT_EQ(base::ParseJSON(p.get("/admin/browse?path=" + b).body).value().as_object()["parent"], json::value(""));
  EXPECT_EQ(p.state()["places"], (json::array{json::value(b)}));
}

TEST(Browse, DriveRoots) {
  for (auto [path, want] : {std::pair{"/", true}, {"//", true}, {"/Volumes/USB", false}, {"/mnt", false}})
    EXPECT_EQ(isDriveRoot(path), want) << path;
}
