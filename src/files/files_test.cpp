// The read side of the file service through the HTTP API: places and links of every shape,
// listings, details, downloads with ranges and conditions, odd names, and a link swapped
// while requests run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/json.h"
#include "files/entry.h"
#include "files/filetest.h"
#include "http/content.h"

using namespace server;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::ReadFile;
using testsupport::WriteFile;
namespace fs = std::filesystem;

namespace {

// 2024-01-02T03:04:05 UTC plus nanos.
void setTime(const std::string& path, long nanos = 0) {
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = 1704164645;
  ts[0].tv_nsec = ts[1].tv_nsec = nanos;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}
constexpr std::string_view kLastModified = "Tue, 02 Jan 2024 03:04:05 GMT";

// The names of a listing's items in order.
std::vector<std::string> names(const http::ClientResponse& res) {
  std::vector<std::string> out;
  base::json::value v = parse(res);
  for (const auto& item : v.as_object().at("items").as_array())
    out.emplace_back(item.as_object().at("name").as_string());
  return out;
}

using Files = FileService;

}  // namespace

TEST_F(Files, PlacesAndLinksOfEveryShape) {
  fs::create_directories(path("share/sub"));
  fs::create_directories(path("outside"));
  WriteFile(path("share/a.txt"), "A");
  WriteFile(path("share/sub/b.txt"), "B");
  WriteFile(path("share/..x"), "dots");
  WriteFile(path("outside/marker.txt"), "outside");
  fs::create_symlink("sub", path("share/in_rel"));
  fs::create_symlink(path("share/sub"), path("share/in_abs"));
  fs::create_symlink("chain2", path("share/chain1"));
  fs::create_symlink("sub", path("share/chain2"));
  fs::create_symlink("../outside", path("share/out_rel"));
  fs::create_symlink(path("outside"), path("share/out_abs"));
  fs::create_symlink("chain_out2", path("share/chain_out1"));
  fs::create_symlink(path("outside"), path("share/chain_out2"));
  fs::create_symlink("../outside/marker.txt", path("share/secret"));
  fs::create_symlink("nowhere", path("share/dangling"));
  fs::create_symlink("loop", path("share/loop"));
  fs::create_symlink("share", path("linkshare"));
  const std::string direct = share("share", "Direct");
  const std::string viaLink = share("linkshare", "Via link");

  const std::string outside = "That path is outside the shared folder";
  const std::string notFound = "The file or folder was not found";
  const std::string failed = "Vantry Connect could not do that";
  struct Case {
    std::string rel;
    int status;
    std::string want;  // the id on 200, else the message
  };
  const Case cases[] = {
      {"", 200, ""},
      {"/", 200, ""},
      {"\\", 200, ""},
      {"./.", 200, ""},
      {"//sub//", 200, "sub"},
      {"sub\\b.txt", 200, "sub/b.txt"},
      {"./sub/./b.txt", 200, "sub/b.txt"},
      {"..x", 200, "..x"},
      {"..", 403, outside},
      {"sub/../a.txt", 403, outside},
      {"sub\\..\\a.txt", 403, outside},
      {"a:b", 404, notFound},
      {"sub/c:", 404, notFound},
      {std::string("a\0b", 3), 403, outside},
      {"in_rel", 200, "in_rel"},
      {"in_rel/b.txt", 200, "in_rel/b.txt"},
      {"in_abs/b.txt", 200, "in_abs/b.txt"},
      {"chain1/b.txt", 200, "chain1/b.txt"},
      {"out_rel", 403, outside},
      {"out_rel/marker.txt", 403, outside},
      {"out_abs/missing/deeper", 403, outside},
      {"chain_out1", 403, outside},
      {"chain_out1/marker.txt", 403, outside},
      {"secret", 403, outside},
      {"dangling", 404, notFound},
      {"dangling/x", 404, notFound},
      {"nope", 404, notFound},
      {"sub/nope/deeper", 404, notFound},
      {"a.txt/x", 500, failed},
      {"loop", 500, failed},
  };
  for (const std::string& root : {direct, viaLink}) {
    for (const auto& c : cases) {
      std::string label = root + " [" + c.rel + "]";
      auto res = call("stat", root, c.rel);
      ASSERT_EQ(res.status, c.status) << label << " " << res.body;
      if (c.status != 200) {
        EXPECT_EQ(message(res), c.want) << label;
        // Listing and downloading judge the place the same way.
        for (auto route : {"list", "file"}) {
          auto other = call(route, root, c.rel);
          EXPECT_EQ(other.status, c.status) << route << " " << label;
          EXPECT_EQ(message(other), c.want) << route << " " << label;
        }
        continue;
      }
      EXPECT_EQ(parse(res).as_object().at("id").as_string(), c.want) << label;
    }
    EXPECT_EQ(call("file", root, "in_abs/b.txt").body, "B");
    EXPECT_EQ(call("file", root, "chain1\\b.txt").body, "B");
    EXPECT_THAT(names(call("list", root, "in_rel")), ElementsAre("b.txt"));
  }
  // The folder itself carries its display name.
  EXPECT_EQ(parse(call("stat", viaLink, "")).as_object().at("name").as_string(), "Via link");
}

