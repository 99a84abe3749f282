// The helper's side of thumbnails that needs no decoder: the cache's names, its PNG text
// chunks, and its writes failing at every step.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "paths/sys.h"
#include "support/tempdir.h"
#include "thumbs/cache.h"
#include "thumbs/md5.h"
#include "thumbs/png.h"
#include "thumbs/pool.h"

#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using testsupport::ReadFile;

namespace {

// The smallest PNG: 1x1 grey, made by hand (signature, IHDR, IDAT, IEND).
std::string tinyPNG(char grey = 0) {
  auto be = [](std::uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
  auto chunk = [&](std::string type, std::string data) {
    std::string body = type + data;
    return be(std::uint32_t(data.size())) + body + be(thumbs::Crc32(body));
  };
  // zlib stream of the one row "\0<grey>", stored uncompressed.
  std::string row{'\0', grey};
  std::string idat = std::string("\x78\x01\x01\x02\x00\xfd\xff", 7) + row;
  // Adler-32 of the row: a = 1 + bytes, b = the sum of a after each byte.
  const std::uint32_t a = 1 + std::uint8_t(grey);
  const std::uint32_t b = 1 + a;
  idat += be((b << 16) | a);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", be(1) + be(1) + std::string("\x08\x00\x00\x00\x00", 5)) +
         chunk("IDAT", idat) + chunk("IEND", "");
}

}  // namespace

TEST(Thumbs, DigestAndNames) {
  EXPECT_EQ(thumbs::MD5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(thumbs::MD5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(thumbs::MD5Hex("12345678901234567890123456789012345678901234567890123456789012345678901234567890"),
            "57edf4a22be3c955ac49da2e2107b67a");
  // 55 and 56 bytes: the length fits in the last block, or needs one more.
  EXPECT_EQ(thumbs::MD5Hex(std::string(55, 'a')), "ef1772b6dff9a122358552954ad0df65");
  EXPECT_EQ(thumbs::MD5Hex(std::string(56, 'a')), "3b0c8ac703f828b04c6c197006d17218");
  // The example of the freedesktop thumbnail rules.
  EXPECT_EQ(thumbs::Cache::FileName("file:///home/jens/photos/me.png"), "c6ee772d9e49320e97ec29a7eb5b1697.png");

  EXPECT_EQ(thumbs::Cache::FileURI("/home/a b/ü#%?.png"), "file:///home/a%20b/%C3%BC%23%25%3F.png");
  EXPECT_EQ(thumbs::Cache::FileURI("/x/!$&'()*+,-.:=@_~"), "file:///x/!$&'()*+,-.:=@_~");
  EXPECT_EQ(thumbs::Cache::SizeFolder(128), "normal");
  EXPECT_EQ(thumbs::Cache::SizeFolder(256), "large");
  EXPECT_EQ(thumbs::Cache::SizeFolder(512), "x-large");
}

TEST(Thumbs, TextChunks) {
  const std::string png = tinyPNG();
  ASSERT_TRUE(thumbs::LooksLikePNG(png));
  auto with = thumbs::WithText(png, {{"Thumb::URI", "file:///a.png"}, {"Thumb::MTime", "1704164645"}});
  ASSERT_TRUE(with);
  auto text = thumbs::TextOf(*with);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->at("Thumb::URI"), "file:///a.png");
  EXPECT_EQ(text->at("Thumb::MTime"), "1704164645");
  EXPECT_EQ(thumbs::TextOf(png)->size(), 0u);

  // A damaged chunk, a cut file, or no PNG at all is not read.
  std::string damaged = *with;
  damaged[45] ^= 1;
  EXPECT_FALSE(thumbs::TextOf(damaged));
  EXPECT_FALSE(thumbs::TextOf(with->substr(0, 50)));
  EXPECT_FALSE(thumbs::TextOf(with->substr(0, with->size() - 14)));  // cut inside the picture's data
  EXPECT_FALSE(thumbs::TextOf("GIF89a"));
  EXPECT_FALSE(thumbs::WithText("not a png", {}));
  EXPECT_FALSE(thumbs::WithText(png, {{"", "x"}}));
  EXPECT_FALSE(thumbs::WithText(png, {{"k", std::string("a\0b", 3)}}));
}

TEST(Thumbs, CacheFreshness) {
  testsupport::TempDir dir;
  thumbs::Cache cache(dir.path());
  const thumbs::Stamp stamp{"file:///a.png", 100, 5};
  EXPECT_FALSE(cache.Fresh(128, stamp));
  auto stored = cache.Put(128, stamp, tinyPNG());
  ASSERT_TRUE(stored);
  EXPECT_EQ(cache.Fresh(128, stamp), *stored);
  EXPECT_FALSE(cache.Fresh(256, stamp));
  EXPECT_FALSE(cache.Fresh(128, {"file:///a.png", 101, 5}));
  EXPECT_FALSE(cache.Fresh(128, {"file:///a.png", 100, 6}));
  EXPECT_FALSE(cache.Fresh(128, {"file:///b.png", 100, 5}));
  // A file of the same name made for another URI (a collision, or another program's mistake).
  fs::copy_file(dir.path() + "/normal/" + thumbs::Cache::FileName("file:///a.png"),
                dir.path() + "/normal/" + thumbs::Cache::FileName("file:///b.png"));
  EXPECT_FALSE(cache.Fresh(128, {"file:///b.png", 100, 5}));
  // A link in its place, even to a thumbnail that would match, and a FIFO, which must not stall.
  const thumbs::Stamp cStamp{"file:///c.png", 100, 5};
  const std::string c = dir.path() + "/normal/" + thumbs::Cache::FileName(cStamp.uri);
  ASSERT_TRUE(cache.Put(128, cStamp, tinyPNG()));
  fs::rename(c, dir.path() + "/c-real.png");
  fs::create_symlink(dir.path() + "/c-real.png", c);
  EXPECT_FALSE(cache.Fresh(128, cStamp));
  fs::remove(c);
  ASSERT_EQ(::mkfifo(c.c_str(), 0600), 0);
  EXPECT_FALSE(cache.Fresh(128, cStamp));
  EXPECT_FALSE(cache.Put(128, stamp, "not a png"));
}

TEST(Thumbs, CacheWriteFailingAtEveryStep) {
  testsupport::TempDir dir;
  thumbs::Cache cache(dir.path());
  const thumbs::Stamp stamp{"file:///a.png", 100, 5};
  ASSERT_TRUE(cache.Put(128, stamp, tinyPNG(0)));
  const std::string file = dir.path() + "/normal/" + thumbs::Cache::FileName(stamp.uri);
  const std::string before = ReadFile(file);

  paths::faults::Arm({});
  auto after = cache.Put(128, stamp, tinyPNG(char(200)));
  const auto calls = paths::faults::Disarm();
  ASSERT_TRUE(after);
  for (int nth = 1; nth <= int(calls.size()); ++nth) {
    for (int err : {ENOSPC, EACCES, EIO}) {
      ASSERT_TRUE(cache.Put(128, stamp, tinyPNG(0)));
      paths::faults::Arm({nth, err});
      auto r = cache.Put(128, stamp, tinyPNG(char(200)));
      const auto made = paths::faults::Disarm();
      SCOPED_TRACE(made[std::size_t(nth) - 1]);
      const std::string now = ReadFile(file);
      if (r) {
        EXPECT_EQ(now, *after);
      } else {
        EXPECT_TRUE(now == before || now == *after);
      }
      // No temporary file is left behind.
      int entries = 0;
      for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path() + "/normal")) ++entries;
      EXPECT_EQ(entries, 1);
    }
  }
}

