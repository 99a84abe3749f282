// GET /v1/archive through the HTTP API: what it is named and holds for a folder, a selection and
// the shared folder itself; the refusals of a download; a read that fails part-way; and a caller
// that leaves part-way.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "files/filetest.h"
#include "http/content.h"
#include "paths/sys.h"
#include "support/archive_readback.h"

using namespace server;
using archive::testing::ReadBack;
using testsupport::WriteFile;
namespace fs = std::filesystem;

namespace {

class Archive : public FileService {
 protected:
  http::ClientResponse get(const std::string& root, const std::vector<std::string>& items, std::string extra = "") {
    std::string q = "/v1/archive?root=" + enc(root);
    for (const auto& p : items) q += "&path=" + enc(p);
    return s.Do("GET", q + extra, {s.Bearer(token)});
  }
  std::map<std::string, std::string> names(const http::ClientResponse& res, bool zip = true) {
    const std::string file = path("got");
    WriteFile(file, res.body);
    auto entries = ReadBack(file, zip);
    std::map<std::string, std::string> out;
    // The type, and a file's size.
    for (auto& [name, desc] : entries) out[name] = desc.substr(0, desc[0] == 'd' ? 1 : desc.find(' ', 2));
    return out;
  }
};

TEST_F(Archive, NamedAndFilledAsAskedFor) {
  fs::create_directories(path("share/Fotos été/empty"));
  WriteFile(path("share/Fotos été/a b.jpg"), "jpeg");
  WriteFile(path("share/notes.txt"), "notes");
  fs::create_directories(path("share/.vantry-helper-recycle"));
  const std::string root = share("share", "Mes/docs");

  auto folder = get(root, {"Fotos été"});
  ASSERT_EQ(folder.status, 200) << folder.body;
  EXPECT_EQ(folder.Header("Content-Type"), "application/zip");
  EXPECT_EQ(folder.Header("Content-Disposition"), "attachment; filename*=UTF-8''Fotos%20%C3%A9t%C3%A9.zip");
  EXPECT_EQ(folder.Header("Cache-Control"), "no-store");
  EXPECT_EQ(names(folder), (std::map<std::string, std::string>{
                               {"Fotos été", "d"}, {"Fotos été/a b.jpg", "f 4"}, {"Fotos été/empty", "d"}}));

  // A selection is named after its folder; the shared folder itself after its display name,
  // never a path, and its bin stays out.
  auto picked = get(root, {"notes.txt", "Fotos été/../Fotos été"}, "&format=tar");
  ASSERT_EQ(picked.status, 403);  // ".." is refused as everywhere
  picked = get(root, {"notes.txt", "Fotos été"}, "&format=tar");
  ASSERT_EQ(picked.status, 200) << picked.body;
  EXPECT_EQ(picked.Header("Content-Type"), "application/x-tar");
  EXPECT_EQ(picked.Header("Content-Disposition"), http::AttachmentDisposition("Mes_docs.tar"));
  EXPECT_EQ(names(picked, false).size(), 4u);
  auto whole = get(root, {});
  ASSERT_EQ(whole.status, 200);
  EXPECT_EQ(whole.Header("Content-Disposition"), http::AttachmentDisposition("Mes_docs.zip"));
  auto all = names(whole);
  EXPECT_EQ(all.size(), 5u);
  EXPECT_TRUE(all.contains("Mes_docs/notes.txt"));
  EXPECT_FALSE(all.contains("Mes_docs/.vantry-helper-recycle"));
}

TEST_F(Archive, RefusedAsADownloadIs) {
  fs::create_directories(path("share/a"));
  fs::create_directories(path("share/b"));
  fs::create_directories(path("outside"));
  fs::create_directories(path("share/.vantry-helper-recycle/items"));
  WriteFile(path("share/a/x.txt"), "x");
  WriteFile(path("share/b/y.txt"), "y");
  fs::create_symlink(path("outside"), path("share/out"));
  const std::string root = share("share");
  struct Case {
    std::string root;
    std::vector<std::string> items;
    std::string extra;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {root, {"missing"}, "", 404, std::string(kNotFound)},
      {root, {"out"}, "", 403, "That path is outside the shared folder"},
      {root, {"out/anything"}, "", 403, "That path is outside the shared folder"},
      {root, {"../outside"}, "", 403, "That path is outside the shared folder"},
      {"nope", {"a"}, "", 404, "That shared folder is not on this device"},
      {root, {"a/x.txt", "b/y.txt"}, "", 400, "Choose items of one folder"},
      {root, {"a", ""}, "", 400, "Choose items of one folder"},
      {root, {"a"}, "&format=rar", 400, "Choose zip or tar"},
      {root, {".vantry-helper-recycle"}, "", 404, std::string(kNotFound)},
      {root, {".vantry-helper-recycle/items"}, "", 404, std::string(kNotFound)},
      {root, {".vantry-upload-0123456789abcdef0123456789abcdef"}, "", 404, std::string(kNotFound)},
  };
  for (const Case& c : cases) {
    auto res = get(c.root, c.items, c.extra);
    EXPECT_EQ(res.status, c.status) << c.items[0] << " " << res.body;
    EXPECT_EQ(message(res), c.message) << c.items[0];
  }
  // Without a token, nothing.
  EXPECT_EQ(s.Do("GET", "/v1/archive?root=" + enc(root) + "&path=a").status, 401);
}

// A file that cannot be read part-way through: the reply, already under way, is cut without its
// end, so the client sees a failed transfer rather than a smaller archive.
TEST_F(Archive, AReadThatFailsCutsTheReply) {
  fs::create_directories(path("share/f"));
  WriteFile(path("share/f/a.bin"), std::string(1 << 20, 'a'));
  WriteFile(path("share/f/b.bin"), std::string(1 << 20, 'b'));
  const std::string root = share("share");
  for (const char* form : {"", "&format=tar"}) {
    paths::faults::Arm({});
    ASSERT_EQ(get(root, {"f"}, form).status, 200);
    const auto calls = paths::faults::Disarm();
    // The last open of the walk is that of the last file.
    int lastOpen = 0;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      if (calls[i] == "openat") lastOpen = static_cast<int>(i) + 1;
    }
    ASSERT_GT(lastOpen, 0);
    paths::faults::Arm({.nth = lastOpen, .err = EACCES});
    auto res = get(root, {"f"}, form);
    paths::faults::Disarm();
    EXPECT_EQ(res.status, -1) << form << ": the reply was not cut (" << res.body.size() << " bytes)";
  }
}

