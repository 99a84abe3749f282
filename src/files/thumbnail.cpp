#include "files/thumbnail.h"

#include <fmt/format.h>

#include <charconv>

#include "core/access.h"
#include "core/reply.h"
#include "http/content.h"
#include "http/date.h"
#include "thumbs/protocol.h"

namespace server {

namespace {

constexpr std::string_view kMsgSize = "Choose a thumbnail size of 128, 256 or 512";

std::optional<std::uint32_t> sizeOf(std::string_view s) {
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size() || !thumbs::ValidSize(v) || s != std::to_string(v)) {
    return std::nullopt;
  }
  return v;
}

// The validators of every size of one file's thumbnail: its source's modification time and size.
std::string etagOf(const paths::Info& info) {
  return fmt::format("\"{:x}-{:x}\"", info.modified.time_since_epoch().count(), info.size);
}

std::int64_t wholeSeconds(base::Time t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

}  // namespace

void ThumbnailArea::Register(Routes& routes) {
  routes.Add("GET", "/v1/thumbnail", Check::Token, [this](auto& r, auto& w) { thumbnail(r, w); });
}

void ThumbnailArea::thumbnail(http::Request& r, http::Response& w) {
  auto size = sizeOf(r.Query("size"));
  if (!size) return failErr(w, badRequest(kMsgSize));
  // Found, pinned and refused as a download is.
  auto opened = openFile(CallerOf(r), r.Query("root"), r.Query("path"));
  if (!opened) return failErr(w, opened.error());
  const Resolved* at = &opened->at;
  const paths::OpenFile* file = &opened->file;

  http::Headers& h = w.Header();
  h.Set("Cache-Control", "private, max-age=0, must-revalidate");
  h.Set("ETag", etagOf(file->info));
  h.Set("Last-Modified", http::FormatHTTPDate(file->info.modified));
  if (http::AnswerPreconditions(r, w, file->info.modified)) return;

  const thumbs::Stamp stamp{thumbs::Cache::FileURI(at->Joined()), wholeSeconds(file->info.modified), file->info.size};
  std::optional<std::string> png;
  if (cache_) png = cache_->Fresh(*size, stamp);
  if (!png && pool_) {
    if (auto made = pool_->Thumbnail(file->fd.Get(), std::uint64_t(file->info.size), *size, linkOf(r).OwnerID)) {
      png = std::move(*made);
      // A cache that cannot be written (a full disk, say) costs the next request a decode, no
      // more; the picture is served all the same.
      if (cache_) {
        if (auto stored = cache_->Put(*size, stamp, *png)) png = std::move(*stored);
      }
    }
  }
  if (!png) {
    for (std::string_view name : {"Cache-Control", "ETag", "Last-Modified"}) h.Del(name);
    return fail(w, 415, kMsgNoPicture);
  }
  h.Set("Content-Type", "image/png");
  h.Set("Content-Length", std::to_string(png->size()));
  w.WriteHeader(200);
  if (r.method != "HEAD") (void)w.Write(*png);
}

}  // namespace server
