#include "thumbnailer/decode.h"

#include <unistd.h>
#include <vips/vips.h>
// After vips.h, which it needs.
#include <vips/vector.h>

#include <array>
#include <memory>
#include <string_view>

namespace decode {

namespace {

// The loaders a picture may reach: the formats the web app shows. Others (PDF, ImageMagick's
// many formats, raw matrices) are refused even where the library has them.
constexpr std::array<std::string_view, 7> kLoaders = {
    "VipsForeignLoadJpegSource", "VipsForeignLoadPngSource",  "VipsForeignLoadWebpSource", "VipsForeignLoadNsgifSource",
    "VipsForeignLoadTiffSource", "VipsForeignLoadHeifSource", "VipsForeignLoadSvgSource",
};

struct Unref {
  void operator()(void* p) const { g_object_unref(p); }
};
using Source = std::unique_ptr<VipsSource, Unref>;
using Image = std::unique_ptr<VipsImage, Unref>;

Source sourceAt(int file) {
  if (::lseek(file, 0, SEEK_SET) != 0) return nullptr;
  return Source(vips_source_new_from_descriptor(file));
}

bool acceptedLoader(VipsSource* src) {
  const char* name = vips_foreign_find_load_source(src);
  if (!name) return false;
  for (auto l : kLoaders) {
    if (l == name) return true;
  }
  return false;
}

std::optional<std::string> toPNG(VipsImage* image) {
  void* buf = nullptr;
  size_t len = 0;
  if (vips_pngsave_buffer(image, &buf, &len, "strip", TRUE, nullptr) != 0) return std::nullopt;
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  return out;
}

}  // namespace

bool Start(const char* program) {
  if (VIPS_INIT(program) != 0) return false;
  vips_concurrency_set(1);
  // No run-time code generation (ORC): it writes executable code through a temporary file,
  // which the sandbox forbids, and a decoder has no business making code.
  vips_vector_set_enabled(FALSE);
  vips_cache_set_max(0);
  vips_block_untrusted_set(TRUE);
  // The library counts its SVG loader as untrusted because librsvg may read files a drawing
  // names. Here a drawing comes from a handed descriptor, with no folder of its own for
  // references to resolve against, and the sandbox refuses every open and ends the decoder at
  // a socket: it is drawn from its own bytes or not at all.
  vips_operation_block_set("VipsForeignLoadSvg", FALSE);
  // A warm-up picture, so that what the library starts lazily is started before the sandbox;
  // and a drawing, so that the SVG loader is ready too. Without text: the fonts are never read
  // (fontconfig may scan every font and write its cache, which the file-size limit forbids).
  VipsImage* black = nullptr;
  if (vips_black(&black, 8, 8, "bands", 3, nullptr) != 0) return false;
  Image owned(black);
  if (!toPNG(black)) return false;
  static constexpr std::string_view kWarmSVG =
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8"><rect width="4" height="4"/></svg>)";
  VipsImage* drawn = nullptr;
  if (vips_svgload_buffer(const_cast<char*>(kWarmSVG.data()), kWarmSVG.size(), &drawn, nullptr) == 0) {
    Image drawing(drawn);
    (void)toPNG(drawn);
  }
  vips_error_clear();
  return true;
}

std::optional<std::string> Thumbnail(int file, std::uint32_t size) {
  {
    Source src = sourceAt(file);
    if (!src || !acceptedLoader(src.get())) return std::nullopt;
    // The header alone: its dimensions decide before a pixel is decoded.
    Image head(vips_image_new_from_source(src.get(), "", "access", VIPS_ACCESS_SEQUENTIAL, nullptr));
    if (!head) return std::nullopt;
    const std::uint64_t pixels = std::uint64_t(vips_image_get_width(head.get())) * vips_image_get_height(head.get());
    if (pixels == 0 || pixels > kMaxPixels) return std::nullopt;
  }
  Source src = sourceAt(file);
  if (!src) return std::nullopt;
  VipsImage* out = nullptr;
  if (vips_thumbnail_source(src.get(), &out, int(size), "height", int(size), "size", VIPS_SIZE_DOWN, nullptr) != 0) {
    vips_error_clear();
    return std::nullopt;
  }
  Image thumb(out);
  auto png = toPNG(thumb.get());
  vips_error_clear();
  return png;
}

}  // namespace decode
