// Thumbnails through the HTTP API and the real decoder program: pictures of every accepted
// format and orientation, the files that give none, the decoder failing under a request, the
// download's refusals, conditional requests and the freedesktop cache.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <vips/vips.h>

#include <atomic>
#include <filesystem>

#include "files/filetest.h"
#include "thumbs/cache.h"
#include "thumbs/md5.h"
#include "thumbs/png.h"

using namespace server;
using ::testing::HasSubstr;
using testsupport::ReadFile;
using testsupport::WriteFile;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNoPicture = "No picture for this file";

struct Unref {
  void operator()(void* p) const { g_object_unref(p); }
};
using Image = std::unique_ptr<VipsImage, Unref>;

Image take(VipsImage* im) { return Image(im); }

// A width x height picture, black but for its top-left quarter, which is white: where that
// quarter lands shows how the picture was turned.
Image quarters(int width, int height, int bands = 3) {
  VipsImage *black = nullptr, *white = nullptr, *out = nullptr;
  EXPECT_EQ(vips_black(&black, width, height, "bands", bands, nullptr), 0);
  Image b = take(black);
  EXPECT_EQ(vips_black(&white, width / 2, height / 2, "bands", bands, nullptr), 0);
  Image w = take(white);
  VipsImage* lit = nullptr;
  EXPECT_EQ(vips_linear1(w.get(), &lit, 0.0, 255.0, "uchar", TRUE, nullptr), 0);
  Image l = take(lit);
  VipsImage* cast = nullptr;
  EXPECT_EQ(vips_cast_uchar(b.get(), &cast, nullptr), 0);
  Image c = take(cast);
  EXPECT_EQ(vips_insert(c.get(), l.get(), &out, 0, 0, nullptr), 0);
  return take(out);
}

std::string save(VipsImage* im, const char* suffix) {
  void* buf = nullptr;
  size_t len = 0;
  EXPECT_EQ(vips_image_write_to_buffer(im, suffix, &buf, &len, nullptr), 0) << vips_error_buffer();
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  return out;
}

std::string jpegWithOrientation(int orientation) {
  Image im = quarters(400, 200);
  VipsImage* copy = nullptr;
  EXPECT_EQ(vips_copy(im.get(), &copy, nullptr), 0);
  Image c = take(copy);
  vips_image_set_int(c.get(), VIPS_META_ORIENTATION, orientation);
  return save(c.get(), ".jpg");
}

// A PNG that declares width x height and holds one byte of pixel data: a decompression bomb
// as far as its header goes.
std::string declaredPNG(std::uint32_t width, std::uint32_t height) {
  auto be = [](std::uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
  auto chunk = [&](std::string type, std::string data) {
    std::string body = type + data;
    return be(std::uint32_t(data.size())) + body + be(thumbs::Crc32(body));
  };
  std::string ihdr = be(width) + be(height) + std::string("\x08\x02\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) +
         chunk("IDAT", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8)) + chunk("IEND", "");
}

struct Decoded {
  int width = 0, height = 0, bands = 0;
  Image image;
};

Decoded decodePNG(const std::string& png) {
  Decoded d;
  EXPECT_TRUE(thumbs::LooksLikePNG(png));
  VipsImage* im = vips_image_new_from_buffer(png.data(), png.size(), "", nullptr);
  if (!im) return d;
  d.image = take(im);
  d.width = vips_image_get_width(im);
  d.height = vips_image_get_height(im);
  d.bands = vips_image_get_bands(im);
  return d;
}

// Whether the pixel at (x, y) is bright.
bool bright(const Decoded& d, int x, int y) {
  double* vals = nullptr;
  int n = 0;
  EXPECT_EQ(vips_getpoint(d.image.get(), &vals, &n, x, y, nullptr), 0);
  bool lit = n > 0 && vals[0] > 128;
  g_free(vals);
  return lit;
}

class Thumbnails : public FileService {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(VIPS_INIT("thumbnail_test"), 0); }

  Thumbnails() {
    fs::create_directories(path("share"));
    fs::create_directories(path("cache/thumbnails"));
    root = share("share");
    EXPECT_TRUE(s.srv().KeepOwnFolder(path("cache/thumbnails")));
    use({});
  }
  void use(thumbs::PoolOptions options) {
    options.program = VANTRY_THUMBNAILER;
    pool = std::make_shared<thumbs::Pool>(std::move(options));
    s.srv().SetThumbnails(pool, std::make_shared<thumbs::Cache>(path("cache/thumbnails"), &s.srv().OwnState()));
  }
  http::ClientResponse thumb(const std::string& rel, int size = 128, std::vector<http::ClientHeader> headers = {}) {
    return call("thumbnail", root, rel, std::move(headers), fmt::format("&size={}", size));
  }
  std::string cached(const std::string& rel, std::string_view sizeFolder = "normal") {
    const std::string uri = thumbs::Cache::FileURI(path("share/" + rel));
    return path(fmt::format("cache/thumbnails/{}/{}.png", sizeFolder, thumbs::MD5Hex(uri)));
  }
  std::string root;
  std::shared_ptr<thumbs::Pool> pool;
};

}  // namespace

