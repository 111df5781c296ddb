// Bytes from a peer through the frame body reader and the record message
// decoder. A message that decodes must write a map that decodes to an
// equal message; a Summary's lines come back in written order (sorted by
// log, equal logs as they were).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "qor/net/frame/frame.hpp"
#include "qor/net/msg/record.hpp"

using namespace qor_net::msg;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto map = qor_net::frame::decode_body(std::span(data, size));
  if (!map) return 0;
  auto decoded = RecordMsg::decode(*map);
  if (!decoded) return 0;
  if (auto* s = std::get_if<Summary>(&decoded->msg)) {
    std::stable_sort(s->logs.begin(), s->logs.end(), [](const SummaryLog& a, const SummaryLog& b) {
      return a.log.bytes < b.log.bytes;
    });
  }
  auto again = RecordMsg::decode(decoded->to_map());
  if (!again || !(*again == *decoded)) std::abort();
  return 0;
}