TEST_F(Files, VanishedFoldersAndFoldersOfOthers) {
  fs::create_directories(path("here"));
  fs::create_directories(path("gone"));
  fs::create_directories(path("theirs"));
  WriteFile(path("theirs/t.txt"), "theirs");
  const std::string here = share("here", "Here");
  const std::string gone = share("gone", "Gone");
  s.Link("l_b", "owner-b");
  auto theirs = s.store().AddRoot(path("theirs"), "Theirs", "l_b");
  ASSERT_TRUE(theirs);
  fs::remove(path("gone"));

  auto roots = s.Do("GET", "/v1/roots", {s.Bearer(token)});
  ASSERT_EQ(roots.status, 200);
  EXPECT_EQ(roots.body,
            fmt::format("{{\"roots\":[{{\"id\":\"{}\",\"name\":\"Here\",\"path\":\"{}\",\"available\":true}},"
                        "{{\"id\":\"{}\",\"name\":\"Gone\",\"path\":\"{}\",\"available\":false}}]}}\n",
                        here, path("here"), gone, path("gone")));
  for (auto route : {"list", "stat", "file"}) {
    for (std::string rel : {"", "x", "x/y"}) {
      if (std::string(route) == "file" && rel.empty()) continue;
      auto res = call(route, gone, rel);
      EXPECT_EQ(res.status, 404) << route << " " << rel;
      EXPECT_EQ(message(res), "The file or folder was not found") << route << " " << rel;
      // Another account's folder answers exactly like an id that names no folder.
      for (const std::string& id : {theirs->ID, std::string("r_000000000000"), std::string()}) {
        auto foreign = call(route, id, rel.empty() ? "t.txt" : rel);
        EXPECT_EQ(foreign.status, 404) << route << " " << id;
        EXPECT_EQ(message(foreign), "That shared folder is not on this device") << route << " " << id;
      }
    }
  }
  // The path is judged before the folder id.
  EXPECT_EQ(call("stat", theirs->ID, "..").status, 403);
  // The other account sees its own folder only.
  std::string theirToken = s.Token("owner-b");
  auto other = s.Do("GET", "/v1/roots", {s.Bearer(theirToken)});
  EXPECT_THAT(other.body, HasSubstr(theirs->ID));
  EXPECT_THAT(other.body, Not(HasSubstr(here)));
  // An account without folders gets an empty array.
  std::string lonely = s.Link("l_c", "owner-c");
  EXPECT_EQ(s.Do("GET", "/v1/roots", {s.Bearer(lonely)}).body, "{\"roots\":[]}\n");
}

