// Any bytes through the ledger file reader. A ledger that reads must write a
// file that reads back to the same content.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "qor/net/pathcount/ledger.hpp"

using qor_net::pathcount::PathLedger;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto ledger = PathLedger::from_cbor(std::span(data, size));
  if (!ledger) return 0;
  if (ledger->take_dirty()) std::abort();
  auto again = PathLedger::from_cbor(ledger->to_cbor());
  if (!again || again->contacts() != ledger->contacts() ||
      again->last_logged_day() != ledger->last_logged_day()) {
    std::abort();
  }
  // All-zero days are not written, so compare what was.
  auto days = ledger->days();
  std::erase_if(days, [](const auto& kv) { return kv.second.is_zero(); });
  if (again->days() != days) std::abort();
  return 0;
}
