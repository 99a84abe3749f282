// The decoder processes that make thumbnails, so that no picture a stranger made is ever
// decoded inside the helper (which does not even link the image library).
//
// A small pool of the decoder program (vantry-thumbnailer): started on first use, at most
// `most` at once, each ended after `idle` unused. One account holds at most all but one of
// them (at least one), so its slow pictures never make another account's thumbnail wait. Each request takes a decoder
// of its own, sends it the open file and the size (protocol.h) and waits up to `deadline` for the PNG. A decoder that
// ends, breaks the protocol or does not answer in time is killed and a later request starts a new one; only that
// request fails.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "paths/fd.h"

namespace thumbs {

// How long a decoder may take for one picture before it is killed.
inline constexpr std::chrono::seconds kDecodeDeadline{10};
// How long a decoder stays after its last request.
inline constexpr std::chrono::seconds kDecoderIdle{60};

struct PoolOptions {
  std::string program;                // the decoder program's absolute path
  std::size_t most = 0;               // at most this many decoders; 0: the number of cores
  std::chrono::milliseconds deadline = kDecodeDeadline;
  std::chrono::milliseconds idle = kDecoderIdle;
  // Test seam: called with the decoder's pid once a request is sent to it.
  std::function<void(pid_t)> sent;
};

class Pool {
 public:
  explicit Pool(PoolOptions options);
  // Ends every decoder (a request under way fails).
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // The PNG for the open file, whose longer side is size (one of kSizes) or the picture's own
  // when smaller. Refused (BadRequest) when the decoder finds no picture it may make; any other
  // error when no decoder could answer. account ("" counts against none) is whose share the
  // decoder counts against. Safe from many threads.
  base::Result<std::string> Thumbnail(int file, std::uint64_t fileSize, std::uint32_t size,
                                      const std::string& account = {});

  // Ends the decoders idle since before now - idle. The pool's own task calls it; tests too.
  void EndIdle(std::chrono::steady_clock::time_point now);
  // How many decoders are running (idle or busy).
  std::size_t Running() const;

 private:
  struct Decoder {
    pid_t pid = -1;
    paths::Fd sock;
    std::chrono::steady_clock::time_point lastUsed;
  };

  // A decoder for account, once its share allows one; the share is given back by unshare.
  base::Result<std::unique_ptr<Decoder>> take(const std::string& account);
  void unshare(const std::string& account);
  std::size_t share() const { return std::max<std::size_t>(options_.most, 2) - 1; }
  void giveBack(std::unique_ptr<Decoder> d);
  // Kills and reaps d and frees its place.
  void end(std::unique_ptr<Decoder> d);
  base::Result<std::unique_ptr<Decoder>> start() const;
  void endIdleLoop(std::stop_token stop);

  PoolOptions options_;
  mutable std::mutex mu_;
  std::condition_variable_any freed_;
  std::vector<std::unique_ptr<Decoder>> idle_;  // most recently used last
  std::size_t running_ = 0;
  std::unordered_map<std::string, std::size_t> held_;  // decoders each account holds
  // Declared last: stopped and joined before the state above goes.
  std::jthread idleTask_;
};

}  // namespace thumbs