TEST_F(Files, ListingOrderHiddenNamesAndEntries) {
  for (auto d : {"Zeta", "alpha/.vantry-helper-recycle", "alpha/$RECYCLE.BIN", ".vantry-helper-recycle/inner",
                 "$RECYCLE.BIN", ".vantry-recycle", "System Volume Information", ".Vantry-Helper-Recycle", "empty"})
    fs::create_directories(path(std::string("top/") + d));
  for (auto f : {"b.txt", "A.TXT", "README", ".vantry-disk.json", "Ünïcode.txt", "älpha.txt"})
    WriteFile(path(std::string("top/") + f), "x");
  WriteFile(path("top/Report.PDF"), "pdf");
  fs::create_symlink("alpha", path("top/ln"));
  setTime(path("top/Report.PDF"), 120000000);
  setTime(path("top/alpha"), 0);
  setTime(path("top"), 0);
  const std::string top = share("top", "Top");

  auto res = call("list", top, "");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(parse(res).as_object().at("path").as_string(), "");
  EXPECT_THAT(names(res), ElementsAre(".Vantry-Helper-Recycle", "alpha", "empty", "Zeta", "A.TXT", "b.txt", "ln",
                                      "README", "Report.PDF", "älpha.txt", "Ünïcode.txt"));
  // Exact entries, keys in their order; a link is a file of its own size; no MIME type for a
  // folder or a name without an extension; upper-case extensions are found.
  EXPECT_THAT(res.body, HasSubstr("{\"id\":\"Report.PDF\",\"name\":\"Report.PDF\",\"type\":\"file\",\"size\":3,"
                                  "\"mimeType\":\"application/pdf\",\"modifiedAt\":\"2024-01-02T03:04:05.12Z\"}"));
  EXPECT_THAT(res.body, HasSubstr("{\"id\":\"alpha\",\"name\":\"alpha\",\"type\":\"folder\",\"size\":0,"
                                  "\"modifiedAt\":\"2024-01-02T03:04:05Z\"}"));
  EXPECT_THAT(res.body, HasSubstr("{\"id\":\"ln\",\"name\":\"ln\",\"type\":\"file\",\"size\":5,\"modifiedAt\":"));
  EXPECT_THAT(res.body,
              HasSubstr("{\"id\":\"README\",\"name\":\"README\",\"type\":\"file\",\"size\":1,\"modifiedAt\":"));
  EXPECT_THAT(res.body, HasSubstr(fmt::format("\"name\":\"A.TXT\",\"type\":\"file\",\"size\":1,\"mimeType\":\"{}\"",
                                              http::MimeTable::Load().TypeOf("a.txt"))));

  // Followed by stat, the link is the folder it leads to.
  auto ln = parse(call("stat", top, "ln")).as_object();
  EXPECT_EQ(ln.at("type").as_string(), "folder");
  EXPECT_EQ(ln.at("id").as_string(), "ln");
  EXPECT_EQ(call("stat", top, "").body,
            "{\"id\":\"\",\"name\":\"Top\",\"type\":\"folder\",\"size\":0,\"modifiedAt\":\"2024-01-02T03:04:05Z\"}\n");

  // Hidden names are hidden at the top only; named explicitly, they are places like others.
  auto sub = call("list", top, "alpha/");
  EXPECT_EQ(parse(sub).as_object().at("path").as_string(), "alpha");
  EXPECT_THAT(names(sub), ElementsAre("$RECYCLE.BIN", ".vantry-helper-recycle"));
  EXPECT_THAT(sub.body, HasSubstr("\"id\":\"alpha/.vantry-helper-recycle\""));
  auto bin = call("list", top, ".vantry-helper-recycle");
  EXPECT_EQ(bin.status, 200);
  EXPECT_THAT(names(bin), ElementsAre("inner"));
  EXPECT_EQ(call("stat", top, "$RECYCLE.BIN").status, 200);

  // Empty listings are arrays, never null.
  EXPECT_EQ(call("list", top, "empty").body, "{\"path\":\"empty\",\"items\":[]}\n");
  for (auto d : {".vantry-helper-recycle", "$RECYCLE.BIN"}) fs::create_directories(path(std::string("hid/") + d));
  EXPECT_EQ(call("list", share("hid"), "").body, "{\"path\":\"\",\"items\":[]}\n");
  // A file is not a folder to list.
  EXPECT_EQ(call("list", top, "b.txt").status, 500);
}

TEST_F(Files, ALargeListingIsSentInPiecesAsOneDocument) {
  // Far more than one piece of the streamed reply: still one JSON document in listing order.
  constexpr int kFiles = 3000;
  fs::create_directories(path("big"));
  for (int i = 0; i < kFiles; ++i)
    WriteFile(path(fmt::format("big/file-{:05}-{}", kFiles - i, std::string(40, 'x'))), "");
  auto res = call("list", share("big"), "");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.Header("Content-Length"), "") << "sent before its length was known";
  auto got = names(res);
  ASSERT_EQ(got.size(), size_t(kFiles));
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
  EXPECT_TRUE(res.body.ends_with("]}\n"));
}

