// Any bytes as a phone-reports.cbor file. What the reader accepts must
// write back to a file that reads as the same entries, and that file must
// be stable: writing it again gives the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "qor/transfer/reports/reports.hpp"

using namespace qor_transfer;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto entries = reports::from_cbor(std::span(data, size));
  if (!entries) return 0;
  const auto bytes = reports::to_cbor(*entries).encode();
  auto again = reports::from_cbor(bytes);
  if (!again || *again != *entries) std::abort();
  if (reports::to_cbor(*again).encode() != bytes) std::abort();
  for (const auto& e : *entries) {
    auto stats = msg::PhoneStats::from_map(e.stats.to_map());
    if (!stats || !(*stats == e.stats)) std::abort();
  }
  return 0;
}
