// The few socket calls that differ between the platforms the helper runs on (Linux for
// development and tests, macOS for the product). One implementation file per platform.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

namespace http::sys {

// Accepts one connection as a non-blocking, close-on-exec socket that never raises SIGPIPE.
// Returns the socket, or -1 with errno set (EAGAIN when none is waiting).
int AcceptConnection(int listenFd);

// sendmsg(2) of count buffers that never raises SIGPIPE; -1 with errno set on failure.
ssize_t SendVec(int sock, const iovec* iov, int count);

// Sends up to count bytes of file fd from *offset to sock with the kernel's sendfile(2),
// advancing *offset. Returns the bytes sent (0 when the file ends first), or -1 with errno set;
// EAGAIN when the socket is full, and EINVAL or ENOSYS when this file cannot be sent that way.
ssize_t SendFileSome(int sock, int fd, off_t* offset, uint64_t count);

// Holds back partial segments on sock while on (Linux TCP_CORK, macOS TCP_NOPUSH), so a reply's
// head and a file sent after it leave in full segments whatever the sizes of the writes that
// made them. Clearing it sends what was held back. -1 with errno set on failure.
int HoldPartialSegments(int sock, bool on);

// Moves up to count bytes from sock into the pipe pipeWrite inside the kernel (Linux's
// splice(2)), without waiting on either. Returns the bytes moved (0 when the peer has closed),
// or -1 with errno set: EAGAIN when nothing waits, and EINVAL or ENOSYS when this socket or
// platform cannot move bytes that way.
ssize_t SocketToPipe(int sock, int pipeWrite, size_t count);

}  // namespace http::sys
