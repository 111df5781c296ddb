// mirrors-seen.cbor from bytes: reading never fails, and what it accepts
// writes back to bytes that read as the same entries; bytes that are
// exactly a written file are given back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "qor/roles/seen/mirror_seen.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qor_roles::seen;
  const std::span<const std::uint8_t> in(data, size);
  auto read = from_cbor(in);
  if (!read) return 0;
  const auto written = to_cbor(*read);
  auto again = from_cbor(written);
  if (!again || *again != *read) std::abort();
  if (to_cbor(*again) != written) std::abort();
  return 0;
}
