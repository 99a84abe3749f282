// Every writing route failing at every step. Each case runs once unhindered, which gives the
// file-system calls it makes and the tree it leaves; then once per call, with that call failing
// (the errno cycling through a full disk, a refused permission, an I/O error, another volume and
// a read-only volume). After each run: the reply is an error exactly when the tree is as it was
// before (compared entry by entry, byte for byte, the bin's items included), and a success
// leaves exactly the tree of the unhindered run; no temporary name is left anywhere; and the
// bin's items (an empty id folder holds none) and the records it lists agree.
//
// Cases marked "other volume" make every rename between two different folders fail with EXDEV,
// so the copying paths of moves, copies and deletes run as between two volumes. (A restore that
// merges renames between subfolders of one tree, which that stand-in cannot tell from renames
// between volumes; it is left to the tests on a real second volume.)
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "files/filetest.h"
#include "files/recycle.h"
#include "paths/paths.h"
#include "paths/sys.h"

using namespace server;
using testsupport::ReadFile;
using testsupport::WriteFile;
namespace fs = std::filesystem;

namespace {

constexpr int kErrnos[] = {ENOSPC, EACCES, EIO, EXDEV, EROFS};
// An upload body several times what the engine reads ahead of a handler.
const std::string kLargeBody = [] {
  std::string b(600 * 1024, '\0');
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
  return b;
}();

// The service's folders live in memory where the system has a memory file system: every run
// flushes files and folders, which on a disk takes many times longer than the run itself.
[[maybe_unused]] const bool kInMemory = [] {
  const std::string mem = testsupport::MemoryFolder();
  return !mem.empty() && ::setenv("TMPDIR", mem.c_str(), 1) == 0;
}();

// The tree below a folder: each entry by its path, as "D" for a folder, "F:" and the bytes for a
// file, "L:" and the target for a link. The bin's items are listed under "bin/" and their own
// names, since their record ids are new on every run.
using Tree = std::map<std::string, std::string>;

void addTree(const fs::path& top, const std::string& prefix, Tree& out) {
  for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = prefix + fs::relative(it->path(), top).string();
    if (it->is_symlink()) out[rel] = "L:" + fs::read_symlink(it->path()).string();
    else if (it->is_directory()) out[rel] = "D";
    else out[rel] = "F:" + ReadFile(it->path());
  }
}

std::string describe(const Tree& t) {
  std::string s;
  for (const auto& [k, v] : t) s += fmt::format("  {} {}\n", k, v.substr(0, 40));
  return s;
}

class FailingWrites : public FileService {
 public:
  using FileService::path;

  FailingWrites() {
    fs::create_directories(path("share"));
    root = share("share", "Share");
    // Journals are folded only where a case asks, never by the service's own timer mid-run.
    ServerTestAccess::foldIdle(s.srv()) = std::chrono::hours(24);
  }
  // Whether a bin with a manifest takes additions through its journal.
  void journaled(bool on) { ServerTestAccess::journalFrom(s.srv()) = on ? 1 : kJournalFrom; }

  // A small tree with something in place at every destination the cases use.
  void reset() {
    std::vector<fs::path> old;
    for (const auto& e : fs::directory_iterator(path("share"))) old.push_back(e.path());
    for (const auto& p : old) fs::remove_all(p);
    for (auto d : {"share/dir/sub", "share/empty", "share/dst/dir"}) fs::create_directories(path(d));
    WriteFile(path("share/a.txt"), "alpha");
    WriteFile(path("share/dir/x.txt"), "ex");
    WriteFile(path("share/dir/sub/y.txt"), "why");
    WriteFile(path("share/dst/a.txt"), "old alpha");
    WriteFile(path("share/dst/dir/old.txt"), "old");
    WriteFile(path("share/dst/dir/x.txt"), "old ex");
  }

  http::ClientResponse post(std::string_view route, const std::string& members) {
    return s.Do("POST", fmt::format("/v1/{}", route), {s.Bearer(token), {"Content-Type", "application/json"}},
                fmt::format("{{\"root\":\"{}\",{}}}", root, members));
  }
  // An upload into the top; query holds its name and conflict.
  http::ClientResponse upload(const std::string& query, std::string body = "fresh bytes") {
    return s.Do("PUT", fmt::format("/v1/file?root={}&path=&{}", enc(root), query), {s.Bearer(token)}, std::move(body));
  }
  // The ids of the bin's records, in the order listed.
  std::vector<std::string> binIDs() {
    auto res = call("recycle", root, "");
    std::vector<std::string> ids;
    auto v = parse(res);
    if (!v.is_object()) return ids;
    for (const auto& r : v.as_object().at("items").as_array()) ids.emplace_back(r.as_object().at("id").as_string());
    return ids;
  }

