// The decoder program through the helper's side of its protocol. The first byte picks the road:
// even, the rest is a file handed to a real decoder process (whatever it holds, the answer is a
// PNG no larger than asked, or a refusal, and the pool goes on serving); odd, the rest is what
// a decoder taken over by a picture might send back, read by the helper's reply reader
// (whatever it is, the reader gives a bounded picture or an error, never more).
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include "check.h"
#include "thumbs/png.h"
#include "thumbs/pool.h"
#include "thumbs/protocol.h"

namespace {

thumbs::Pool& pool() {
  static thumbs::Pool p([] {
    thumbs::PoolOptions o;
    o.program = VANTRY_THUMBNAILER;
    o.most = 1;
    return o;
  }());
  return p;
}

void throughDecoder(std::string_view bytes, std::uint32_t size) {
  int fd = ::memfd_create("picture", 0);
  fuzz::Check(fd >= 0, "a memory file is made");
  fuzz::Check(::write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size()), "the picture is written");
  auto png = pool().Thumbnail(fd, bytes.size(), size);
  ::close(fd);
  if (png) {
    fuzz::Check(thumbs::LooksLikePNG(*png), "a picture is a PNG");
    fuzz::Check(png->size() <= thumbs::kMaxPictureBytes, "a picture is bounded");
  }
  fuzz::Check(pool().Running() <= 1, "no more decoders than allowed");
}

void asReply(std::string_view bytes) {
  int fds[2];
  fuzz::Check(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0, "a socket pair is made");
  // The writer runs beside the reader, so a reply larger than the socket's buffer still moves.
  std::thread writer([&] {
    std::size_t at = 0;
    while (at < bytes.size()) {
      ssize_t k = ::send(fds[1], bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (k <= 0) break;
      at += std::size_t(k);
    }
    ::shutdown(fds[1], SHUT_WR);
  });
  auto reply = thumbs::ReceiveReply(fds[0], std::chrono::steady_clock::now() + std::chrono::seconds(5));
  ::close(fds[0]);
  writer.join();
  ::close(fds[1]);
  if (reply) {
    fuzz::Check(reply->png.size() <= thumbs::kMaxPictureBytes, "a reply is bounded");
    fuzz::Check(reply->png.size() <= bytes.size(), "a reply holds only what was sent");
    fuzz::Check((reply->answer == thumbs::Answer::Picture) != reply->png.empty(),
                "a picture has bytes, a refusal none");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest = fuzz::Text(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    throughDecoder(rest, thumbs::kSizes[(data[0] / 2) % thumbs::kSizes.size()]);
  } else {
    asReply(rest);
  }
  return 0;
}
