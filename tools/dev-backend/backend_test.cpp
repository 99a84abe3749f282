// The development backend: its key folder, the mint command's claims, and its routes served on
// loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "auth/token.h"
#include "base/json.h"
#include "dev-backend/backend.h"
#include "dev-backend/keyfolder.h"
#include "dev-backend/mintcmd.h"
#include "dev-backend/standin.h"
#include "dev-backend/webapp.h"
#include "http/client.h"
#include "support/tempdir.h"

using namespace devbackend;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

namespace {

unsigned mode(const std::string& path) {
  struct stat st{};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

const base::Time kNow = base::Time(std::chrono::seconds(1'700'000'000));

}  // namespace

TEST(KeyFolder, MadePrivateOnceAndReadBackAfterwards) {
  testsupport::TempDir tmp;
  const std::string dir = tmp / "nested/keys";
  auto first = LoadOrCreateKey(dir);
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(mode(dir), 0700u);
  EXPECT_EQ(mode(dir + "/seed"), 0600u);
  auto again = LoadOrCreateKey(dir);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->KeyText(), first->KeyText());

  testsupport::WriteFile(dir + "/seed", "not hex");
  EXPECT_FALSE(LoadOrCreateKey(dir)) << "a damaged seed is an error, never silently replaced";
}

TEST(MintCommand, ClaimsFromFlags) {
  auto parse = [](std::vector<std::string> args) { return ParseMint(args, kNow); };
  auto access = parse({"access", "-sub", "u1", "-ws", "w1", "-life", "900", "-dir", "/k"});
  ASSERT_TRUE(access) << access.error().text;
  EXPECT_EQ(access->dir, "/k");
  EXPECT_EQ(access->claims, auth::NewClaims(auth::kKindAccess, "u1", "w1", kNow, 900s));

  auto link = parse({"link", "-code", "ABCD-EFGH", "-sub", "u1", "-name", "Ada", "-email", "a@example.com", "-ws-name",
                     "Lab", "-lid", "l_1", "-lsec", "s1"});
  ASSERT_TRUE(link) << link.error().text;
  EXPECT_EQ(link->claims.Kind, "link");
  EXPECT_EQ(link->claims.Code, "ABCD-EFGH");
  EXPECT_EQ(link->claims.Exp - link->claims.Iat, 300);
  EXPECT_EQ(link->claims.Name, "Ada");
  EXPECT_EQ(link->claims.Email, "a@example.com");
  EXPECT_EQ(link->claims.WsName, "Lab");
  EXPECT_EQ(link->claims.Lid, "l_1");
  EXPECT_EQ(link->claims.Lsec, "s1");
  EXPECT_EQ(parse({"link", "-code", "C", "-sub", "u"})->claims.Lsec.size(), 32u) << "a random secret by default";
  EXPECT_EQ(parse({"link", "-code", "C", "-sub", "u", "-no-secret"})->claims.Lsec, "");

  struct Bad {
    std::vector<std::string> args;
    std::string says;
  } bad[] = {
      {{}, "usage"},
      {{"refresh", "-sub", "u"}, "usage"},
      {{"access"}, "-sub is required"},
      {{"link", "-sub", "u"}, "-code is required"},
      {{"access", "-sub", "u", "-life", "901"}, "-life"},
      {{"access", "-sub", "u", "-life", "0"}, "-life"},
      {{"access", "-sub", "u", "-code", "C"}, "not defined"},
  };
  for (const auto& b : bad) {
    auto r = parse(b.args);
    ASSERT_FALSE(r) << b.says;
    EXPECT_TRUE(r.error().Is(base::ErrKind::BadRequest)) << b.says;
    EXPECT_THAT(r.error().text, HasSubstr(b.says));
  }
}

TEST(Backend, PublishesItsKeyTakesNoticesAndAnswersChosenStatuses) {
  testsupport::TempDir tmp;
  Backend backend(*LoadOrCreateKey(tmp.path()));
  auto served = Served::Start(backend);
  ASSERT_TRUE(served);
  const std::string base = (*served)->APIBase();
  const std::string root = base.substr(0, base.size() - 4);
  http::Client client(5s);

  // The published key verifies the tokens the backend's key mints.
  auto keys = client.Get(base + "/pc-helper/keys");
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->status, 200);
  auto reply = base::ParseJSON(keys->body);
  ASSERT_TRUE(reply);
  const auto& list = reply->at("data").at("keys").as_array();
  ASSERT_EQ(list.size(), 1u);
  auto key = auth::ParsePublicKey(std::string(list[0].as_string()));
  ASSERT_TRUE(key);
  std::vector<auth::PublicKey> trusted{*key};
  EXPECT_TRUE(auth::Verify(backend.Minter().Mint(auth::NewClaims("access", "u", "", kNow)), trusted, "access", kNow));

  for (std::string kind : {"linked", "unlinked", "share-removed"}) {
    auto res = client.Post(base + "/pc-helper/" + kind, "application/json", "{\"linkId\":\"" + kind + "\"}");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  }
  auto notices = backend.Notices();
  ASSERT_EQ(notices.size(), 3u);
  EXPECT_EQ(notices[2].kind, "share-removed");
  EXPECT_EQ(notices[2].body, "{\"linkId\":\"share-removed\"}");
  EXPECT_EQ(notices[2].contentType, "application/json");

  auto told = client.Post(root + "/admin/status", "application/json", "{\"keys\":503,\"notices\":409}");
  ASSERT_TRUE(told);
  EXPECT_EQ(told->body, "{\"keys\":503,\"notices\":409}\n");
  EXPECT_EQ(client.Get(base + "/pc-helper/keys")->status, 503);
  EXPECT_EQ(client.Post(base + "/pc-helper/linked", "application/json", "{}")->status, 409);
  EXPECT_EQ(client.Post(root + "/admin/status", "application/json", "{\"keys\":99}")->status, 400);
  ASSERT_TRUE(client.Post(root + "/admin/status", "application/json", "{\"keys\":0}"));
  EXPECT_EQ(client.Get(base + "/pc-helper/keys")->status, 200);
  EXPECT_EQ(client.Post(base + "/pc-helper/linked", "application/json", "{}")->status, 409) << "notices unchanged";

  EXPECT_THAT(client.Get(root + "/admin/notices")->body, HasSubstr("\"kind\":\"share-removed\""));
  EXPECT_EQ(backend.Requests().front(), "GET /api/pc-helper/keys");
}

// The update notice links the manifest's file: each plain name is served as a real archive of
// its kind that the system's own tools open; names the manifest does not give are not found.
TEST(Backend, ServesTheDownloadsItsManifestNames) {
  testsupport::TempDir tmp;
  Backend backend(*LoadOrCreateKey(tmp.path()));
  backend.SetUpdate("1.2.3", DefaultUpdateFiles("1.2.3"));
  auto served = Served::Start(backend);
  ASSERT_TRUE(served);
  const std::string downloads = (*served)->ManifestURL().substr(0, (*served)->ManifestURL().rfind('/') + 1);
  http::Client client(5s);
  auto manifest = base::ParseJSON(client.Get((*served)->ManifestURL())->body);
  ASSERT_TRUE(manifest);
  struct Case {
    std::string platform, type, list;
  } cases[] = {
      {"linux", "application/gzip", "tar -xzOf {} README"},
      {"macos", "application/zip",
       "python3 -c 'import sys,zipfile; sys.stdout.write(zipfile.ZipFile(sys.argv[1]).read(\"README\").decode())' {}"}};
  for (const auto& c : cases) {
    const std::string name(manifest->at("files").at(c.platform).as_string());
    auto got = client.Get(downloads + name);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 200) << name;
    EXPECT_EQ(got->Header("Content-Type"), c.type);
    const std::string file = tmp / name;
    testsupport::WriteFile(file, got->body);
    std::string command = c.list;
    command.replace(command.find("{}"), 2, "'" + file + "'");
    std::FILE* p = ::popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string read;
    char buf[512];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) read.append(buf, n);
    EXPECT_EQ(::pclose(p), 0) << command;
    EXPECT_EQ(read, StandInText("1.2.3")) << name;
  }
  EXPECT_EQ(client.Get(downloads + "vantry-helper-9.9.9-linux.tar.gz")->status, 404);
  backend.SetUpdate("", {});
  EXPECT_EQ(client.Get(downloads + std::string(manifest->at("files").at("linux").as_string()))->status, 404);
}

