// libFuzzer target: whatever the decoder accepts must be the one
// deterministic encoding of the value it returns.
#include <cstdint>
#include <cstdlib>

#include "qor/cbor/cbor.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  auto v = qor_cbor::decode(in);
  if (!v) {
    if (v.error().position > size) std::abort();
    return 0;
  }
  const auto again = v->encode();
  if (again.size() != size || !std::equal(again.begin(), again.end(), in.begin())) std::abort();
  return 0;
}
