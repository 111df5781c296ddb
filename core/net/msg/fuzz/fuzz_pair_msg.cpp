// Bytes from a peer through the frame body reader and the pair message
// decoder. A message that decodes must write a map that decodes to an
// equal message.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "qor/net/frame/frame.hpp"
#include "qor/net/msg/pair.hpp"

using namespace qor_net::msg;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto map = qor_net::frame::decode_body(std::span(data, size));
  if (!map) return 0;
  auto decoded = PairMsg::decode(*map);
  if (!decoded) return 0;
  auto again = PairMsg::decode(decoded->to_map());
  if (!again || !(*again == *decoded)) std::abort();
  return 0;
}