// The web app with a fresh key, served on an ephemeral port.
class WebAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(minter);
    ASSERT_TRUE(served);
  }
  testsupport::TempDir tmp;
  base::Result<auth::Minter> minter = LoadOrCreateKey(tmp.path());
  WebApp app{*minter, base::FileTree(devBackendWebFiles())};
  base::Result<std::unique_ptr<ServedWebApp>> served = ServedWebApp::Start(app, 0);
};

TEST_F(WebAppTest, ServesThePageAndMintsOnlyForItself) {
  const std::string origin = (*served)->Origin();
  http::Client client(5s);

  // Each file with the type the browser needs to use it; browsers ask for /favicon.ico on
  // their own, so it answers with the page's icon rather than a 404.
  struct Served {
    std::string path, type;
  };
  for (const Served& f : {Served{"/", "text/html"}, Served{"/app.js", "text/javascript"},
                          Served{"/style.css", "text/css"}, Served{"/sw.js", "text/javascript"},
                          Served{"/favicon.svg", "image/svg+xml"}, Served{"/favicon.ico", "image/svg+xml"}}) {
    auto res = client.Get(origin + f.path);
    ASSERT_TRUE(res) << f.path;
    EXPECT_EQ(res->status, 200) << f.path;
    EXPECT_TRUE(res->Header("Content-Type").starts_with(f.type)) << f.path << ": " << res->Header("Content-Type");
    EXPECT_FALSE(res->body.empty()) << f.path;
  }
  EXPECT_EQ(client.Get(origin + "/missing.js")->status, 404);

  auto mint = [&](std::string body, std::vector<http::ClientHeader> extra) {
    http::ClientRequest req{.method = "POST",
                            .url = origin + "/mint",
                            .headers = std::move(extra),
                            .body = std::move(body),
                            .limit = std::nullopt};
    req.headers.push_back({"Content-Type", "application/json"});
    return client.Do(req);
  };
  const http::ClientHeader own{"Origin", origin};
  std::vector<auth::PublicKey> trusted{minter->Key()};

  // Link tokens carry the typed code; access tokens verify as access tokens.
  auto link = mint(R"({"kind":"link","code":"ABCD-EFGH"})", {own});
  ASSERT_TRUE(link);
  ASSERT_EQ(link->status, 200) << link->body;
  auto linkClaims =
      auth::Verify(std::string(base::ParseJSON(link->body)->at("token").as_string()), trusted, "link", base::Now());
  ASSERT_TRUE(linkClaims);
  EXPECT_EQ(linkClaims->Code, "ABCD-EFGH");
  EXPECT_FALSE(linkClaims->Lsec.empty());
  auto access = mint(R"({"kind":"access"})", {own});
  ASSERT_TRUE(access);
  auto reply = base::ParseJSON(access->body);
  ASSERT_TRUE(reply);
  auto claims = auth::Verify(std::string(reply->at("token").as_string()), trusted, "access", base::Now());
  ASSERT_TRUE(claims);
  EXPECT_EQ(reply->at("expiresAt").as_int64(), claims->Exp);

  // Refused: another page, no Origin, another Host name, a bad request.
  struct Case {
    std::string body;
    std::vector<http::ClientHeader> headers;
    int status;
  } cases[] = {
      {R"({"kind":"access"})", {{"Origin", "http://evil.test"}}, 403},
      {R"({"kind":"access"})", {}, 403},
      {R"({"kind":"access"})", {own, {"Host", "evil.test"}}, 421},
      {R"({"kind":"link"})", {own}, 400},
      {R"({"kind":"admin"})", {own}, 400},
      {"not json", {own}, 400},
  };
  for (const auto& c : cases) {
    auto res = mint(c.body, c.headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << c.body;
  }
}

TEST_F(WebAppTest, ATakenPortIsRefusedSoTheCallerCanChooseAnother) {
  EXPECT_FALSE(ServedWebApp::Start(app, (*served)->Port())) << "exactly the port asked for, not the next one";
}

TEST(WebAppTusClient, ServedFromTheNodeModulesItIsGivenAndOnlyThere) {
  testsupport::TempDir tmp;
  const std::filesystem::path base(tmp.path());
  auto minter = LoadOrCreateKey((base / "keys").string());
  ASSERT_TRUE(minter);
  const auto modules = base / "node_modules";
  std::filesystem::create_directories(modules / "tus-js-client/dist");
  { std::ofstream(modules / kTusClientFile) << "var tus = {};"; }
  WebApp with{*minter, base::FileTree(devBackendWebFiles()), modules.string()};
  WebApp without{*minter, base::FileTree(devBackendWebFiles()), (base / "none").string()};
  auto a = ServedWebApp::Start(with, 0), b = ServedWebApp::Start(without, 0);
  ASSERT_TRUE(a && b);
  http::Client client(5s);
  auto res = client.Get((*a)->Origin() + std::string(kTusClientPath));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "var tus = {};");
  EXPECT_TRUE(res->Header("Content-Type").starts_with("text/javascript"));
  // Nothing else of node_modules is reachable, and a missing package is a plain 404.
  EXPECT_EQ(client.Get((*a)->Origin() + "/vendor/../node_modules/tus-js-client/dist/tus.min.js")->status, 404);
  EXPECT_EQ(client.Get((*b)->Origin() + std::string(kTusClientPath))->status, 404);
}