TEST(Thumbs, OneAccountsSlowPicturesLeaveADecoderToAnother) {
  // Two decoders; a decoder that never answers stands for a picture that takes long. Account
  // a asks for two at once; account b's request still gets a decoder of its own.
  testsupport::TempDir dir;
  const std::string program = dir / "slow-decoder";
  { std::ofstream(program) << "#!/bin/sh\nexec sleep 30\n"; }
  ::chmod(program.c_str(), 0700);
  std::mutex mu;
  std::set<std::thread::id> sentBy;
  thumbs::Pool pool({.program = program, .most = 2, .deadline = std::chrono::seconds(2), .sent = [&](pid_t) {
                       std::lock_guard lock(mu);
                       sentBy.insert(std::this_thread::get_id());
                     }});
  const auto sent = [&] {
    std::lock_guard lock(mu);
    return sentBy.size();
  };
  std::vector<std::jthread> askers;
  for (int i = 0; i < 2; i++) askers.emplace_back([&] { (void)pool.Thumbnail(0, 1, 128, "a"); });
  while (sent() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::jthread b([&] { (void)pool.Thumbnail(0, 1, 128, "b"); });
  const auto bID = b.get_id();
  while (sent() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::lock_guard lock(mu);
  EXPECT_TRUE(sentBy.contains(bID)) << "the second decoder went to account b, not to a's second picture";
}