TEST_F(Thumbnails, EveryOrientationComesUpright) {
  // Where the stored picture's top-left quarter shows once turned, for each EXIF orientation.
  struct Case {
    int orientation;
    bool turned;  // a quarter turn: width and height swap
    bool right, bottom;
  };
  const Case cases[] = {{1, false, false, false}, {2, false, true, false}, {3, false, true, true},
                        {4, false, false, true},  {5, true, false, false}, {6, true, true, false},
                        {7, true, true, true},    {8, true, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.orientation);
    const std::string name = fmt::format("o{}.jpg", c.orientation);
    WriteFile(path("share/" + name), jpegWithOrientation(c.orientation));
    auto res = thumb(name);
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.Header("Content-Type"), "image/png");
    Decoded d = decodePNG(res.body);
    EXPECT_EQ(d.width, c.turned ? 64 : 128);
    EXPECT_EQ(d.height, c.turned ? 128 : 64);
    const int x = c.right ? d.width * 3 / 4 : d.width / 4;
    const int y = c.bottom ? d.height * 3 / 4 : d.height / 4;
    EXPECT_TRUE(bright(d, x, y));
    EXPECT_FALSE(bright(d, d.width - 1 - x, d.height - 1 - y));
  }
}

TEST_F(Thumbnails, FormatsSizesAndRefusals) {
  Image alpha = quarters(300, 300, 4);
  WriteFile(path("share/alpha.png"), save(alpha.get(), ".png"));
  WriteFile(path("share/Screenshot from 2019-05-01 12:34:56.png"), save(alpha.get(), ".png"));
  Image wide = quarters(600, 300);
  WriteFile(path("share/wide.webp"), save(wide.get(), ".webp"));
  Image gif = quarters(200, 100, 4);
  WriteFile(path("share/still.gif"), save(gif.get(), ".gif"));
  Image small = quarters(100, 50);
  WriteFile(path("share/small.tif"), save(small.get(), ".tif"));
  Image dot = quarters(2, 2);
  VipsImage* one = nullptr;
  ASSERT_EQ(vips_crop(dot.get(), &one, 0, 0, 1, 1, nullptr), 0);
  Image onePixel = take(one);
  WriteFile(path("share/one.png"), save(onePixel.get(), ".png"));
  Image strip = quarters(10000, 10);
  WriteFile(path("share/strip.png"), save(strip.get(), ".png"));
  const std::string jpeg = jpegWithOrientation(1);
  WriteFile(path("share/cut.jpg"), jpeg.substr(0, jpeg.size() / 2));
  WriteFile(path("share/text.jpg"), "This is not a picture at all.\n");
  WriteFile(path("share/bomb.png"), declaredPNG(50000, 50000));
  WriteFile(path("share/empty.png"), "");

  struct Case {
    std::string name;
    int size;
    int width, height, bands;  // 0: refused
  };
  const Case cases[] = {
      {"alpha.png", 256, 256, 256, 4},
      {"wide.webp", 256, 256, 128, 3},
      {"still.gif", 128, 128, 64, 4},
      {"small.tif", 128, 100, 50, 3},
      {"one.png", 512, 1, 1, 3},
      {"strip.png", 512, 512, 1, 3},
      {"cut.jpg", 128, 128, 64, 3},
      {"text.jpg", 128, 0, 0, 0},
      {"bomb.png", 128, 0, 0, 0},
      {"empty.png", 128, 0, 0, 0},
      {"Screenshot from 2019-05-01 12:34:56.png", 128, 128, 128, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = thumb(c.name, c.size);
    if (c.width == 0) {
      EXPECT_EQ(res.status, 415);
      EXPECT_EQ(message(res), kNoPicture);
      EXPECT_EQ(res.Header("ETag"), "");
      continue;
    }
    ASSERT_EQ(res.status, 200) << res.body;
    Decoded d = decodePNG(res.body);
    EXPECT_EQ(d.width, c.width);
    EXPECT_EQ(d.height, c.height);
    EXPECT_GE(d.bands, c.bands);
  }
  // The helper and its decoders are still there for the next picture.
  EXPECT_EQ(thumb("alpha.png").status, 200);
}

// SVG is drawn inside the decoder's sandbox from the file's own bytes: a plain drawing, text,
// and references to other files, which are never fetched (the picture outside stays unseen).
TEST_F(Thumbnails, SvgIsDrawnWithoutFetchingAnything) {
  Image im = quarters(40, 40);
  fs::create_directories(path("outside"));
  WriteFile(path("outside/white.png"), save(im.get(), ".png"));
  const std::string svg = R"(<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" )"
                          R"(width="400" height="200"><rect width="400" height="200" fill="black"/>)"
                          R"(<rect width="200" height="100" fill="white"/>)";
  WriteFile(path("share/plain.svg"), svg + "</svg>");
  WriteFile(path("share/text.svg"), svg + R"(<text x="220" y="150" font-size="40" fill="white">Hi</text></svg>)");
  WriteFile(path("share/fetch.svg"),
            svg +
                fmt::format(R"(<image x="200" y="100" width="200" height="100" xlink:href="file://{}"/>)",
                            path("outside/white.png")) +
                R"(<image x="200" y="0" width="200" height="100" href="white.png"/></svg>)");
  fs::copy_file(path("outside/white.png"), path("share/white.png"));
  for (const char* name : {"plain.svg", "text.svg", "fetch.svg"}) {
    SCOPED_TRACE(name);
    auto res = thumb(name);
    ASSERT_EQ(res.status, 200) << res.body;
    Decoded d = decodePNG(res.body);
    EXPECT_EQ(d.width, 128);
    EXPECT_EQ(d.height, 64);
    EXPECT_TRUE(bright(d, 32, 16));
    EXPECT_FALSE(bright(d, 96, 48)) << "the file outside was drawn";
    EXPECT_FALSE(bright(d, 96, 16)) << "the file beside it was drawn";
  }
  EXPECT_EQ(thumb("white.png").status, 200);
}

