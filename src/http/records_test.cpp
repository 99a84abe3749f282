// The event loop's records made in blocks: they go to Asio's pool for the sockets that come
// next, which are watched as before, and making them leaves no descriptor open.
#include "http/records.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <vector>

namespace http::detail {
namespace {

namespace net = boost::asio;

size_t openDescriptors() {
  size_t n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return 0;
  while (::readdir(d)) n++;
  ::closedir(d);
  return n;
}

TEST(DescriptorRecords, BlocksGoToThePoolAndTheSocketsAfterThemAreWatched) {
  net::io_context io(1);
  DescriptorRecords records;
  { net::posix::stream_descriptor first(io); }  // the reactor opens its own descriptors for good
  const size_t before = openDescriptors();
  // Pipes registered one by one past several blocks, each asked for before it registers;
  // then every one becomes readable and each wait is answered for its own pipe.
  constexpr size_t kPipes = 300;
  std::vector<int> writeEnds;
  std::vector<net::posix::stream_descriptor> readers;
  readers.reserve(kPipes);
  for (size_t i = 0; i < kPipes; i++) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    records.Reserve(io, i + 1);
    readers.emplace_back(io, p[0]);
    writeEnds.push_back(p[1]);
  }
  std::vector<int> woken(kPipes, 0);
  for (size_t i = 0; i < kPipes; i++) {
    readers[i].async_wait(net::posix::descriptor_base::wait_read,
                          [&woken, i](const boost::system::error_code& ec) { woken[i] = ec ? -1 : 1; });
  }
  for (int w : writeEnds) ASSERT_EQ(::write(w, "x", 1), 1);
  io.run();
  EXPECT_EQ(std::count(woken.begin(), woken.end(), 1), ptrdiff_t(kPipes));
  for (int w : writeEnds) ::close(w);
  readers.clear();
  EXPECT_EQ(openDescriptors(), before);
}

}  // namespace
}  // namespace http::detail
