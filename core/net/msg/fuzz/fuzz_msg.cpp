// Any map through every common message decoder. A message that decodes
// must write back a map that decodes to the same message.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "qor/cbor/decode.hpp"
#include "qor/net/msg/common.hpp"

using namespace qor_net::msg;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = qor_cbor::decode(std::span(data, size));
  if (!value) return 0;
  const qor_cbor::Map* map = value->as_map();
  if (map == nullptr) return 0;
  (void)message_type(*map);
  for (std::uint64_t type = 0; type <= 5; ++type) {
    auto decoded = Common::decode(type, *map);
    if (!decoded || !*decoded) continue;
    auto again = Common::decode(type, (*decoded)->to_map());
    if (!again || !*again || !(**again == **decoded)) std::abort();
  }
  return 0;
}
