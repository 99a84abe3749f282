// Content hashes (GET /v1/hash) and resumable uploads (tus 1.0.0 under /v1/uploads) through the
// HTTP API: the protocol's answers step by step, what a creation refuses, other accounts, the
// conflict modes when the last byte arrives, expiry, the bound on open uploads, the bin's
// purge, and an upload resumed by a new service on the same folders.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <tuple>

#include <fmt/format.h>

#include "auth/base64.h"
#include "files/filetest.h"
#include "files/uploads.h"
#include "paths/paths.h"
#include "paths/sys.h"

using namespace server;
using testsupport::ReadFile;
using testsupport::WriteFile;
namespace fs = std::filesystem;

namespace {

std::string b64(std::string_view s) {
  return auth::EncodeBase64(std::span(reinterpret_cast<const unsigned char*>(s.data()), s.size()), auth::Base64::Std);
}

// SHA-256 of "hello" and "world", base64, as Upload-Checksum carries them.
const std::string kSumWorld = "sha256 SG6kYiTRu0+2gPNPfJrZao8k7Ii+c+qOWmxlJg6cuKc=";
const std::string kSumHello = "sha256 LPJNul+wow4m6DsqxbninhsWHlwfp0JecwQzYpOLmCQ=";

const http::ClientHeader kTus{"Tus-Resumable", "1.0.0"};
const http::ClientHeader kPiece{"Content-Type", "application/offset+octet-stream"};

std::string metadata(const std::map<std::string, std::string>& m) {
  std::string out;
  for (const auto& [k, v] : m) out += (out.empty() ? "" : ",") + k + " " + b64(v);
  return out;
}

class Uploads : public FileService {
 protected:
  Uploads() {
    fs::create_directories(path("share/in"));
    root = share("share");
  }

  http::ClientResponse create(std::int64_t length, std::map<std::string, std::string> meta,
                              std::vector<http::ClientHeader> extra = {}, std::string body = "",
                              const std::string* as = nullptr) {
    if (!meta.contains("root")) meta["root"] = root;
    extra.push_back(kTus);
    extra.push_back({"Upload-Length", std::to_string(length)});
    extra.push_back({"Upload-Metadata", metadata(meta)});
    extra.push_back(s.Bearer(as ? *as : token));
    return s.Do("POST", "/v1/uploads", extra, std::move(body));
  }
  // A new upload of length bytes into in/<name>; its address.
  std::string open(std::int64_t length, const std::string& name = "f.txt", const std::string& conflict = "") {
    auto res = create(length, {{"path", "in"}, {"name", name}, {"conflict", conflict}});
    EXPECT_EQ(res.status, 201) << res.body;
    return std::string(res.Header("Location"));
  }
  http::ClientResponse patch(const std::string& at, std::int64_t offset, std::string body,
                             std::vector<http::ClientHeader> extra = {}, const std::string* as = nullptr) {
    extra.push_back(kTus);
    if (std::ranges::none_of(extra, [](const auto& h) { return h.name == "Content-Type"; })) extra.push_back(kPiece);
    extra.push_back({"Upload-Offset", std::to_string(offset)});
    extra.push_back(s.Bearer(as ? *as : token));
    return s.Do("PATCH", at, extra, std::move(body));
  }
  http::ClientResponse on(const std::string& method, const std::string& at, const std::string* as = nullptr) {
    return s.Do(method, at, {kTus, s.Bearer(as ? *as : token)});
  }
  std::vector<std::string> staged() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(path("share/.vantry-helper-recycle/uploads"), ec))
      out.push_back(e.path().filename().string());
    return out;
  }

  std::string root;
};

