// Names a person chose, through every route that reads or writes, across restarts: a colon
// (every screenshot a desktop takes has some), a leading dot, names that begin like the
// helper's temporary names, and the helper's own temporary names in their one exact form. Only
// the exact form is the helper's: hidden, unreachable and swept when older than the helper's
// start; every other name is listed, served, written and kept.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>

#include "files/filetest.h"
#include "paths/paths.h"

using namespace server;
using testsupport::ReadFile;
using testsupport::WriteFile;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kKept = "That name is kept by Vantry";

// What a client may do with a name: type it for a new item, or only keep it on an item that
// has it (a colon keeps names made through the API portable), or nothing (the helper's own).
enum class Use { Typed, KeptOnly, Helpers };

struct Name {
  std::string name;
  Use use;
};

const std::string kHex = "0123456789abcdef0123456789abcdef";

const Name kNames[] = {
    {"Screenshot from 2019-05-01 12:34:56.png", Use::KeptOnly},
    {"meeting 10:30.txt", Use::KeptOnly},
    {".hidden notes", Use::Typed},
    {".vantry-move-mine", Use::Typed},
    {".vantry-copy-notes.txt", Use::Typed},
    {".vantry-upload-123", Use::Typed},
    {".vantry-aside-1", Use::Typed},
    {".vantry-upload-" + kHex.substr(1), Use::Typed},         // one digit short
    {".vantry-copy-" + kHex + "0", Use::Typed},                // one digit long
    {".vantry-move-0123456789ABCDEF0123456789ABCDEF", Use::Typed},  // upper case
    {".vantry-upload-" + kHex, Use::Helpers},
    {".vantry-aside-" + kHex, Use::Helpers},
};

std::string js(std::string_view s) {
  std::string out;
  base::AppendJSONString(out, s);
  return out;
}

class PersonsNames : public ::testing::Test {
 protected:
  PersonsNames() { fs::create_directories(disk / "share"); }

  // A service on the folders of disk, started as serving starts: the stale temporary names at
  // the top of each shared folder go first. A second call is a restart on the same folders.
  void start() {
    s.reset();
    s.emplace();
    token = s->Link("l_a", "owner-a");
    auto added = s->store().AddRoot(disk / "share", "Share", "l_a");
    ASSERT_TRUE(added);
    root = added->ID;
    s->srv().SweepShared();
  }

  std::string at(const std::string& rel) const { return disk / ("share/" + rel); }

  http::ClientResponse get(std::string_view route, const std::string& rel, std::string extra = "") {
    return s->Do("GET", fmt::format("/v1/{}?root={}&path={}{}", route, enc(root), enc(rel), extra), {s->Bearer(token)});
  }
  http::ClientResponse post(std::string_view route, const std::string& members) {
    return s->Do("POST", fmt::format("/v1/{}", route), {s->Bearer(token), {"Content-Type", "application/json"}},
                 fmt::format(R"({{"root":{},{}}})", js(root), members));
  }
  http::ClientResponse upload(const std::string& folder, const std::string& name, std::string body,
                              std::string conflict = "") {
    return s->Do(
        "PUT", fmt::format("/v1/file?root={}&path={}&name={}&conflict={}", enc(root), enc(folder), enc(name), conflict),
        {s->Bearer(token)}, std::move(body));
  }
  // The names a listing or a search answers.
  std::set<std::string> names(const http::ClientResponse& res, std::string_view key = "name") {
    std::set<std::string> out;
    auto v = parse(res);
    if (!v.is_object() || !v.as_object().contains("items")) return out;
    for (const auto& e : v.as_object().at("items").as_array()) out.emplace(e.as_object().at(key).as_string());
    return out;
  }
  std::string first(const http::ClientResponse& res, std::string_view key) {
    auto v = parse(res);
    if (!v.is_object() || !v.as_object().contains("items") || v.as_object().at("items").as_array().empty())
      return "<none>";
    return std::string(v.as_object().at("items").as_array()[0].as_object().at(key).as_string());
  }
  std::string field(const http::ClientResponse& res, std::string_view key) {
    auto v = parse(res);
    if (!v.is_object() || !v.as_object().contains(key)) return "<none>";
    const auto& f = v.as_object().at(key);
    return f.is_string() ? std::string(f.as_string()) : base::EncodeJSON(f);
  }

  testsupport::TempDir disk;
  std::optional<TestService> s;
  std::string token, root;
};

