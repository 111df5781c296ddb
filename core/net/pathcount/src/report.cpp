/*
 * Formats the ledger as text for people: for the last 7 and the last 30 days, one line of overall
 * counts followed by a line for each device.
 */
#include <fmt/format.h>

#include "qor/net/pathcount/ledger.hpp"

namespace qor_net::pathcount {

namespace {

std::string counts_text(const DayCount& c) {
  return fmt::format(
      "sessions direct {}, relayed {}, mixed {}; bytes direct {} (received {}, sent {}), relayed "
      "{} (received {}, "
      "sent {})",
      c.sessions_direct, c.sessions_relayed, c.sessions_mixed,
      sat_add(c.direct_received, c.direct_sent), c.direct_received, c.direct_sent,
      sat_add(c.relayed_received, c.relayed_sent), c.relayed_received, c.relayed_sent);
}

}  // namespace

std::string report_text(const PathLedger& ledger, std::uint64_t wall_ms) {
  std::string out;
  for (std::uint64_t n : {7, 30}) {
    const auto per_device = ledger.totals_by_device(wall_ms, n);
    DayCount total;
    // The overall line is summed from the same snapshot as the device lines below it, so the two
    // agree even if the ledger changes meanwhile.
    for (const auto& [device, c] : per_device) total += c;
    out += fmt::format("Connections, last {} days (UTC): {}\n", n, counts_text(total));
    for (const auto& [device, c] : per_device) {
      out += fmt::format("  device {}: {}\n", device.short_text(), counts_text(c));
    }
  }
  return out;
}

}  // namespace qor_net::pathcount
