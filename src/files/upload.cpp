#include "files/upload.h"

#include <sys/stat.h>

#include <optional>
#include <vector>

#include "base/pipe.h"
#include "files/place.h"
#include "paths/platform.h"
#include "paths/sys.h"

namespace server {

namespace {

// Bytes an upload moves from the body to its file per step; the upload's memory, whatever its size.
constexpr std::size_t kUploadPiece = 256 * 1024;
// Bytes received between two requests to start writing them to the disk: the flush before the
// reply then waits for the last few MiB, not for the whole body.
constexpr off_t kWritebackEvery = 8 << 20;

// A pipe for one upload, both ends closed with it.
struct UploadPipe {
  paths::Fd read, write;
  // A new pipe, or none when the process cannot make one (the body then goes through memory).
  static std::optional<UploadPipe> Make() {
    int fds[2];
    if (base::CloseOnExecPipe(fds) != 0) return std::nullopt;
    return UploadPipe{paths::Fd(fds[0]), paths::Fd(fds[1])};
  }
};

}  // namespace

base::Status receiveBody(http::BodyReader& body, int fd) {
  auto pipe = UploadPipe::Make();
  std::vector<char> piece;
  // The body is appended at the file's end: [written, written + pending) is what has not yet
  // been handed to the disk.
  struct stat at{};
  off_t written = ::fstat(fd, &at) == 0 ? at.st_size : 0, pending = 0;
  auto received = [&](std::size_t n) {
    pending += static_cast<off_t>(n);
    if (pending < kWritebackEvery) return;
    paths::platform::startWriteback(fd, written, pending);
    written += pending;
    pending = 0;
  };
  for (;;) {
    if (pipe) {
      BASE_ASSIGN_OR_RETURN(auto moved, body.ReadToPipe(pipe->write.Get(), kUploadPiece));
      if (moved && *moved == 0) break;
      if (moved) {
        if (auto st = paths::platform::fromPipe(pipe->read.Get(), fd, *moved, piece); !st) {
          return std::unexpected(st.error().Wrap("write the upload"));
        }
        received(*moved);
        continue;
      }
    }
    if (piece.empty()) piece.resize(kUploadPiece);
    BASE_ASSIGN_OR_RETURN(auto n, body.Read(piece.data(), kUploadPiece));
    if (n == 0) break;
    if (auto st = paths::platform::writeAll(fd, piece.data(), n); !st) {
      return std::unexpected(st.error().Wrap("write the upload"));
    }
    received(n);
  }
  if (paths::sys::fsync(fd) != 0) return base::FailErrno("flush the upload");
  return {};
}

base::Result<Stored> placeUpload(const paths::Dir& dir, std::string_view temp, std::string_view chosen,
                                 std::string_view wanted, Conflict mode) {
  // What the reply tells of the file, read before it takes its name (which changes nothing of it).
  BASE_ASSIGN_OR_RETURN(auto info, dir.Lstat(temp));
  base::Result<std::string> placed = std::string(chosen);
  if (mode == Conflict::Replace) {
    if (auto r = replaceFile(dir, temp, chosen); !r) placed = std::unexpected(r.error());
  } else {
    placed = place(dir, temp, dir, chosen, wanted, mode);
  }
  if (!placed) return std::unexpected(placed.error());
  // Makes the new name last through a power cut where the volume can; the file is in place
  // either way.
  (void)dir.Sync();
  return Stored{std::move(*placed), info};
}

}  // namespace server