// Each name as a file at the top and in a folder, and as a folder, planted before the helper
// starts; then every route on each, a restart, and the routes again on what the first service
// made.
TEST_F(PersonsNames, EveryRouteUsesThemAndOnlyTheHelpersExactFormIsItsOwn) {
  for (const char* d : {"keepme", "folders", "uploads", "made", "copies", "moved", "later"})
    fs::create_directories(at(d));
  fs::create_directories(at("Folder: A"));
  WriteFile(at("Folder: A/in.txt"), "in A");
  for (const auto& n : kNames) {
    WriteFile(at(n.name), "top " + n.name);
    WriteFile(at("keepme/" + n.name), "kept " + n.name);
    fs::create_directories(at("folders/" + n.name));
    WriteFile(at("folders/" + n.name + "/inside.txt"), "inside");
  }
  start();  // everything planted is older than this start

  for (const auto& n : kNames) EXPECT_TRUE(fs::exists(at("keepme/" + n.name))) << n.name;
  const auto top = names(get("list", ""));
  const auto keepme = names(get("list", "keepme"));
  const auto folders = names(get("list", "folders"));
  std::int64_t files = 1, typed = 0;  // "Folder: A/in.txt"; names a client may type
  for (const auto& n : kNames) {
    SCOPED_TRACE(n.name);
    const bool helpers = n.use == Use::Helpers;
    // The start's sweep clears the top only; below, the names stay until the first write there.
    EXPECT_EQ(fs::exists(at(n.name)), !helpers);
    EXPECT_EQ(top.contains(n.name), !helpers);
    EXPECT_EQ(keepme.contains(n.name), !helpers);
    EXPECT_EQ(folders.contains(n.name), !helpers);
    // (Other names may hold this one.)
    const auto found = names(get("search", "", "&q=" + enc(n.name)), "id");
    for (const auto& id : {n.name, "keepme/" + n.name, "folders/" + n.name}) EXPECT_EQ(found.contains(id), !helpers);
    if (!helpers) files += 3;

    auto st = get("stat", "keepme/" + n.name);
    auto dl = get("file", "keepme/" + n.name, "&download=1");
    auto in = get("list", "folders/" + n.name);
    if (helpers) {
      for (const auto* res : {&st, &dl, &in}) EXPECT_EQ(res->status, 404) << res->body;
    } else {
      EXPECT_EQ(st.status, 200) << st.body;
      EXPECT_EQ(field(st, "name"), n.name);
      EXPECT_EQ(dl.body, "kept " + n.name);
      EXPECT_EQ(names(in), std::set<std::string>{"inside.txt"});
    }

    // Into a folder of that name, and a new item of that name.
    auto into = upload("folders/" + n.name, "up.txt", "up");
    EXPECT_EQ(into.status, helpers ? 404 : 201) << into.body;
    auto up = upload("uploads", n.name, "uploaded");
    auto folder = post("folder", fmt::format(R"("path":"made","name":{})", js(n.name)));
    const int madeStatus = n.use == Use::Typed ? 201 : 400;
    EXPECT_EQ(up.status, madeStatus) << up.body;
    EXPECT_EQ(folder.status, madeStatus) << folder.body;
    if (n.use != Use::Typed) {
      EXPECT_EQ(message(up), helpers ? kKept : kBadName);
      EXPECT_EQ(message(folder), helpers ? kKept : kBadName);
    } else {
      ++typed;
    }

    // Copies and moves keep the name the item has; "keep both" numbers it.
    const std::string item = fmt::format(R"("paths":[{}])", js("keepme/" + n.name));
    auto copied = post("copy", item + R"(,"toPath":"copies")");
    auto twin = post("copy", item + R"(,"toPath":"keepme","conflict":"keep_both")");
    auto moved = post("move", fmt::format(R"("paths":[{}],"toPath":"moved")", js("copies/" + n.name)));
    if (helpers) {
      for (const auto* res : {&copied, &twin, &moved}) EXPECT_EQ(res->status, 404) << res->body;
      continue;
    }
    EXPECT_EQ(first(copied, "id"), "copies/" + n.name) << copied.body;
    ASSERT_EQ(twin.status, 200) << twin.body;
    EXPECT_NE(first(twin, "name"), n.name);
    EXPECT_EQ(ReadFile(at("keepme/" + first(twin, "name"))), "kept " + n.name);
    EXPECT_EQ(first(moved, "id"), "moved/" + n.name) << moved.body;

    // A rename away and back: back only to a name a client may type.
    auto away = post("rename", fmt::format(R"("path":{},"name":"renamed")", js("moved/" + n.name)));
    EXPECT_EQ(away.status, 200) << away.body;
    auto back = post("rename", fmt::format(R"("path":"moved/renamed","name":{})", js(n.name)));
    EXPECT_EQ(back.status, n.use == Use::Typed ? 200 : 400) << back.body;
    if (back.status != 200) {
      EXPECT_EQ(message(back), kBadName);
    }
    EXPECT_EQ(ReadFile(at(back.status == 200 ? "moved/" + n.name : "moved/renamed")), "kept " + n.name);
    fs::remove(at("moved/renamed"));

    // Deleted from the top into the bin and restored under its own name; the folder of that
    // name, for good.
    auto del = post("delete", fmt::format(R"("paths":[{}])", js(n.name)));
    ASSERT_EQ(del.status, 200) << del.body;
    EXPECT_FALSE(fs::exists(at(n.name)));
    auto bin = get("recycle", "");
    EXPECT_EQ(first(bin, "name"), n.name);
    auto restored = post("recycle/restore", fmt::format(R"("ids":[{}])", js(first(bin, "id"))));
    EXPECT_EQ(first(restored, "id"), n.name) << restored.body;
    EXPECT_EQ(ReadFile(at(n.name)), "top " + n.name);
    auto gone = post("delete", fmt::format(R"("paths":[{}],"permanent":true)", js("folders/" + n.name)));
    EXPECT_EQ(gone.status, 200) << gone.body;
    EXPECT_FALSE(fs::exists(at("folders/" + n.name)));
    files -= 1;  // its inside.txt
  }
  // "Folder: A" is a folder like any other, never taken for the shared folder itself.
  auto delA = post("delete", R"("paths":["Folder: A"])");
  ASSERT_EQ(delA.status, 200) << delA.body;
  auto restoredA = post("recycle/restore", fmt::format(R"("ids":[{}])", js(first(get("recycle", ""), "id"))));
  EXPECT_EQ(first(restoredA, "id"), "Folder: A") << restoredA.body;
  EXPECT_EQ(ReadFile(at("Folder: A/in.txt")), "in A");

  // Copies, moves and renames wrote into keepme and moved: what a killed operation left there
  // (the helper's exact form only) is gone, and nothing of the person's.
  for (const auto& n : kNames) {
    SCOPED_TRACE(n.name);
    const bool helpers = n.use == Use::Helpers;
    EXPECT_EQ(fs::exists(at("keepme/" + n.name)), !helpers);
    EXPECT_EQ(fs::exists(at("folders/" + n.name)), helpers);  // deleted for good, or never reached
  }
  auto usage = get("usage", "");
  // Every file of a person's name is counted (the twins, what was moved back and uploaded
  // too); the helper's names are not, wherever they are.
  std::int64_t persons = 0;
  for (const auto& n : kNames) persons += n.use == Use::Helpers ? 0 : 1;
  files += persons /* twins */ + typed /* moved back */ + typed /* uploaded */;
  EXPECT_EQ(field(usage, "files"), std::to_string(files)) << usage.body;

  // A restart: a new service on the same folders. What the first one made under a person's
  // name stays; the helper's exact form planted since goes at the top at once and below at
  // the first write into its folder, but only when it is older than that start.
  WriteFile(at(".vantry-copy-" + kHex), "killed copy");
  WriteFile(at("later/.vantry-move-" + kHex), "killed move");
  start();
  EXPECT_FALSE(fs::exists(at(".vantry-copy-" + kHex)));
  EXPECT_TRUE(fs::exists(at("later/.vantry-move-" + kHex)));
  EXPECT_EQ(names(get("list", "later")), std::set<std::string>{});
  EXPECT_EQ(upload("later", "x.txt", "x").status, 201);
  EXPECT_EQ(names(get("list", "later")), std::set<std::string>{"x.txt"});
  EXPECT_FALSE(fs::exists(at("later/.vantry-move-" + kHex)));

  const auto topAfter = names(get("list", ""));
  const auto uploaded = names(get("list", "uploads"));
  const auto madeAfter = names(get("list", "made"));
  for (const auto& n : kNames) {
    SCOPED_TRACE(n.name);
    const bool helpers = n.use == Use::Helpers;
    EXPECT_EQ(topAfter.contains(n.name), !helpers);
    EXPECT_EQ(fs::exists(at(n.name)), !helpers);
    EXPECT_EQ(uploaded.contains(n.name), n.use == Use::Typed);
    EXPECT_EQ(madeAfter.contains(n.name), n.use == Use::Typed);
    if (n.use == Use::Typed) {
      EXPECT_EQ(get("file", "uploads/" + n.name).body, "uploaded");
      EXPECT_EQ(get("file", "moved/" + n.name).body, "kept " + n.name);
    }
  }
  EXPECT_EQ(field(get("usage", ""), "files"), std::to_string(files + 1));  // later/x.txt
}

}  // namespace