TEST_F(Files, DownloadsRangesAndConditions) {
  fs::create_directories(path("dl/folder"));
  std::string data;
  for (int i = 0; i < 1000; ++i) data += static_cast<char>('a' + i % 26);
  WriteFile(path("dl/data.txt"), data);
  setTime(path("dl/data.txt"), 500000000);
  WriteFile(path("dl/page"), "<!DOCTYPE html><p>hi");
  const std::string root = share("dl");
  // .txt comes from the system's MIME files, so ask the same table the service loads.
  const std::string textType(http::MimeTable::Load().TypeOf("data.txt"));

  struct Case {
    std::vector<http::ClientHeader> headers;
    int status;
    std::string contentRange;
    std::string body;  // expected exact body ("" with status 206 and no contentRange: multipart)
    std::string method = "GET";
  };
  const std::string old = "Mon, 01 Jan 2024 00:00:00 GMT";
  const std::string lm(kLastModified);
  const Case cases[] = {
      {{}, 200, "", data},
      {{}, 200, "", "", "HEAD"},
      {{{"Range", "bytes=0-9"}}, 206, "bytes 0-9/1000", data.substr(0, 10)},
      {{{"Range", "bytes=-5"}}, 206, "bytes 995-999/1000", data.substr(995)},
      {{{"Range", "bytes=990-2000"}}, 206, "bytes 990-999/1000", data.substr(990)},
      {{{"Range", "bytes=1000-"}}, 416, "bytes */1000", "invalid range: failed to overlap\n"},
      {{{"Range", "bytes=0-1,5-6,998-"}}, 206, "", ""},
      {{{"Range", "bytes=0-999,0-999"}}, 200, "", data},
      {{{"If-Modified-Since", lm}}, 304, "", ""},
      {{{"If-Modified-Since", old}}, 200, "", data},
      {{{"If-Unmodified-Since", old}}, 412, "", ""},
      {{{"If-Unmodified-Since", lm}, {"Range", "bytes=1-2"}}, 206, "bytes 1-2/1000", data.substr(1, 2)},
      {{{"If-None-Match", "*"}}, 304, "", ""},
      {{{"If-Match", "\"x\""}}, 412, "", ""},
      {{{"If-Range", lm}, {"Range", "bytes=0-9"}}, 206, "bytes 0-9/1000", data.substr(0, 10)},
      {{{"If-Range", old}, {"Range", "bytes=0-9"}}, 200, "", data},
  };
  for (const auto& c : cases) {
    std::string label = c.method;
    for (const auto& h : c.headers) label += " " + h.name + ": " + h.value;
    auto res = call("file", root, "data.txt", c.headers, "", c.method);
    ASSERT_EQ(res.status, c.status) << label << " " << res.body;
    EXPECT_EQ(res.Header("Content-Range"), c.contentRange) << label;
    // An error reply describes no file, so it carries no validator.
    EXPECT_EQ(res.Header("Last-Modified"), c.status == 416 ? "" : kLastModified) << label;
    if (c.status == 304 || c.status == 412) continue;
    EXPECT_EQ(res.Header("Accept-Ranges"), c.status == 416 ? "" : "bytes") << label;
    if (c.method == "HEAD") {
      EXPECT_EQ(res.Header("Content-Length"), "1000");
      EXPECT_EQ(res.body, "");
      continue;
    }
    EXPECT_EQ(res.Header("Content-Length"), std::to_string(res.body.size())) << label;
    if (c.status != 206 || !c.contentRange.empty()) {
      EXPECT_EQ(res.body, c.body) << label;
      if (c.status != 416) {
        EXPECT_EQ(res.Header("Content-Type"), textType) << label;
        EXPECT_EQ(res.Header("Cache-Control"), "no-store") << label;
      }
      continue;
    }
    // Several ranges: a multipart body, read part by part.
    std::string_view type = res.Header("Content-Type");
    ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary=")) << type;
    std::string boundary = "--" + std::string(type.substr(type.find('=') + 1));
    struct Part {
      std::string range;
      std::string bytes;
    };
    std::vector<Part> parts;
    std::string_view body = res.body;
    ASSERT_TRUE(body.starts_with(boundary + "\r\n"));
    for (std::size_t at = 0;;) {
      at += boundary.size();
      if (body.substr(at, 4) == "--\r\n") {
        EXPECT_EQ(at + 4, body.size());
        break;
      }
      std::size_t headEnd = body.find("\r\n\r\n", at);
      std::size_t next = body.find("\r\n" + boundary, headEnd);
      ASSERT_NE(next, std::string_view::npos);
      std::string_view head = body.substr(at, headEnd - at);
      EXPECT_THAT(std::string(head), HasSubstr("Content-Type: " + textType));
      auto cr = head.find("Content-Range: ");
      parts.push_back({std::string(head.substr(cr + 15, head.find("\r\n", cr) - cr - 15)),
                       std::string(body.substr(headEnd + 4, next - headEnd - 4))});
      at = next + 2;
    }
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0].range, "bytes 0-1/1000");
    EXPECT_EQ(parts[0].bytes, "ab");
    EXPECT_EQ(parts[1].range, "bytes 5-6/1000");
    EXPECT_EQ(parts[1].bytes, "fg");
    EXPECT_EQ(parts[2].range, "bytes 998-999/1000");
    EXPECT_EQ(parts[2].bytes, data.substr(998));
  }

  // Shown inline unless download is exactly "1"; a name without an extension is sniffed.
  auto inline_ = call("file", root, "page", {}, "&download=true");
  EXPECT_EQ(inline_.Header("Content-Disposition"), "");
  EXPECT_EQ(inline_.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(call("file", root, "page", {}, "&download=1").Header("Content-Disposition"),
            "attachment; filename*=UTF-8''page");

  auto folder = call("file", root, "folder");
  EXPECT_EQ(folder.status, 400);
  EXPECT_EQ(message(folder), "Choose a file, not a folder");
  for (std::string rel : {"", "/", "."}) {
    auto self = call("file", root, rel);
    EXPECT_EQ(self.status, 400);
    EXPECT_EQ(message(self), "Choose a file");
  }
}

