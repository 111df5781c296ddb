// libFuzzer target: the key item readers take any bytes without harm, and
// whatever they accept encodes again to an item that reads back the same.
#include <cstdint>
#include <cstdlib>

#include "qor/keystore/item.hpp"

using namespace qor_keystore::item;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  if (auto root = decode_device_root(in)) {
    auto again = encode_device_root(root->secret, root->device_id, root->created_ms);
    auto back = decode_device_root(again.span());
    if (!back || !(back->secret == root->secret) || back->device_id != root->device_id ||
        back->created_ms != root->created_ms) {
      std::abort();
    }
  }
  if (auto pending = decode_recovery_pending(in)) {
    auto again = encode_recovery_pending(pending->secret, pending->family_id);
    auto back = decode_recovery_pending(again.span());
    if (!back || !(back->secret == pending->secret) || back->family_id != pending->family_id) {
      std::abort();
    }
  }
  return 0;
}
