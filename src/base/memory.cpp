#include "base/memory.h"

#include <algorithm>
#include <thread>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace base {

#if defined(__GLIBC__)
namespace {

// Blocks from this size up are mapped on their own. Setting it also keeps glibc from raising
// the threshold once such a block is freed, which would keep the next ones in the arenas.
constexpr int kMappedFrom = 256 * 1024;
// Two arenas even on one core, so a thread holding one lock does not stall every other.
constexpr unsigned kMinArenas = 2;

}  // namespace
#endif

void TuneAllocator() {
#if defined(__GLIBC__)
  ::mallopt(M_MMAP_THRESHOLD, kMappedFrom);
  ::mallopt(M_ARENA_MAX, int(std::max(kMinArenas, std::thread::hardware_concurrency())));
#endif
}

void ReleaseFreeMemory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace base