  Tree tree() {
    Tree t;
    const fs::path bin = path("share/" + std::string(paths::kRecycleDir));
    for (const auto& e : fs::directory_iterator(path("share"))) {
      if (e.path() == bin) continue;
      const std::string name = e.path().filename();
      t[name] = e.is_symlink()     ? "L:" + fs::read_symlink(e.path()).string()
                : e.is_directory() ? "D"
                                   : "F:" + ReadFile(e.path());
      if (e.is_directory() && !e.is_symlink()) addTree(e.path(), name + "/", t);
    }
    if (fs::exists(bin)) {
      for (const auto& id : fs::directory_iterator(bin)) {
        if (!id.is_directory()) continue;
        addTree(id.path(), "bin/", t);
      }
    }
    return t;
  }

  // What breaks the invariants that hold whatever happened: temporary names left, and bin
  // folders without a listed record or records without their folder.
  std::string leftovers() {
    std::string wrong;
    for (const auto& e : fs::recursive_directory_iterator(path("share"))) {
      const std::string n = e.path().filename();
      if (paths::IsTempName(n) || n == kManifestTemp) wrong += " left " + n + ";";
    }
    std::set<std::string> folders, listed;
    const fs::path bin = path("share/" + std::string(paths::kRecycleDir));
    if (fs::exists(bin)) {  // without a bin folder there are no records to read
      for (const auto& id : fs::directory_iterator(bin))
        if (id.is_directory() && !fs::is_empty(id.path())) folders.insert(id.path().filename());
      for (auto& id : binIDs()) listed.insert(id);
    }
    if (folders != listed) wrong += fmt::format(" bin folders {} but records {};", folders, listed);
    return wrong;
  }

  std::string root;
};

// Deletes the item into the bin and gives its record's id.
std::string deleted(FailingWrites& f, const std::string& item) {
  auto res = f.post("delete", fmt::format(R"("paths":["{}"])", item));
  EXPECT_EQ(res.status, 200) << res.body;
  auto ids = f.binIDs();
  return ids.empty() ? "" : ids.front();
}

// What stands in the bin, and in place, before a restore or purge runs.
// The Journal cases: a bin whose manifest takes additions through its journal, holding one
// record in its manifest (and, for FolderInJournal, the folder's record in the journal).
enum class Before {
  Nothing,
  FileInBin,
  FileInBinAndInPlace,
  FolderInBin,
  FolderInBinAndInPlace,
  Journal,
  FolderInJournal
};

// Sets up what the route works on beyond reset; gives the record's id when there is one.
std::string prepare(FailingWrites& f, Before b) {
  f.journaled(b == Before::Journal || b == Before::FolderInJournal);
  switch (b) {
    case Before::Journal: return deleted(f, "empty");
    case Before::FolderInJournal: {
      const auto first = deleted(f, "empty");
      (void)deleted(f, "dir");
      for (const auto& id : f.binIDs())
        if (id != first) return id;
      return "";
    }
    case Before::Nothing: return "";
    case Before::FileInBin: return deleted(f, "a.txt");
    case Before::FolderInBin: return deleted(f, "dir");
    case Before::FileInBinAndInPlace: {
      auto id = deleted(f, "a.txt");
      WriteFile(f.path("share/a.txt"), "in place");
      return id;
    }
    case Before::FolderInBinAndInPlace: {
      auto id = deleted(f, "dir");
      fs::create_directories(f.path("share/dir"));
      WriteFile(f.path("share/dir/x.txt"), "in place");
      WriteFile(f.path("share/dir/own.txt"), "own");
      return id;
    }
  }
  return "";
}

struct Route {
  std::string_view name;
  bool otherVolume;
  Before before;
  // "upload": a PUT into the top, members being its query's name and conflict; "large upload"
  // the same with a body larger than the engine reads ahead, most of it moved through a pipe
  std::string_view route;
  std::string_view members;  // the body's members beside root; ID stands for the record's id
};

