// Bytes from a serving computer as the first answer to a blob request: the
// frame body through the header checks and an original's sizes. Accepted
// sizes must lie inside the file; a failure is always a FetchError with a
// text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "qor/net/frame/frame.hpp"
#include "qor/transfer/fetch_client/fetch_client.hpp"

using namespace qor_transfer::fetch_client;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto map = qor_net::frame::decode_body(std::span(data, size));
  if (!map) return 0;
  auto header = blob_header_of(*map);
  if (!header) {
    if (header.error().message().empty()) std::abort();
    return 0;
  }
  auto span = original_span(*header);
  if (!span) {
    if (span.error().message().empty()) std::abort();
    return 0;
  }
  if (span->start > span->total || span->length > span->total - span->start) std::abort();
  return 0;
}
