// libFuzzer target: whatever the decoder accepts must be the one
// deterministic encoding of the value it returns, and an item cap refuses
// exactly the values with more items than it allows.
#include <cstdint>
#include <cstdlib>

#include "qor/cbor/cbor.hpp"

namespace {

// Every value, map keys and containers too.
std::uint64_t items_of(const qor_cbor::Value& v) {
  std::uint64_t n = 1;
  if (const auto* a = v.as_array()) {
    for (const auto& item : *a) n += items_of(item);
  } else if (const auto* m = v.as_map()) {
    for (const auto& [key, value] : *m) n += items_of(key) + items_of(value);
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  auto v = qor_cbor::decode(in);
  // The first byte chooses a small cap, so that both sides of it are seen.
  const std::uint64_t cap = size > 0 ? data[0] % 16 : 0;
  auto capped = qor_cbor::decode(in, cap);
  if (!v) {
    if (v.error().position > size) std::abort();
    // What is refused without a cap is refused with one: for the same
    // fault, or for the cap when it comes first.
    if (capped) std::abort();
    if (capped.error() != v.error() && capped.error().reason != qor_cbor::Reason::too_many_items)
      std::abort();
    return 0;
  }
  const auto again = v->encode();
  if (again.size() != size || !std::equal(again.begin(), again.end(), in.begin())) std::abort();
  const bool fits = items_of(*v) <= cap;
  if (capped.has_value() != fits) std::abort();
  if (!fits && capped.error().reason != qor_cbor::Reason::too_many_items) std::abort();
  return 0;
}
