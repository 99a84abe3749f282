// vantry-thumbnailer: the helper's decoder. Started by the helper with its socket at
// descriptor 3, it confines itself and then answers one request after another until the
// helper closes the socket (protocol.h). It reads nothing but the files handed to it.
#include "thumbnailer/decode.h"
#include "thumbnailer/sandbox.h"
#include "thumbs/protocol.h"

int main(int, char** argv) {
  sandbox::CloseAllBut(thumbs::kDecoderSocket);
  if (!sandbox::Limit()) return 1;
  if (!decode::Start(argv[0])) return 1;
  if (!sandbox::Confine()) return 1;
  for (;;) {
    auto got = thumbs::ReceiveRequest(thumbs::kDecoderSocket);
    if (!got) return got.error().kind == base::ErrKind::NotFound ? 0 : 1;
    std::optional<std::string> png;
    if (thumbs::ValidSize(got->req.size)) png = decode::Thumbnail(got->file.Get(), got->req.size);
    (void)got->file.Close();
    const bool retiring = sandbox::CpuUsed() > sandbox::kRetireAfter;
    auto sent = png && png->size() <= thumbs::kMaxPictureBytes
                    ? thumbs::SendReply(thumbs::kDecoderSocket, thumbs::Answer::Picture, *png, retiring)
                    : thumbs::SendReply(thumbs::kDecoderSocket, thumbs::Answer::Refused, {}, retiring);
    if (!sent || retiring) return 0;
  }
}