TEST_F(Thumbnails, RefusedAsADownloadIs) {
  fs::create_directories(path("share/folder"));
  fs::create_directories(path("outside"));
  Image im = quarters(40, 40);
  WriteFile(path("outside/secret.png"), save(im.get(), ".png"));
  fs::create_symlink("../outside/secret.png", path("share/out.png"));
  for (std::string rel : {"", "folder", "missing.png", "out.png", "../outside/secret.png"}) {
    SCOPED_TRACE(rel);
    auto file = call("file", root, rel);
    auto res = thumb(rel);
    EXPECT_EQ(res.status, file.status);
    EXPECT_EQ(message(res), message(file));
  }
  EXPECT_EQ(call("thumbnail", "r_none", "a.png", {}, "&size=128").status, call("file", "r_none", "a.png").status);
  WriteFile(path("share/a.png"), save(im.get(), ".png"));
  for (std::string size : {"", "100", "1024", "128x", "-128", "0256"}) {
    SCOPED_TRACE(size);
    auto res = call("thumbnail", root, "a.png", {}, "&size=" + size);
    EXPECT_EQ(res.status, 400);
  }
  // Without a token, nothing.
  EXPECT_EQ(s.Do("GET", fmt::format("/v1/thumbnail?root={}&path=a.png&size=128", root)).status, 401);
}

