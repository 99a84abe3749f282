// How the helper keeps the memory it holds small: settings of the C library's allocator made
// once at start, for the whole process, and handing freed memory back after a burst.
#pragma once

namespace base {

// Before any thread starts. Blocks of 256 KiB and up are mapped on their own and unmapped when
// freed (a large folder's listing, a big reply), and the threads share at most one allocator
// arena per core: each arena a thread first touches otherwise keeps tens of kilobytes for good,
// and the server runs many more threads than cores. Nothing where the C library is not glibc.
void TuneAllocator();

// Hands memory the allocator holds free back to the system (glibc's malloc_trim).
void ReleaseFreeMemory();

}  // namespace base