const Route kRoutes[] = {
    {"upload new", false, Before::Nothing, "upload", "name=new.txt"},
    {"upload replace file", false, Before::Nothing, "upload", "name=a.txt&conflict=replace"},
    {"upload replace empty folder", false, Before::Nothing, "upload", "name=empty&conflict=replace"},
    {"upload keep both", false, Before::Nothing, "upload", "name=a.txt&conflict=keep_both"},
    {"large upload replace file", false, Before::Nothing, "large upload", "name=a.txt&conflict=replace"},
    {"new folder", false, Before::Nothing, "folder", R"("path":"","name":"fresh")"},
    {"new folder keep both", false, Before::Nothing, "folder", R"("path":"","name":"dir","conflict":"keep_both")"},
    {"rename file", false, Before::Nothing, "rename", R"("path":"a.txt","name":"b.txt")"},
    {"rename folder", false, Before::Nothing, "rename", R"("path":"dir","name":"dir2")"},
    {"move folder", false, Before::Nothing, "move", R"("paths":["dir"],"toPath":"dst","name":"moved")"},
    {"move file replace", false, Before::Nothing, "move", R"("paths":["a.txt"],"toPath":"dst","conflict":"replace")"},
    {"move folder replace", false, Before::Nothing, "move", R"("paths":["dir"],"toPath":"dst","conflict":"replace")"},
    {"move folder keep both", false, Before::Nothing, "move",
     R"("paths":["dir"],"toPath":"dst","conflict":"keep_both")"},
    {"move folder, other volume", true, Before::Nothing, "move", R"("paths":["dir"],"toPath":"dst","name":"moved")"},
    {"move folder replace, other volume", true, Before::Nothing, "move",
     R"("paths":["dir"],"toPath":"dst","conflict":"replace")"},
    {"copy folder", false, Before::Nothing, "copy", R"("paths":["dir"],"toPath":"dst","name":"copied")"},
    {"copy folder replace", false, Before::Nothing, "copy", R"("paths":["dir"],"toPath":"dst","conflict":"replace")"},
    {"copy file replace", false, Before::Nothing, "copy", R"("paths":["a.txt"],"toPath":"dst","conflict":"replace")"},
    {"copy folder replace, other volume", true, Before::Nothing, "copy",
     R"("paths":["dir"],"toPath":"dst","conflict":"replace")"},
    {"delete", false, Before::Nothing, "delete", R"("paths":["dir"])"},
    {"delete, other volume", true, Before::Nothing, "delete", R"("paths":["dir"])"},
    {"delete permanently", false, Before::Nothing, "delete", R"("paths":["dir"],"permanent":true)"},
    {"restore", false, Before::FolderInBin, "recycle/restore", R"("ids":["ID"])"},
    {"restore replace file", false, Before::FileInBinAndInPlace, "recycle/restore",
     R"("ids":["ID"],"conflict":"replace")"},
    {"restore replace folder", false, Before::FolderInBinAndInPlace, "recycle/restore",
     R"("ids":["ID"],"conflict":"replace")"},
    {"restore keep both", false, Before::FileInBinAndInPlace, "recycle/restore",
     R"("ids":["ID"],"conflict":"keep_both")"},
    {"purge one", false, Before::FileInBin, "recycle/purge", R"("ids":["ID"])"},
    {"purge all", false, Before::FolderInBin, "recycle/purge", R"("ids":[])"},
    {"delete into a journal", false, Before::Journal, "delete", R"("paths":["dir"])"},
    {"restore from a journal", false, Before::FolderInJournal, "recycle/restore", R"("ids":["ID"])"},
    {"purge from a journal", false, Before::FolderInJournal, "recycle/purge", R"("ids":["ID"])"},
};

http::ClientResponse request(FailingWrites& f, const Route& r, const std::string& id) {
  if (r.route == "upload") return f.upload(std::string(r.members));
  if (r.route == "large upload") return f.upload(std::string(r.members), kLargeBody);
  std::string members(r.members);
  if (auto at = members.find("ID"); at != std::string::npos) members.replace(at, 2, id);
  return f.post(r.route, members);
}

// One run of a route: its reply's status, the tree before and after, the calls it made, and
// what it broke ("" when nothing).
struct Outcome {
  int status = 0;
  Tree before, after;
  std::vector<std::string> calls;
  std::string wrong;
};

}  // namespace

TEST_F(FailingWrites, EveryRouteFailingAtEveryCallLosesNothing) {
  int runs = 0, failed = 0;
  for (const Route& route : kRoutes) {
    auto once = [&](int nth, int err) {
      Outcome run;
      reset();
      const std::string id = prepare(*this, route.before);
      run.before = tree();
      paths::faults::Arm({.nth = nth, .err = err, .otherVolume = route.otherVolume});
      auto res = request(*this, route, id);
      run.calls = paths::faults::Disarm();
      run.status = res.status;
      if (nth == 0 && res.status >= 400) run.wrong = res.body;
      run.after = tree();
      run.wrong += leftovers();
      if (res.status >= 400 && run.after != run.before)
        run.wrong +=
            fmt::format(" answered {} {} but changed the tree:\n{}", res.status, res.body, describe(run.after));
      return run;
    };
    const Outcome clean = once(0, 0);
    ASSERT_LT(clean.status, 400) << route.name << ": " << clean.wrong;
    ASSERT_EQ(clean.wrong, "") << route.name;
    ASSERT_NE(clean.after, clean.before) << route.name << " changed nothing";
    std::string failing;
    for (int nth = 1; nth <= static_cast<int>(clean.calls.size()); ++nth) {
      const int err = kErrnos[nth % std::size(kErrnos)];
      Outcome run = once(nth, err);
      ++runs;
      if (run.status < 400 && run.after != clean.after)
        run.wrong += fmt::format(" answered {} but left:\n{}", run.status, describe(run.after));
      failing += (nth > 1 ? " " : "") + clean.calls[static_cast<std::size_t>(nth - 1)];
      if (!run.wrong.empty()) {
        ++failed;
        ADD_FAILURE() << route.name << ", call " << nth << " (" << clean.calls[static_cast<std::size_t>(nth - 1)]
                      << ") failing with " << std::strerror(err) << ":" << run.wrong;
      }
    }
    std::printf("%s: %zu calls failed in turn: %s\n", std::string(route.name).c_str(), clean.calls.size(),
                failing.c_str());
  }
  std::printf("failing writes: %d runs, %d broke an invariant\n", runs, failed);
}