TEST_F(Thumbnails, ValidatorsAndConditionalRequests) {
  Image im = quarters(40, 40);
  WriteFile(path("share/a.png"), save(im.get(), ".png"));
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = 1704164645;  // 2024-01-02T03:04:05Z
  ts[0].tv_nsec = ts[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, path("share/a.png").c_str(), ts, 0), 0);

  auto res = thumb("a.png");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.Header("Cache-Control"), "private, max-age=0, must-revalidate");
  EXPECT_EQ(res.Header("Last-Modified"), "Tue, 02 Jan 2024 03:04:05 GMT");
  const std::string etag(res.Header("ETag"));
  ASSERT_FALSE(etag.empty());

  EXPECT_EQ(thumb("a.png", 128, {{"If-None-Match", etag}}).status, 304);
  EXPECT_EQ(thumb("a.png", 128, {{"If-Modified-Since", "Tue, 02 Jan 2024 03:04:05 GMT"}}).status, 304);
  EXPECT_EQ(thumb("a.png", 128, {{"If-None-Match", "\"other\""}}).status, 200);
  EXPECT_EQ(thumb("a.png", 128, {{"If-Modified-Since", "Mon, 01 Jan 2024 00:00:00 GMT"}}).status, 200);

  // A changed file has other validators.
  WriteFile(path("share/a.png"), save(im.get(), ".png") + std::string(8, '\0'));
  auto changed = thumb("a.png", 128, {{"If-None-Match", etag}});
  EXPECT_EQ(changed.status, 200);
  EXPECT_NE(changed.Header("ETag"), etag);
}

TEST_F(Thumbnails, DecoderKilledUnderARequest) {
  std::atomic<int> kills{1};
  thumbs::PoolOptions options;
  options.sent = [&](pid_t pid) {
    if (kills.fetch_sub(1) > 0) ::kill(pid, SIGKILL);
  };
  use(std::move(options));
  Image im = quarters(40, 40);
  WriteFile(path("share/a.png"), save(im.get(), ".png"));
  auto first = thumb("a.png");
  EXPECT_EQ(first.status, 415);
  EXPECT_EQ(message(first), kNoPicture);
  EXPECT_EQ(thumb("a.png").status, 200);
  EXPECT_EQ(pool->Running(), 1u);
}

#ifdef __linux__
// The system-call filter holds for every thread of a decoder, also those the image library
// started before the filter was set.
TEST_F(Thumbnails, EveryThreadOfADecoderIsFiltered) {
  std::atomic<pid_t> decoder{0};
  thumbs::PoolOptions options;
  options.sent = [&](pid_t pid) { decoder = pid; };
  use(std::move(options));
  Image im = quarters(40, 40);
  WriteFile(path("share/a.png"), save(im.get(), ".png"));
  ASSERT_EQ(thumb("a.png").status, 200);
  const std::string tasks = "/proc/" + std::to_string(decoder.load()) + "/task";
  int threads = 0;
  for (const auto& t : fs::directory_iterator(tasks)) {
    std::string status = ReadFile(t.path().string() + "/status");
    EXPECT_THAT(status, HasSubstr("Seccomp:\t2")) << t.path();
    threads++;
  }
  EXPECT_GT(threads, 0);
}
#endif

