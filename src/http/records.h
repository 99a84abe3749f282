// Where the event loop's records of registered sockets are kept. Boost.Asio gives each
// descriptor it watches a small record (about 170 bytes) from a pool it never shrinks: an
// ended connection's record goes back to the pool's free list for the next one, and stays in
// memory for the process's life. Made one at a time as connections arrive, the records lie
// among each connection's other allocations, which are freed when it closes; then every page
// that held a connection keeps a record, and the allocator can hand back none of them (after a
// burst of 1,000 connections, about 2 MB). Records made in blocks instead lie next to each
// other, a few dozen to a page. Private to the engine (src/http).
#pragma once

#include <boost/asio/io_context.hpp>
#include <cstddef>

namespace http::detail {

class DescriptorRecords {
 public:
  // Before the `registered`th descriptor is registered with io: when the records made
  // so far may all be taken, makes the next block of them at once and hands them back to
  // Asio's pool, where the next descriptors take them. Calls are serialized by the caller.
  void Reserve(boost::asio::io_context& io, size_t registered);

 private:
  size_t made_ = 0;  // records this has made, beyond the first ones Asio makes itself
  // Whether blocks can be made here: found out with the first one; given up for good once a
  // block could not be made whole (a registration fails) or where there is no way.
  enum class Blocks { Unchecked, Usable, Unusable } blocks_ = Blocks::Unchecked;
};

}  // namespace http::detail