// Requests refused before anything moves, each with what stays on disk.
TEST_F(FailingWrites, RefusalsComeBeforeAnythingMoves) {
  constexpr std::string_view kKept = "That name is kept by Vantry";
  constexpr std::string_view kTooLong = "That name is too long";
  constexpr std::string_view kInsideItself = "A folder cannot go inside itself";
  struct Case {
    std::string_view name;
    void (*setup)(FailingWrites&);
    std::string_view route;
    std::string members;  // as in kRoutes
    int status;
    std::string_view message;
  };
  auto none = [](FailingWrites&) {};
  const Case cases[] = {
      // A folder of the bin's name from below never takes the bin's place, nor the bin another.
      {"bin name moved to the top",
       [](FailingWrites& f) { fs::create_directories(f.path("share/dir/.vantry-helper-recycle")); }, "move",
       R"("paths":["dir/.vantry-helper-recycle"],"toPath":"","conflict":"replace")", 400, kKept},
      {"bin name copied to the top",
       [](FailingWrites& f) { fs::create_directories(f.path("share/dir/.Vantry-Helper-Recycle")); }, "copy",
       R"("paths":["dir/.Vantry-Helper-Recycle"],"toPath":"","conflict":"replace")", 400, kKept},
      {"bin moved away", none, "move", R"("paths":[".vantry-helper-recycle"],"toPath":"dst")", 400, kKept},
      {"bin renamed", none, "rename", R"("path":".vantry-helper-recycle","name":"mine")", 400, kKept},
      // A rename checks where the item leads before it moves it.
      {"link outside renamed", [](FailingWrites& f) { fs::create_symlink("/", f.path("share/out")); }, "rename",
       R"("path":"out","name":"out2")", 403, "That path is outside the shared folder"},
      {"dangling link renamed", [](FailingWrites& f) { fs::create_symlink("nowhere", f.path("share/gone")); }, "rename",
       R"("path":"gone","name":"gone2")", 404, kNotFound},
      // A second name of the same file is another item: a rename never takes it over.
      {"rename onto a hard link",
       [](FailingWrites& f) { fs::create_hard_link(f.path("share/a.txt"), f.path("share/twin")); }, "rename",
       R"("path":"a.txt","name":"twin")", 409, kExists},
      {"name too long", none, "folder", fmt::format(R"("path":"","name":"{}")", std::string(256, 'n')), 400, kTooLong},
      {"name not UTF-8", none, "upload", "name=%FF%FE.txt", 400, kBadName},
      {"into a link back inside",
       [](FailingWrites& f) { fs::create_directory_symlink("../dir/sub", f.path("share/dst/into")); }, "move",
       R"("paths":["dir"],"toPath":"dst/into")", 400, kInsideItself},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    ASSERT_NE(deleted(*this, "empty"), "");
    c.setup(*this);
    const Tree before = tree();
    auto res = request(*this, Route{c.name, false, Before::Nothing, c.route, c.members}, "");
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_EQ(message(res), c.message);
    EXPECT_EQ(tree(), before);
    EXPECT_EQ(binIDs().size(), 1u);
  }
}

// What an operation killed part-way left under a temporary name is never shown or served.
TEST_F(FailingWrites, TemporaryNamesAreNeverShownOrServed) {
  reset();
  const std::string upload = ".vantry-upload-" + std::string(32, '1'), move = ".vantry-move-" + std::string(32, '9');
  WriteFile(path("share/" + upload), "half");
  fs::create_directories(path("share/dir/" + move + "/inner"));
  auto listed = call("list", root, "");
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body.find(".vantry-"), std::string::npos) << listed.body;
  EXPECT_EQ(call("list", root, "dir").body.find(".vantry-"), std::string::npos);
  auto found = call("search", root, "", {}, "&q=inner");
  EXPECT_EQ(found.body.find("inner"), std::string::npos) << found.body;
  for (std::string_view route : {"stat", "file", "list"}) {
    EXPECT_EQ(call(route, root, upload).status, 404) << route;
    EXPECT_EQ(call(route, root, "dir/" + move).status, 404) << route;
  }
}