TEST_F(Thumbnails, DecoderPastItsDeadlineIsEnded) {
  thumbs::PoolOptions options;
  options.deadline = std::chrono::milliseconds(0);
  use(std::move(options));
  Image im = quarters(40, 40);
  WriteFile(path("share/a.png"), save(im.get(), ".png"));
  EXPECT_EQ(thumb("a.png").status, 415);
  EXPECT_EQ(pool->Running(), 0u);
}

TEST_F(Thumbnails, IdleDecodersEnd) {
  Image im = quarters(40, 40);
  WriteFile(path("share/a.png"), save(im.get(), ".png"));
  ASSERT_EQ(thumb("a.png").status, 200);
  EXPECT_EQ(pool->Running(), 1u);
  pool->EndIdle(std::chrono::steady_clock::now());
  EXPECT_EQ(pool->Running(), 1u);  // used just now
  pool->EndIdle(std::chrono::steady_clock::now() + thumbs::kDecoderIdle);
  EXPECT_EQ(pool->Running(), 0u);
  EXPECT_EQ(thumb("a.png").status, 200);  // a new one starts
}

TEST_F(Thumbnails, FreedesktopCache) {
  Image im = quarters(600, 300);
  WriteFile(path("share/photo.jpg"), save(im.get(), ".jpg"));
  auto res = thumb("photo.jpg", 256);
  ASSERT_EQ(res.status, 200);

  // Named by the MD5 of the file's URI, its URI and modification time in tEXt chunks.
  const std::string file = cached("photo.jpg", "large");
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(path("cache/thumbnails/large")).permissions() & fs::perms::all, fs::perms::owner_all);
  auto text = thumbs::TextOf(ReadFile(file));
  ASSERT_TRUE(text);
  struct stat st;
  ASSERT_EQ(::stat(path("share/photo.jpg").c_str(), &st), 0);
  EXPECT_EQ(text->at("Thumb::URI"), "file://" + path("share/photo.jpg"));
  EXPECT_EQ(text->at("Thumb::MTime"), std::to_string(st.st_mtime));
  EXPECT_EQ(ReadFile(file), res.body);

  // A fresh thumbnail is served from the cache as it is, without decoding.
  Image marker = quarters(8, 8);
  thumbs::Cache cache(path("cache/thumbnails"));
  auto planted = cache.Put(256, {text->at("Thumb::URI"), std::int64_t(st.st_mtime), std::int64_t(st.st_size)},
                           save(marker.get(), ".png"));
  ASSERT_TRUE(planted);
  EXPECT_EQ(thumb("photo.jpg", 256).body, *planted);

  // A changed source gets a new thumbnail, and the cache follows.
  Image taller = quarters(300, 600);
  WriteFile(path("share/photo.jpg"), save(taller.get(), ".jpg"));
  struct timespec ts[2] = {{st.st_mtime + 10, 0}, {st.st_mtime + 10, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path("share/photo.jpg").c_str(), ts, 0), 0);
  auto again = thumb("photo.jpg", 256);
  ASSERT_EQ(again.status, 200);
  Decoded d = decodePNG(again.body);
  EXPECT_EQ(d.width, 128);
  EXPECT_EQ(d.height, 256);
  EXPECT_EQ(thumbs::TextOf(ReadFile(file))->at("Thumb::MTime"), std::to_string(st.st_mtime + 10));

  // The cache is the helper's own: no file route reaches it, even with its folder shared.
  const std::string whole = share(".", "Everything");
  const std::string inside = "cache/thumbnails/large/" + fs::path(file).filename().string();
  EXPECT_EQ(call("file", whole, inside).status, 404);
  EXPECT_EQ(call("thumbnail", whole, inside, {}, "&size=128").status, 404);
}
