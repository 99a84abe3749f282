// What the decoder does to itself before it reads a single picture: it keeps no descriptor but
// its socket, limits its own memory and processor time, and (on Linux) installs a system-call
// filter, so a picture that takes over the decoding library finds nothing to reach: no file
// it could open, no network, no program it could start.
#pragma once

#include <chrono>

namespace sandbox {

// The address space a decoder may use; a 100-megapixel picture decoded whole still fits.
inline constexpr unsigned long long kMemoryBytes = 512ull << 20;
// Processor time: past the soft limit the system ends the decoder (SIGXCPU).
inline constexpr unsigned long long kCpuSeconds = 120;
// A decoder that has used this much processor time retires after its current reply, so the
// limit above is met only by a picture that spins.
inline constexpr std::chrono::seconds kRetireAfter{60};
// Descriptors: the socket, one file at a time, and what the library holds internally.
inline constexpr unsigned long long kMaxDescriptors = 32;

// Closes every descriptor but keep (the standard streams too). One file per platform.
void CloseAllBut(int keep);
// Sets the limits above, no core files and no file growth. False when one cannot be set.
bool Limit();
// Lets only the system calls decoding needs through from now on; false when the filter cannot
// be installed (the decoder then ends rather than run unconfined). Nothing on macOS.
bool Confine();
// Processor time used so far.
std::chrono::microseconds CpuUsed();

}  // namespace sandbox