// A backslash separates components in a request's path, as everywhere in the file service;
// so a name holding one is listed as it is but cannot be named by its id.
TEST_F(Files, OddNamesSurviveListStatAndDownload) {
  const std::string odd[] = {"with space ü.txt",          "line\nbreak.txt", "日本語のファイル",
                             "tab\tand \"quotes\" & <b>", "%41 not decoded", "#hash?q=1"};
  fs::create_directories(path("odd/back"));
  for (const auto& n : odd) WriteFile(path("odd/" + n), "content of " + n);
  WriteFile(path("odd/back\\slash.txt"), "backslashed");
  WriteFile(path("odd/back/slash.txt"), "in a folder");
  const std::string root = share("odd");

  auto listing = call("list", root, "");
  ASSERT_EQ(listing.status, 200);
  auto listed = names(listing);
  for (const auto& n : odd) {
    EXPECT_THAT(listed, ::testing::Contains(n));
    auto st = call("stat", root, n);
    ASSERT_EQ(st.status, 200) << n;
    EXPECT_EQ(parse(st).as_object().at("name").as_string(), n);
    EXPECT_EQ(parse(st).as_object().at("id").as_string(), n);
    auto dl = call("file", root, n, {}, "&download=1");
    ASSERT_EQ(dl.status, 200) << n;
    EXPECT_EQ(dl.body, "content of " + n);
    EXPECT_EQ(dl.Header("Content-Disposition"), http::AttachmentDisposition(n));
  }
  EXPECT_EQ(call("file", root, odd[0], {}, "&download=1").Header("Content-Disposition"),
            "attachment; filename*=UTF-8''with%20space%20%C3%BC.txt");

  EXPECT_THAT(listed, ::testing::Contains("back\\slash.txt"));
  EXPECT_THAT(listing.body, HasSubstr("\"id\":\"back\\\\slash.txt\""));
  auto st = call("stat", root, "back\\slash.txt");
  EXPECT_EQ(parse(st).as_object().at("id").as_string(), "back/slash.txt");
  EXPECT_EQ(call("file", root, "back\\slash.txt").body, "in a folder");
}

