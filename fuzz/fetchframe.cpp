// What the fetch program sends back, read by the helper's side of its protocol, and what the
// helper sends, read by the program. The first byte picks the road and the reply's cap: even,
// the rest is a reply payload; odd, a request payload. Whatever it holds, the reader gives an
// error or a value within the cap that encodes back to the same bytes, never more.
#include <cstdint>
#include <optional>
#include <string>

#include "check.h"
#include "http/fetch_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  namespace fetch = http::fetch;
  const std::uint8_t road = data[0];
  const std::string_view payload = fuzz::Text(data + 1, size - 1);
  if (road % 2 == 0) {
    std::optional<http::BodyLimit> limit;
    if (road & 2)
      limit = http::BodyLimit{std::size_t(road >> 3), (road & 4) ? http::OverLimit::Truncate : http::OverLimit::Fail};
    auto out = fetch::DecodeReply(payload, limit);
    if (!out) return 0;
    if (out->ok) {
      fuzz::Check(!limit || out->response.body.size() <= limit->maxBytes, "a body is within the cap");
      fuzz::Check(!out->response.truncated || (limit && limit->over == http::OverLimit::Truncate),
                  "only a cap that allows it truncates");
    }
    fuzz::Check(fetch::EncodeReply(*out).substr(fetch::kFrameHead) == payload, "a reply encodes back the same");
    return 0;
  }
  auto job = fetch::DecodeRequest(payload);
  if (!job) return 0;
  fuzz::Check(fetch::EncodeRequest(job->request, job->options).substr(fetch::kFrameHead) == payload,
              "a request encodes back the same");
  return 0;
}
