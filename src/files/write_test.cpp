// The writing side of the file service through the HTTP API: uploads (conflict modes, the
// go-ahead for "Expect: 100-continue", bodies cut off, many at once), new folders, renames, odd
// names through all of them, and full volumes under uploads, new folders, copies and the bin.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <span>
#include <thread>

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

constexpr std::string_view kUnfinished = "The upload did not finish";

// How long a raw connection waits for the service.
constexpr auto kRawWait = std::chrono::seconds(10);

// A connection to the service written byte by byte, for what a client library will not do:
// stop in the middle of a body, or wait for "100 Continue" by hand.
class Raw {
 public:
  explicit Raw(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~Raw() { Close(); }
  void Send(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      s.remove_prefix(static_cast<size_t>(n));
    }
  }
  // What arrives until the end of a reply's header (or the connection's end, or the wait).
  std::string ReadHeader() { return ReadUntil("\r\n\r\n", 1); }
  // What arrives until marker has come times times (or the connection's end, or the wait).
  std::string ReadUntil(std::string_view marker, int times) {
    std::string got;
    auto seen = [&] {
      int n = 0;
      for (auto at = got.find(marker); at != std::string::npos; at = got.find(marker, at + marker.size())) ++n;
      return n >= times;
    };
    const auto end = std::chrono::steady_clock::now() + kRawWait;
    while (!seen() && std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// size bytes that differ from one place to the next, so a piece lost, doubled or moved shows.
std::string patterned(std::size_t size) {
  std::string b(size, '\0');
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<char>((i * 7 + i / 4093) % 251);
  return b;
}

// A request body's members, and the status and the reply's id, or its message, it gets.
struct ItemCase {
  std::string members;
  int status;
  std::string want;
};

class Writes : public FileService {
 protected:
  Writes() {
    fs::create_directories(path("share"));
    root = share("share", "Share");
  }
  http::ClientResponse upload(const std::string& folder, const std::string& name, std::string body,
                              const std::string& conflict = "") {
    return s.Do(
        "PUT",
        fmt::format("/v1/file?root={}&path={}&name={}&conflict={}", enc(root), enc(folder), enc(name), enc(conflict)),
        {s.Bearer(token)}, std::move(body));
  }
  // POST of an itemRequest built from members already encoded as JSON.
  http::ClientResponse post(std::string_view route, const std::string& members) {
    return s.Do("POST", fmt::format("/v1/{}", route), {s.Bearer(token), {"Content-Type", "application/json"}},
                fmt::format("{{\"root\":\"{}\",{}}}", root, members));
  }
  std::string field(const http::ClientResponse& res, std::string_view key) {
    auto v = parse(res);
    if (!v.is_object() || !v.as_object().contains(key)) return "<none>";
    const auto& f = v.as_object().at(key);
    return f.is_string() ? std::string(f.as_string()) : base::EncodeJSON(f);
  }
  // The upload temporaries left in the shared folder's top.
  std::vector<std::string> leftovers(const std::string& folder = "share") {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(path(folder)))
      if (e.path().filename().string().starts_with(".vantry-upload-")) out.push_back(e.path().filename());
    return out;
  }
  std::string root;
};

}  // namespace

TEST_F(Writes, UploadUnderEachConflictMode) {
  WriteFile(path("share/a.txt"), "old");
  fs::create_directories(path("share/empty"));
  fs::create_directories(path("share/full/x"));
  fs::create_directories(path("share/sub"));
  WriteFile(path("share/plain"), "p");
  struct Case {
    std::string folder, name, conflict;
    int status;
    std::string want;  // the reply's name, or its message
    std::string content;  // what the file holds afterwards ("" to skip)
  } cases[] = {
      {"", "new.txt", "", 201, "new.txt", "body"},
      {"", "a.txt", "", 409, std::string(kExists), "old"},
      {"", "a.txt", "fail", 409, std::string(kExists), "old"},
      {"", "a.txt", "keep_both", 201, "a (2).txt", "body"},
      {"", "a.txt", "keep_both", 201, "a (3).txt", "body"},
      {"", "a.txt", "replace", 201, "a.txt", "body"},
      {"", "empty", "replace", 201, "empty", "body"},  // an empty folder gives way to the file
      {"", "full", "replace", 409, std::string(kExists), ""},
      {"sub", "  trimmed.txt ", "", 201, "trimmed.txt", "body"},
      {"missing", "x.txt", "", 404, std::string(kNotFound), ""},
      {"plain", "x.txt", "", 404, std::string(kNotFound), ""},
      {"", " ", "", 400, std::string(kBadName), ""},
      {"", "a/b", "", 400, std::string(kBadName), ""},
      {"", ".Vantry-Helper-Recycle", "", 400, "That name is kept by Vantry", ""},
      {"../x", "a.txt", "", 403, "That path is outside the shared folder", ""},
  };
  for (const auto& c : cases) {
    auto res = upload(c.folder, c.name, "body", c.conflict);
    EXPECT_EQ(res.status, c.status) << c.name << " " << c.conflict << ": " << res.body;
    EXPECT_EQ(c.status == 201 ? field(res, "name") : message(res), c.want) << c.name;
    if (c.status == 201) {
      const std::string rel = c.folder.empty() ? c.want : c.folder + "/" + c.want;
      EXPECT_EQ(field(res, "id"), rel);
      EXPECT_EQ(field(res, "size"), "4");
      struct stat st;
      ASSERT_EQ(::stat(path("share/" + rel).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u) << "readable and writable by the owner only";
    }
    if (!c.content.empty()) {
      const std::string name = c.status == 201 ? c.want : c.name;
      EXPECT_EQ(ReadFile(path("share/" + (c.folder.empty() ? name : c.folder + "/" + name))), c.content) << name;
    }
  }
  EXPECT_TRUE(fs::exists(path("share/full/x")));
  EXPECT_TRUE(leftovers().empty());
}

// A client that asks for the go-ahead gets a refusal without sending its body, and "100
// Continue" only once the request has passed its checks.
TEST_F(Writes, ExpectContinueComesAfterTheChecks) {
  WriteFile(path("share/taken.txt"), "old");
  auto head = [&](const std::string& name, const std::string& tok) {
    return fmt::format(
        "PUT /v1/file?root={}&path=&name={} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n"
        "Content-Length: 5\r\nExpect: 100-continue\r\n\r\n",
        enc(root), enc(name), s.port(), tok);
  };
  for (auto [name, tok, want] :
       {std::tuple<std::string, std::string, std::string>{"taken.txt", token, " 409 "}, {"x.txt", "bad", " 401 "}}) {
    Raw c(s.port());
    c.Send(head(name, tok));
    std::string got = c.ReadHeader();
    EXPECT_NE(got.find(want), std::string::npos) << got;
    EXPECT_EQ(got.find("100 Continue"), std::string::npos) << got;
  }
  Raw c(s.port());
  c.Send(head("fresh.txt", token));
  std::string got = c.ReadHeader();
  ASSERT_NE(got.find("HTTP/1.1 100 Continue"), std::string::npos) << got;
  c.Send("hello");
  got = c.ReadHeader();
  EXPECT_NE(got.find(" 201 "), std::string::npos) << got;
  EXPECT_EQ(ReadFile(path("share/fresh.txt")), "hello");
}

// A body larger than the engine reads ahead moves past it into the file: with the go-ahead
// awaited, or with its first bytes already read along with the header; in pieces with pauses
// between. Either way the file holds exactly the body, and a request sent right behind it on
// the same connection is read as the next request, not as part of the body.
TEST_F(Writes, LargeUploadsArriveWholeAndTheNextRequestStaysIntact) {
  const std::string body = patterned((1 << 20) + 7);
  for (bool expect : {true, false}) {
    SCOPED_TRACE(expect ? "Expect: 100-continue" : "body sent with the header");
    const std::string name = expect ? "awaited.bin" : "ahead.bin";
    auto head = [&](const std::string& n, std::size_t length, bool awaits) {
      return fmt::format(
          "PUT /v1/file?root={}&path=&name={} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n"
          "Content-Length: {}\r\n{}\r\n",
          enc(root), enc(n), s.port(), token, length, awaits ? "Expect: 100-continue\r\n" : "");
    };
    Raw c(s.port());
    std::size_t sent = 0;
    if (expect) {
      c.Send(head(name, body.size(), true));
      ASSERT_NE(c.ReadHeader().find("HTTP/1.1 100 Continue"), std::string::npos);
    } else {
      sent = 1000;
      c.Send(head(name, body.size(), false) + body.substr(0, sent));
    }
    constexpr std::size_t kPieces = 3;
    for (std::size_t i = 0; i < kPieces; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      const std::size_t n = i + 1 < kPieces ? (body.size() - sent) / 2 : body.size() - sent;
      std::string piece = body.substr(sent, n);
      sent += n;
      if (sent == body.size()) piece += head("next-" + name, 4, false) + "next";
      c.Send(piece);
    }
    std::string got = c.ReadUntil(" 201 ", 2);
    EXPECT_EQ(got.find("100 Continue", 1), std::string::npos) << "a second go-ahead";
    EXPECT_EQ(ReadFile(path("share/" + name)), body);
    EXPECT_EQ(ReadFile(path("share/next-" + name)), "next");
  }
  EXPECT_TRUE(leftovers().empty());
}

// A volume that will not take bytes straight from a pipe (splice answering EINVAL) gets them
// written from memory: the upload succeeds whole.
TEST_F(Writes, UploadOntoAVolumeThatRefusesSplice) {
  const std::string body = patterned(600 * 1024);
  paths::faults::Arm({});
  ASSERT_EQ(upload("", "counted.bin", body).status, 201);
  auto calls = paths::faults::Disarm();
  auto first = std::ranges::find(calls, "splice");
  if (first == calls.end()) GTEST_SKIP() << "the whole body was read ahead of the handler";
  paths::faults::Arm({.nth = static_cast<int>(first - calls.begin()) + 1, .err = EINVAL});
  auto res = upload("", "refused.bin", body);
  paths::faults::Disarm();
  EXPECT_EQ(res.status, 201) << res.body;
  EXPECT_EQ(ReadFile(path("share/refused.bin")), body);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(Writes, CutOffUploadLeavesNothingAndTheOldFileIntact) {
  WriteFile(path("share/keep.txt"), "old content");
  for (const char* framing : {"Content-Length: 100000", "Transfer-Encoding: chunked"}) {
    {
      Raw c(s.port());
      c.Send(
          fmt::format("PUT /v1/file?root={}&path=&name=keep.txt&conflict=replace HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
                      "Authorization: Bearer {}\r\n{}\r\n\r\n",
                      enc(root), s.port(), token, framing));
      c.Send(std::string_view(framing).starts_with("Transfer") ? "400\r\npartial" : "partial");
      // The first bytes are in the temporary file before the client goes away.
      const auto end = std::chrono::steady_clock::now() + kRawWait;
      while (leftovers().empty() && std::chrono::steady_clock::now() < end) std::this_thread::yield();
      EXPECT_EQ(leftovers().size(), 1u);
    }
    const auto end = std::chrono::steady_clock::now() + kRawWait;
    while (!leftovers().empty() && std::chrono::steady_clock::now() < end) std::this_thread::yield();
    EXPECT_TRUE(leftovers().empty()) << framing;
    EXPECT_EQ(ReadFile(path("share/keep.txt")), "old content");
  }
  // Where the reply can still be sent: a chunked body whose framing breaks mid-way.
  Raw c(s.port());
  c.Send(
      fmt::format("PUT /v1/file?root={}&path=&name=keep.txt&conflict=replace HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
                  "Authorization: Bearer {}\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\nzz\r\n",
                  enc(root), s.port(), token));
  std::string got = c.ReadHeader();
  EXPECT_NE(got.find(" 400 "), std::string::npos) << got;
  EXPECT_TRUE(leftovers().empty());
  EXPECT_EQ(ReadFile(path("share/keep.txt")), "old content");
}

// Twenty uploads of one name at once: keep_both gives twenty files with the right contents,
// fail exactly one; no upload ever replaces another's file.
TEST_F(Writes, ConcurrentUploadsOfOneName) {
  constexpr int kUploads = 20;
  for (std::string mode : {"keep_both", "fail"}) {
    const std::string name = mode + ".bin";
    std::vector<http::ClientResponse> got(kUploads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kUploads; ++i) {
      threads.emplace_back(
          [&, i] { got[i] = upload("", name, fmt::format("upload {} {}", i, std::string(64 * 1024, 'x')), mode); });
    }
    for (auto& th : threads) th.join();
    std::set<std::string> names;
    int created = 0;
    for (int i = 0; i < kUploads; ++i) {
      if (got[i].status == 409) continue;
      ASSERT_EQ(got[i].status, 201) << got[i].body;
      ++created;
      const std::string n = field(got[i], "name");
      names.insert(n);
      EXPECT_TRUE(ReadFile(path("share/" + n)).starts_with(fmt::format("upload {} ", i))) << n;
    }
    EXPECT_EQ(created, mode == "fail" ? 1 : kUploads);
    EXPECT_EQ(static_cast<int>(names.size()), created);
  }
  EXPECT_TRUE(leftovers().empty());
}

// Full volumes: each writing route on a tmpfs of its own (in a private mount namespace, so in
// a child process without threads yet) that is filled to its last block, or to its last inode
// for the route that makes a folder. Each answers as it does for any failed write, leaves none
// of its temporary files and loses nothing that was there before.
namespace {

constexpr std::string_view kCouldNot = "Vantry Connect could not do that";
constexpr std::string_view kFullSize = "size=256k,nr_inodes=64";
const std::string kOldBin = std::string(paths::kRecycleDir) + "/" + std::string(kManifest);

enum class Fill { Blocks, Inodes };

// Takes every free block of the volume at dir, or every free inode.
void fillVolume(const fs::path& dir, Fill kind) {
  if (kind == Fill::Inodes) {
    for (int i = 0;; ++i) {
      int fd = ::open((dir / fmt::format(".filler-{}", i)).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
      if (fd < 0) return;
      ::close(fd);
    }
  }
  int fd = ::open((dir / ".filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const std::string chunk(4096, 'f');
  for (std::size_t want = chunk.size(); want > 0;) {
    ssize_t n = ::write(fd, chunk.data(), want);
    if (n <= 0) want /= 2;  // the last free bytes take smaller writes
  }
  ::close(fd);
}

// The temporary files a write leaves when it is not cleaned up, anywhere on the volume.
std::vector<std::string> temporaries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string n = e.path().filename();
    if (n.starts_with(".vantry-upload-") || n.starts_with(".vantry-copy-") || n == kManifestTemp) out.push_back(n);
  }
  return out;
}

// One full-volume case, run against a service whose shared folder is the volume.
struct FullVolume {
  TestService& s;
  std::string token, root;
  fs::path vol;
  http::ClientResponse post(std::string_view route, const std::string& members) {
    return s.Do("POST", fmt::format("/v1/{}", route), {s.Bearer(token), {"Content-Type", "application/json"}},
                fmt::format("{{\"root\":\"{}\",{}}}", root, members));
  }
};

struct FullCase {
  std::string_view name;
  Fill fill;
  void (*prepare)(FullVolume&);  // what is on the volume before it fills
  http::ClientResponse (*write)(FullVolume&);
  int status;
  std::string_view message;
  std::string (*lost)(FullVolume&);  // what the failed write changed; empty when nothing
};

std::string binRecords(const fs::path& vol) {
  auto list = base::ParseJSON(ReadFile(vol / kOldBin));
  if (!list || !list->is_array()) return "<undecodable>";
  std::string names;
  for (const auto& r : list->as_array()) names += std::string(r.as_object().at("name").as_string()) + ";";
  return names;
}

// Runs each case on a volume of its own and gives the number that failed, each told on the
// standard error.
int runFullCases(std::span<const FullCase> cases) {
  int failures = 0;
  TestService s;
  const std::string token = s.Link("l_a", "owner-a");
  for (const auto& c : cases) {
    const fs::path vol = s.dir() / fmt::format("vol{}", &c - cases.data());
    fs::create_directories(vol);
    if (::mount("tmpfs", vol.c_str(), "tmpfs", 0, std::string(kFullSize).c_str()) != 0) std::exit(3);
    auto root = s.store().AddRoot(vol.string(), std::string(c.name), "l_a");
    if (!root) std::exit(3);
    FullVolume v{s, token, root->ID, vol};
    c.prepare(v);
    fillVolume(vol, c.fill);
    auto res = c.write(v);
    std::string wrong;
    if (res.status != c.status || message(res) != c.message)
      wrong += fmt::format(" answered {} {};", res.status, res.body);
    if (auto left = temporaries(vol); !left.empty()) wrong += fmt::format(" left {};", fmt::join(left, ", "));
    if (auto lost = c.lost(v); !lost.empty()) wrong += " " + lost + ";";
    if (!wrong.empty()) {
      ++failures;
      std::fprintf(stderr, "%s:%s\n", std::string(c.name).c_str(), wrong.c_str());
    }
    (void)::umount(vol.c_str());
  }
  std::fprintf(stderr, "full disk: %zu writes, %d failed\n", cases.size(), failures);
  return failures;
}

}  // namespace

TEST(WritesFullDisk, EachWriteFailsCleanly) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  static const std::string kSource = std::string(32 << 10, 's') + "end";
  static const FullCase cases[] = {
      {"upload", Fill::Blocks, [](FullVolume& v) { WriteFile(v.vol / "keep.txt", "old"); },
       [](FullVolume& v) {
         return v.s.Do("PUT", fmt::format("/v1/file?root={}&path=&name=keep.txt&conflict=replace", v.root),
                       {v.s.Bearer(v.token)}, std::string(64 << 10, 'z'));
       },
       400, kUnfinished,
       [](FullVolume& v) { return ReadFile(v.vol / "keep.txt") == "old" ? "" : std::string("keep.txt changed"); }},
      {"new folder", Fill::Inodes, [](FullVolume& v) { WriteFile(v.vol / "keep.txt", "old"); },
       [](FullVolume& v) { return v.post("folder", R"("path":"","name":"fresh")"); }, 500, kCouldNot,
       [](FullVolume& v) {
         if (ReadFile(v.vol / "keep.txt") != "old") return std::string("keep.txt changed");
         return fs::exists(v.vol / "fresh") ? std::string("fresh made") : "";
       }},
      {"copy", Fill::Blocks, [](FullVolume& v) { WriteFile(v.vol / "src.bin", kSource); },
       [](FullVolume& v) { return v.post("copy", R"("paths":["src.bin"],"toPath":"","conflict":"keep_both")"); }, 500,
       kCouldNot,
       [](FullVolume& v) {
         if (ReadFile(v.vol / "src.bin") != kSource) return std::string("the source changed");
         return fs::exists(v.vol / "src (2).bin") ? std::string("a partial copy in place") : "";
       }},
      {"bin manifest", Fill::Blocks,
       [](FullVolume& v) {
         WriteFile(v.vol / "gone.txt", "g");
         WriteFile(v.vol / "keep.txt", "old");
         auto first = v.post("delete", R"("paths":["gone.txt"])");
         if (first.status != 200) std::fprintf(stderr, "bin manifest: the first delete answered %d\n", first.status);
       },
       [](FullVolume& v) { return v.post("delete", R"("paths":["keep.txt"])"); }, 500, kCouldNot,
       [](FullVolume& v) {
         if (binRecords(v.vol) != "gone.txt;") return "the manifest lists " + binRecords(v.vol);
         return ReadFile(v.vol / "keep.txt") == "old" ? "" : std::string("keep.txt left its place");
       }},
  };
  EXPECT_EXIT(
      {
        if (!privateMounts()) {
          std::fprintf(stderr, "no private mount namespace: %s\n", std::strerror(errno));
          std::exit(3);
        }
        std::exit(runFullCases(cases));
      },
      ::testing::ExitedWithCode(0), "full disk: 4 writes, 0 failed");
}

// The requests of a new folder and a rename reach the work as sent, and the replies carry the
// entry (201 for a new folder); the work's own cases are writes_test's.
TEST_F(Writes, NewFolderAndRenameRequests) {
  fs::create_directories(path("share/photos/inside"));
  WriteFile(path("share/a.txt"), "A");
  const ItemCase folders[] = {
      {R"("path":"photos","name":" deeper ")", 201, "photos/deeper"},
      {R"("path":"","name":"photos","conflict":"keep_both")", 201, "photos (2)"},
      {R"("path":"","name":"photos")", 409, std::string(kExists)},
      {R"("path":"","name":5)", 400, "Send root, path and name"},
  };
  for (const auto& c : folders) {
    auto res = post("folder", c.members);
    EXPECT_EQ(res.status, c.status) << c.members << ": " << res.body;
    EXPECT_EQ(c.status == 201 ? field(res, "id") : message(res), c.want) << c.members;
  }
  EXPECT_EQ(field(post("folder", R"("path":"","name":"fresh")"), "type"), "folder");
  auto bad = s.Do("POST", "/v1/folder", {s.Bearer(token)}, "not json");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(message(bad), "Send root, path and name");

  const ItemCase renames[] = {
      {R"("path":"a.txt","name":" c.txt ")", 200, "c.txt"},
      {R"("path":"gone","name":"x")", 404, std::string(kNotFound)},
      {R"("path":["b.txt"],"name":"x")", 400, "Send root, path and name"},
  };
  for (const auto& c : renames) {
    auto res = post("rename", c.members);
    EXPECT_EQ(res.status, c.status) << c.members << ": " << res.body;
    EXPECT_EQ(c.status == 200 ? field(res, "id") : message(res), c.want) << c.members;
  }
  EXPECT_EQ(ReadFile(path("share/c.txt")), "A");
}

// Spaces, letters beyond ASCII and a line break in names, through every writing operation.
TEST_F(Writes, OddNamesThroughEveryOperation) {
  const std::string odd = "Zoë's  notes\nλ.txt";
  const std::string dir = "Fold er ü\n2";
  auto json = [](std::string_view s) {
    std::string out;
    base::AppendJSONString(out, s);
    return out;
  };
  auto res = upload("", odd, "odd");
  ASSERT_EQ(res.status, 201) << res.body;
  EXPECT_EQ(field(res, "id"), odd);
  res = post("folder", fmt::format(R"("path":"","name":{})", json(dir)));
  ASSERT_EQ(res.status, 201) << res.body;
  EXPECT_EQ(field(res, "id"), dir);
  res = post("copy", fmt::format(R"("paths":[{}],"toPath":{})", json(odd), json(dir)));
  ASSERT_EQ(res.status, 200) << res.body;
  res = post("rename", fmt::format(R"("path":{},"name":{})", json(dir + "/" + odd), json("ñ " + odd)));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(field(res, "id"), dir + "/ñ " + odd);
  res =
      post("move", fmt::format(R"("paths":[{}],"toPath":"","name":{})", json(dir + "/ñ " + odd), json("moved " + odd)));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(ReadFile(path("share/moved " + odd)), "odd");
  EXPECT_EQ(ReadFile(path("share/" + odd)), "odd");
}

// What a killed operation left in a folder (temporary names from before the helper started)
// goes the first time the helper writes into that folder, whichever write it is; a temporary
// name of an operation running now, and the folders nobody writes into, stay.
TEST_F(Writes, FirstWriteIntoAFolderClearsWhatAKilledOperationLeft) {
  const std::string hex(32, 'e');
  const std::string planted[] = {".vantry-upload-" + hex, ".vantry-move-" + hex + "/inner.txt",
                                 ".vantry-copy-" + hex + "/a/b.txt"};
  const std::string folders[] = {"up", "made", "renamed", "moved", "untouched"};
  for (const auto& f : folders) {
    fs::create_directories(path("share/" + f));
    for (const auto& p : planted) {
      fs::create_directories(fs::path(path("share/" + f + "/" + p)).parent_path());
      WriteFile(path("share/" + f + "/" + p), "partial");
    }
  }
  WriteFile(path("share/renamed/a.txt"), "A");
  WriteFile(path("share/top.txt"), "T");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ServerTestAccess::sweep(s.srv()).SetStarted(base::Now());
  // File times come from a coarser clock that may lag the start by a tick.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::string running = ".vantry-upload-" + std::string(32, '9');
  WriteFile(path("share/up/" + running), "running now");

  EXPECT_EQ(upload("up", "new.txt", "N").status, 201);
  EXPECT_EQ(post("folder", R"("path":"made","name":"fresh")").status, 201);
  EXPECT_EQ(post("rename", R"("path":"renamed/a.txt","name":"b.txt")").status, 200);
  EXPECT_EQ(post("move", R"("paths":["top.txt"],"toPath":"moved")").status, 200);
  for (const auto& f : folders) {
    std::set<std::string> temps;
    for (const auto& e : fs::directory_iterator(path("share/" + f)))
      if (paths::IsTempName(e.path().filename().string())) temps.insert(e.path().filename().string());
    if (f == "untouched") {
      EXPECT_EQ(temps.size(), 3u) << f;
    } else if (f == "up") {
      EXPECT_EQ(temps, std::set<std::string>{running}) << f;
    } else {
      EXPECT_TRUE(temps.empty()) << f << ": " << fmt::format("{}", temps);
    }
  }
}