// While one thread swaps a real folder and a link to an outside folder under one name, other
// threads list, examine and download through that name; nothing of the outside ever shows.
TEST_F(Files, SwappedLinkNeverLeadsOut) {
  fs::create_directories(path("race/.real"));
  fs::create_directories(path("race/churn"));
  fs::create_directories(path("outside"));
  WriteFile(path("race/.real/inner.txt"), "inner");
  WriteFile(path("outside/marker-SECRET.txt"), "MARKER-CONTENT");
  fs::create_symlink(path("outside"), path("race/.link"));
  const std::string root = share("race");
  constexpr int kRounds = 150;

  std::atomic<bool> done{false};
  std::thread swapper([&] {
    const std::string a = path("race/.real"), b = path("race/.link"), name = path("race/swap");
    while (!done.load()) {
      for (const auto& item : {a, b}) {
        ::rename(item.c_str(), name.c_str());
        ::rename(name.c_str(), item.c_str());
      }
    }
  });
  // Entries that vanish while a listing runs are left out, never an error.
  std::thread churn([&] {
    for (int i = 0; !done.load(); i = (i + 1) % 50) {
      std::string f = path(fmt::format("race/churn/f{}", i));
      WriteFile(f, "x");
      ::unlink(f.c_str());
    }
  });

  std::mutex mu;
  std::map<std::string, int> seen;  // route and status
  std::vector<std::string> leaks;
  auto client = [&] {
    for (int i = 0; i < kRounds; ++i) {
      std::pair<const char*, const char*> reqs[] = {{"list", "swap"},
                                                    {"stat", "swap/marker-SECRET.txt"},
                                                    {"file", "swap/marker-SECRET.txt"},
                                                    {"file", "swap/inner.txt"},
                                                    {"list", "churn"}};
      for (auto [route, rel] : reqs) {
        auto res = call(route, root, rel);
        std::lock_guard lock(mu);
        ++seen[fmt::format("{} {} {}", route, rel, res.status)];
        if (res.body.find("MARKER") != std::string::npos || res.body.find("marker") != std::string::npos)
          leaks.push_back(fmt::format("{} {}: {}", route, rel, res.body));
      }
    }
  };
  std::vector<std::thread> clients;
  for (int i = 0; i < 3; ++i) clients.emplace_back(client);
  for (auto& c : clients) c.join();
  done = true;
  swapper.join();
  churn.join();

  EXPECT_THAT(leaks, ::testing::IsEmpty());
  for (const auto& [what, count] : seen) {
    SCOPED_TRACE(what);
    EXPECT_THAT(
        what, ::testing::AnyOf(::testing::EndsWith(" 200"), ::testing::EndsWith(" 403"), ::testing::EndsWith(" 404")));
    if (what.starts_with("list churn")) {
      EXPECT_EQ(what, "list churn 200");
    }
    if (what.find("SECRET") != std::string::npos) {
      EXPECT_THAT(what, Not(::testing::EndsWith(" 200")));
    }
  }
  // Both states of the swap were met: the real folder was read, the link was refused.
  EXPECT_GT(seen["file swap/inner.txt 200"], 0);
  EXPECT_GT(seen["list swap 403"] + seen["file swap/marker-SECRET.txt 403"], 0);
  // The outside folder is as it was.
  std::vector<std::string> outsideNames;
  for (const auto& e : fs::directory_iterator(path("outside"))) outsideNames.push_back(e.path().filename());
  EXPECT_THAT(outsideNames, ElementsAre("marker-SECRET.txt"));
  EXPECT_EQ(ReadFile(path("outside/marker-SECRET.txt")), "MARKER-CONTENT");
}

// Listings write entries straight to text; the text must be what the JSON writer gives.
TEST(EntryJSON, TextEqualsTheEncodedObject) {
  http::MimeTable types;
  paths::Info file;
  file.kind = paths::Kind::Regular;
  file.size = 1234567890123;
  file.modified = base::Time(std::chrono::nanoseconds(1704164645123456789));
  paths::Info folder = file;
  folder.kind = paths::Kind::Folder;
  for (std::string name : {"plain.PNG", "quote\" back\\ <b>&amp;", "line\nfeed\t\x01", "bad \xff\xfe utf-8", "日本語",
                           "\xe2\x80\xa8 separator", "noext"}) {
    for (const auto& info : {file, folder}) {
      Entry e = entryFor(types, "dir/" + name, name, info);
      std::string text;
      AppendJSON(text, e);
      EXPECT_EQ(text, base::EncodeJSON(ToJSON(e))) << name;
    }
  }
  Entry png = entryFor(types, "a.PNG", "a.PNG", file);
  EXPECT_EQ(png.MimeType, "image/png");
  EXPECT_EQ(base::EncodeJSON(ToJSON(png)),
            "{\"id\":\"a.PNG\",\"name\":\"a.PNG\",\"type\":\"file\",\"size\":1234567890123,\"mimeType\":\"image/png\","
            "\"modifiedAt\":\"2024-01-02T03:04:05.123456789Z\"}");
}