// A caller that reads a little and leaves: the walk stops, and the request leaves no descriptor
// and no thread behind.
TEST_F(Archive, ACallerThatLeavesLeavesNothingBehind) {
  fs::create_directories(path("share/big"));
  for (int i = 0; i < 4; ++i) {
    const std::string f = path("share/big/f" + std::to_string(i));
    WriteFile(f, "start");
    fs::resize_file(f, 256 << 20);  // sparse: far more than the socket holds
  }
  const std::string root = share("share");
  ASSERT_EQ(get(root, {"missing"}).status, 404);  // the engine's threads are all started
  const int fds = archive::testing::OpenDescriptors();
  const int tasks = archive::testing::Threads();
  for (const char* form : {"zip", "tar"}) {
    int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(s.port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string req = "GET /v1/archive?root=" + enc(root) + "&path=big&format=" + form +
                            " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port()) + "\r\n" +
                            "Authorization: Bearer " + token + "\r\n\r\n";
    ASSERT_EQ(::send(sock, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
    char buf[64 * 1024];
    std::size_t got = 0;
    while (got < 1 << 20) {
      const ssize_t n = ::recv(sock, buf, sizeof buf, 0);
      ASSERT_GT(n, 0);
      got += static_cast<std::size_t>(n);
    }
    ::close(sock);
    // Waits for the state, however long the machine takes to reach it.
    // (The baseline may count a kept-alive connection of the request before.)
    for (int i = 0; i < 60000 && archive::testing::OpenDescriptors() > fds; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_LE(archive::testing::OpenDescriptors(), fds) << form;
    EXPECT_EQ(archive::testing::Threads(), tasks) << form;
  }
}

}  // namespace