TEST_F(Uploads, HashOfAFile) {
  WriteFile(path("share/in/abc.txt"), "abc");
  auto res = call("hash", root, "in/abc.txt", {}, "&algo=sha256");
  ASSERT_EQ(res.status, 200) << res.body;
  auto o = parse(res).as_object();
  EXPECT_EQ(o.at("algo").as_string(), "sha256");
  EXPECT_EQ(o.at("hash").as_string(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(o.at("size").as_int64(), 3);
  EXPECT_TRUE(o.contains("modifiedAt"));
  // An empty file, an unknown algorithm, a folder and a missing file.
  WriteFile(path("share/in/empty"), "");
  EXPECT_EQ(parse(call("hash", root, "in/empty", {}, "&algo=sha256")).as_object().at("hash").as_string(),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(call("hash", root, "in/abc.txt", {}, "&algo=md5").status, 400);
  EXPECT_EQ(call("hash", root, "in", {}, "&algo=sha256").status, 400);
  EXPECT_EQ(call("hash", root, "in/none", {}, "&algo=sha256").status, 404);
}

TEST_F(Uploads, DiscoveryAndPreflightAnswerTheProtocol) {
  auto res = s.Do("OPTIONS", "/v1/uploads/" + root + "/0123", {{"Access-Control-Request-Method", "PATCH"}});
  EXPECT_EQ(res.status, 204);
  EXPECT_EQ(res.Header("Tus-Version"), "1.0.0");
  EXPECT_NE(res.Header("Tus-Extension").find("checksum"), std::string_view::npos);
  EXPECT_EQ(res.Header("Tus-Checksum-Algorithm"), "sha256");
  EXPECT_NE(res.Header("Access-Control-Allow-Methods").find("PATCH"), std::string_view::npos);
  EXPECT_NE(res.Header("Access-Control-Allow-Headers").find("Upload-Offset"), std::string_view::npos);
  // Other routes keep their own lists.
  EXPECT_EQ(s.Do("OPTIONS", "/v1/file").Header("Access-Control-Allow-Methods"), "GET, POST, PUT, OPTIONS");
}

// One upload through the protocol's answers, step by step: each step's status and the offset
// the service gives afterwards.
TEST_F(Uploads, ProtocolAnswers) {
  const std::string at = open(10);
  ASSERT_TRUE(at.starts_with("/v1/uploads/" + root + "/")) << at;
  struct Step {
    const char* what;
    std::string method;
    std::int64_t offset;
    std::string body;
    std::vector<http::ClientHeader> headers;
    int status;
    std::int64_t after;  // HEAD's Upload-Offset afterwards
  };
  const std::vector<Step> steps = {
      {"a piece at the wrong offset", "PATCH", 3, "xx", {}, 409, 0},
      {"a piece of another type", "PATCH", 0, "hello", {{"Content-Type", "text/plain"}}, 415, 0},
      {"a checksum of an unknown algorithm", "PATCH", 0, "hello", {{"Upload-Checksum", "md5 AAAA"}}, 400, 0},
      {"a piece past the length", "PATCH", 0, "hello world!", {}, 400, 0},
      {"the first piece with its checksum", "PATCH", 0, "hello", {{"Upload-Checksum", kSumHello}}, 204, 5},
      {"a piece whose checksum does not match", "PATCH", 5, "worle", {{"Upload-Checksum", kSumWorld}}, 460, 5},
      {"the last piece", "PATCH", 5, "world", {{"Upload-Checksum", kSumWorld}}, 200, 10},
      {"the last piece again, empty", "PATCH", 10, "", {}, 200, 10},
  };
  for (const auto& st : steps) {
    auto res = st.method == "PATCH" ? patch(at, st.offset, st.body, st.headers) : on(st.method, at);
    EXPECT_EQ(res.status, st.status) << st.what << ": " << res.body;
    EXPECT_EQ(res.Header("Tus-Resumable"), "1.0.0") << st.what;
    auto h = on("HEAD", at);
    EXPECT_EQ(h.status, 200) << st.what;
    EXPECT_EQ(h.Header("Upload-Offset"), std::to_string(st.after)) << st.what;
    EXPECT_EQ(h.Header("Upload-Length"), "10") << st.what;
    EXPECT_FALSE(h.Header("Upload-Expires").empty()) << st.what;
  }
  EXPECT_EQ(ReadFile(path("share/in/f.txt")), "helloworld");
  EXPECT_EQ(fs::status(path("share/in/f.txt")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  auto done = on("GET", at);
  ASSERT_EQ(done.status, 200);
  EXPECT_EQ(parse(done).as_object().at("id").as_string(), "in/f.txt");
  EXPECT_EQ(parse(done).as_object().at("size").as_int64(), 10);
  // Without the protocol's version header, and after termination.
  EXPECT_EQ(s.Do("HEAD", at, {s.Bearer(token)}).status, 412);
  EXPECT_EQ(on("DELETE", at).status, 204);
  EXPECT_EQ(on("HEAD", at).status, 404);
  EXPECT_TRUE(staged().empty());
}

TEST_F(Uploads, CreationWithUploadAndTermination) {
  auto res = create(5, {{"path", "in"}, {"filename", "one.txt"}}, {kPiece}, "hello");
  ASSERT_EQ(res.status, 201) << res.body;
  EXPECT_EQ(res.Header("Upload-Offset"), "5");
  EXPECT_EQ(parse(res).as_object().at("name").as_string(), "one.txt");
  EXPECT_EQ(ReadFile(path("share/in/one.txt")), "hello");

  const std::string at = open(100, "two.txt");
  ASSERT_EQ(patch(at, 0, "part").status, 204);
  EXPECT_EQ(on("DELETE", at).status, 204);
  EXPECT_EQ(patch(at, 4, "more").status, 404);
  EXPECT_FALSE(fs::exists(path("share/in/two.txt")));
  // Only the finished upload's record is left, for a GET on its address until it expires.
  EXPECT_EQ(staged().size(), 1u);
}

TEST_F(Uploads, CreationRefusesAsAnUploadDoes) {
  WriteFile(path("share/in/taken.txt"), "old");
  struct Case {
    const char* what;
    std::int64_t length;
    std::map<std::string, std::string> meta;
    int status;
  };
  const std::vector<Case> cases = {
      {"a bad name", 1, {{"path", "in"}, {"name", "a:b"}}, 400},
      {"a temporary name", 1, {{"path", "in"}, {"name", ".vantry-upload-0123456789abcdef0123456789abcdef"}}, 400},
      {"a missing folder", 1, {{"path", "nowhere"}, {"name", "x"}}, 404},
      {"another shared folder", 1, {{"root", "r_000000000000"}, {"path", "in"}, {"name", "x"}}, 404},
      {"a way out", 1, {{"path", "../.."}, {"name", "x"}}, 403},
      {"a taken name under fail", 1, {{"path", "in"}, {"name", "taken.txt"}}, 409},
      {"more than the volume holds", std::int64_t{1} << 58, {{"path", "in"}, {"name", "big"}}, 507},
  };
  for (const auto& c : cases) {
    auto res = create(c.length, c.meta);
    EXPECT_EQ(res.status, c.status) << c.what << ": " << res.body;
  }
  // Headers the protocol needs.
  EXPECT_EQ(s.Do("POST", "/v1/uploads", {kTus, s.Bearer(token)}).status, 400);
  EXPECT_EQ(
      s.Do("POST", "/v1/uploads", {kTus, {"Upload-Length", "1"}, {"Upload-Metadata", "name !!!"}, s.Bearer(token)})
          .status,
      400);
  EXPECT_EQ(s.Do("POST", "/v1/uploads", {{"Upload-Length", "1"}, s.Bearer(token)}).status, 412);
  EXPECT_EQ(s.Do("POST", "/v1/uploads", {kTus, {"Upload-Length", "1"}}).status, 401);
  EXPECT_TRUE(staged().empty());
  EXPECT_EQ(ReadFile(path("share/in/taken.txt")), "old");
}

// A record lies in the shared folder, where anyone who writes there may edit it: the
// destination it names is judged again when the last byte arrives.
TEST_F(Uploads, AnEditedRecordIsJudgedAgain) {
  const std::string at = open(3, "ok.txt");
  const std::string id = at.substr(at.rfind('/') + 1);
  const std::string record = path("share/.vantry-helper-recycle/uploads/" + id + ".json");
  const std::string text = ReadFile(record);
  for (const auto& [from, to, status] : std::vector<std::tuple<std::string, std::string, int>>{
           {R"("name":"ok.txt")", R"("name":".vantry-helper-recycle")", 400},
           {R"("path":"in")", R"("path":"../..")", 403}}) {
    std::string edited = text;
    edited.replace(edited.find(from), from.size(), to);
    WriteFile(record, edited);
    EXPECT_EQ(patch(at, 0, "new").status, status) << to;
    WriteFile(record, text);
    fs::resize_file(path("share/.vantry-helper-recycle/uploads/" + id + ".part"), 0);
  }
  EXPECT_EQ(patch(at, 0, "new").status, 200);
  EXPECT_EQ(ReadFile(path("share/in/ok.txt")), "new");
}

TEST_F(Uploads, BelongsToTheAccountThatMadeIt) {
  // The same folder shared with a second account: it still finds nothing of the first's.
  const std::string other = s.Link("l_b", "owner-b");
  ASSERT_TRUE(s.store().AddRoot(path("share"), "", "l_b"));
  const std::string at = open(4);
  for (const char* m : {"HEAD", "DELETE", "GET"}) EXPECT_EQ(on(m, at, &other).status, 404) << m;
  EXPECT_EQ(patch(at, 0, "abcd", {}, &other).status, 404);
  EXPECT_EQ(on("HEAD", at).Header("Upload-Offset"), "0");
  EXPECT_EQ(patch(at, 0, "abcd").status, 200);
}

TEST_F(Uploads, ConflictModesWhenTheLastByteArrives) {
  WriteFile(path("share/in/r.txt"), "old");
  WriteFile(path("share/in/k.txt"), "old");
  const std::string replace = open(3, "r.txt", "replace");
  const std::string keep = open(3, "k.txt", "keep_both");
  const std::string late = open(3, "late.txt");
  // A file that appears under the name meanwhile is never replaced under "fail".
  WriteFile(path("share/in/late.txt"), "theirs");

  auto r = patch(replace, 0, "new");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(ReadFile(path("share/in/r.txt")), "new");
  auto k = patch(keep, 0, "new");
  ASSERT_EQ(k.status, 200) << k.body;
  EXPECT_EQ(parse(k).as_object().at("name").as_string(), "k (2).txt");
  EXPECT_EQ(ReadFile(path("share/in/k.txt")), "old");
  EXPECT_EQ(patch(late, 0, "new").status, 409);
  EXPECT_EQ(ReadFile(path("share/in/late.txt")), "theirs");
}

// A destination that refuses a whole upload never lets a client take it for finished (tus
// clients read an offset equal to the length as done): it stays staged whole but counts short
// of its last byte, each PATCH bringing that byte tries the placing again and answers the
// refusal as often as it holds, and once the way is clear the same byte finishes it.
TEST_F(Uploads, ARefusedUploadCountsShortOfItsLastByte) {
  const std::string late = open(3, "late.txt");
  WriteFile(path("share/in/late.txt"), "theirs");
  auto head = [&] {
    auto h = on("HEAD", late);
    EXPECT_EQ(h.status, 200);
    EXPECT_EQ(h.Header("Upload-Length"), "3");
    return std::string(h.Header("Upload-Offset"));
  };
  auto refused = patch(late, 0, "new");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(parse(refused).as_object().at("customMessage").as_string(),
            "A file or folder with that name already exists");
  EXPECT_EQ(refused.Header("Upload-Offset"), "2");
  EXPECT_EQ(head(), "2");
  EXPECT_EQ(on("GET", late).status, 409);
  // Only a refusal of the placing carries Upload-Offset with its error, which tells it from a
  // wrong offset.
  struct Case {
    const char* what;
    std::int64_t offset;
    std::string body;
    int status;
    const char* answered;
  };
  for (const Case& c : std::vector<Case>{
           {"an empty piece at the length", 3, "", 409, ""},
           {"the last two bytes again", 1, "ew", 409, ""},
           {"two bytes from short of it", 2, "ww", 400, ""},
           {"an empty piece short of it", 2, "", 204, "2"},
           {"the last byte again", 2, "w", 409, "2"},
       }) {
    auto res = patch(late, c.offset, c.body);
    EXPECT_EQ(res.status, c.status) << c.what;
    EXPECT_EQ(res.Header("Upload-Offset"), c.answered) << c.what;
    EXPECT_EQ(head(), "2") << c.what;
  }
  EXPECT_EQ(ReadFile(path("share/in/late.txt")), "theirs");
  // A new start's sweep tries it too, and leaves it as it was while it is refused.
  s.srv().SweepShared();
  EXPECT_EQ(head(), "2");

  fs::remove(path("share/in/late.txt"));
  auto done = patch(late, 2, "w");
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.Header("Upload-Offset"), "3");
  EXPECT_EQ(ReadFile(path("share/in/late.txt")), "new");
  EXPECT_EQ(head(), "3");
  EXPECT_EQ(on("GET", late).status, 200);

  // Refused again and then cancelled: nothing of it is left but the file in the way.
  const std::string gone = open(2, "gone.txt");
  WriteFile(path("share/in/gone.txt"), "theirs");
  EXPECT_EQ(patch(gone, 0, "ab").status, 409);
  EXPECT_EQ(on("DELETE", gone).status, 204);
  EXPECT_EQ(on("HEAD", gone).status, 404);
  EXPECT_EQ(ReadFile(path("share/in/gone.txt")), "theirs");
}

TEST_F(Uploads, ExpireAfterADayUntouched) {
  std::atomic<std::int64_t> shift{0};
  s.srv().now = [&] { return base::Now() + std::chrono::hours(shift.load()); };
  const std::string first = open(4, "a");
  const std::string second = open(4, "b");
  ASSERT_EQ(patch(first, 0, "ab").status, 204);
  shift = 25;
  token = s.Token("owner-a");
  EXPECT_EQ(on("HEAD", first).status, 404);
  EXPECT_EQ(staged().size(), 2u);  // the second's two files
  s.srv().SweepShared();
  EXPECT_TRUE(staged().empty());
  EXPECT_EQ(on("HEAD", second).status, 404);
}

TEST_F(Uploads, BoundedOpenUploadsAndTheBinLeavesThemAlone) {
  std::vector<std::string> made;
  for (int i = 0; i < kMaxOpenUploads; ++i) made.push_back(open(1, "f" + std::to_string(i)));
  auto refused = create(1, {{"path", "in"}, {"name", "one-more"}});
  EXPECT_EQ(refused.status, 429) << refused.body;
  // Neither the bin's purge nor a listing of the shared folder sees them.
  EXPECT_EQ(s.Do("POST", "/v1/recycle/purge", {s.Bearer(token), {"Content-Type", "application/json"}},
                 fmt::format(R"({{"root":"{}"}})", root))
                .status,
            200);
  auto listed = call("list", root, "");
  EXPECT_EQ(listed.body.find("vantry"), std::string::npos) << listed.body;
  EXPECT_EQ(on("DELETE", made.front()).status, 204);
  EXPECT_EQ(create(1, {{"path", "in"}, {"name", "one-more"}}).status, 201);
}

// The last piece failing at every file-system call it makes, on one volume and with the
// destination on another (every rename between two folders answering EXDEV): the reply is an
// error exactly when the destination is as it was, no temporary name is left beside it, and
// the upload can always be finished afterwards from the offset HEAD gives. Then the same with
// the service killed at each call (that call and every later one failing, so nothing after it
// reaches the disk): the destination is the old file or the whole new one, and the upload is
// finished either by the client going on from HEAD's offset or by the next start's sweep.
TEST_F(Uploads, LastPieceFailingOrKilledAtEveryCall) {
  const std::string first(300 * 1024, 'a'), last(300 * 1024, 'b');
  struct Case {
    const char* name;
    bool otherVolume, killed, restart;
  };
  auto run = [&](const Case& c, int nth, int err) {
    SCOPED_TRACE(fmt::format("{}, call {}", c.name, nth));
    fs::remove_all(path("share/in"));
    fs::create_directories(path("share/in"));
    WriteFile(path("share/in/a.txt"), "old");
    const std::string at = open(static_cast<std::int64_t>(first.size() + last.size()), "a.txt", "replace");
    EXPECT_EQ(patch(at, 0, first).status, 204);
    paths::faults::Arm({.nth = nth, .err = err, .otherVolume = c.otherVolume, .killed = c.killed});
    auto res = patch(at, static_cast<std::int64_t>(first.size()), last);
    auto calls = paths::faults::Disarm();
    if (nth == 0) {
      EXPECT_EQ(res.status, 200) << res.body;
    }
    const std::string now = ReadFile(path("share/in/a.txt"));
    if (!c.killed) {
      for (const auto& e : fs::directory_iterator(path("share/in")))
        EXPECT_FALSE(paths::IsTempName(e.path().filename().string()));
      if (res.status < 400) EXPECT_EQ(now, first + last);
      else EXPECT_EQ(now, "old") << "answered " << res.status;
    } else {
      EXPECT_TRUE(now == "old" || now == first + last) << now.size() << " bytes";
    }
    if (c.restart) s.srv().SweepShared();
    if (ReadFile(path("share/in/a.txt")) != first + last) {
      // Finished from where it stands.
      auto h = on("HEAD", at);
      EXPECT_EQ(h.status, 200);
      const std::int64_t offset = std::stoll(std::string(h.Header("Upload-Offset")));
      auto rest = patch(at, offset, (first + last).substr(static_cast<std::size_t>(offset)));
      EXPECT_EQ(rest.status, 200) << rest.body;
    }
    EXPECT_EQ(ReadFile(path("share/in/a.txt")), first + last);
    // Whatever happened, the staged bytes are gone once the file is in place, at the latest
    // after the next start.
    s.srv().SweepShared();
    for (const auto& n : staged()) EXPECT_FALSE(n.ends_with(".part")) << n;
    const int cancelled = on("DELETE", at).status;
    EXPECT_TRUE(cancelled == 204 || cancelled == 404);
    return calls.size();
  };
  constexpr int kErrnos[] = {ENOSPC, EACCES, EIO, EROFS};
  for (const Case& c : {Case{"one volume", false, false, false}, Case{"another volume", true, false, false},
                        Case{"killed", false, true, false}, Case{"killed, another volume", true, true, false},
                        Case{"killed, then a start", false, true, true},
                        Case{"killed, another volume, then a start", true, true, true}}) {
    const std::size_t calls = run(c, 0, 0);
    ASSERT_GT(calls, 3u);
    for (std::size_t nth = 1; nth <= calls; ++nth) run(c, static_cast<int>(nth), kErrnos[nth % std::size(kErrnos)]);
  }
}

// A service that ends in the middle of an upload, and a new one on the same settings and folder:
// the upload goes on from the offset HEAD gives and the file is the whole of what was sent.
TEST(UploadsRestart, ResumesInANewService) {
  testsupport::TempDir folder;
  fs::create_directories(folder / "in");
  const std::string data(3 * 1024 * 1024 + 17, 'x');
  std::string at;
  config::Root shared;
  auto serve = [&](auto&& use) {
    TestService s;
    const std::string token = s.Link("l_a", "owner-a");
    if (shared.ID.empty()) {
      auto r = s.store().AddRoot(folder.path(), "", "l_a");
      ASSERT_TRUE(r);
      shared = *r;
    } else {
      ASSERT_TRUE(s.store().Update([&](config::Data& d) -> base::Status {
        d.Roots.push_back(shared);
        return {};
      }));
    }
    use(s, token);
  };
  serve([&](TestService& s, const std::string& token) {
    auto res = s.Do("POST", "/v1/uploads",
                    {kTus,
                     {"Upload-Length", std::to_string(data.size())},
                     {"Upload-Metadata", metadata({{"root", shared.ID}, {"path", "in"}, {"name", "big.bin"}})},
                     s.Bearer(token)});
    ASSERT_EQ(res.status, 201) << res.body;
    at = std::string(res.Header("Location"));
    auto piece = s.Do("PATCH", at, {kTus, kPiece, {"Upload-Offset", "0"}, s.Bearer(token)}, data.substr(0, 1 << 20));
    ASSERT_EQ(piece.status, 204);
  });
  serve([&](TestService& s, const std::string& token) {
    auto h = s.Do("HEAD", at, {kTus, s.Bearer(token)});
    ASSERT_EQ(h.status, 200);
    const std::string offset(h.Header("Upload-Offset"));
    ASSERT_EQ(offset, std::to_string(1 << 20));
    auto rest =
        s.Do("PATCH", at, {kTus, kPiece, {"Upload-Offset", offset}, s.Bearer(token)}, data.substr(std::stoul(offset)));
    ASSERT_EQ(rest.status, 200) << rest.body;
    auto hash = s.Do("GET", "/v1/hash?root=" + shared.ID + "&path=in/big.bin&algo=sha256", {s.Bearer(token)});
    EXPECT_EQ(hash.status, 200);
  });
  EXPECT_EQ(ReadFile(folder / "in/big.bin"), data);
}

}  // namespace
