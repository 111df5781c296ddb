/*
 * Turns a session's raw counts into the numbers the page is shown. `of` sums and bounds them,
 * `eta_seconds` extrapolates from the result, and `shown_stats` lays the published progress over a
 * copy of the phone's last report, leaving the stored one alone. In `of` the estimate has to come
 * last, as it reads the sums and totals set before it.
 */
#include "qor/state/phones/live.hpp"

#include <algorithm>
#include <limits>

#include "shared.hpp"

namespace qor_state::phones {

Progress Progress::of(std::uint64_t session, const qor_transfer::backup::Progress& c,
                      std::optional<std::uint64_t> elapsed_ms) {
  Progress p;
  p.session = session;
  p.stored = c.stored;
  p.already_there = c.already_there;
  p.not_kept = c.not_kept;
  p.done_items = sat_add(sat_add(c.stored, c.already_there), c.not_kept);
  p.total_items = std::max(p.done_items, c.expected_items.value_or(0));
  p.done_bytes = c.done_bytes;
  p.total_bytes = std::max(p.done_bytes, c.expected_bytes.value_or(0));
  if (elapsed_ms) p.eta_s = eta_seconds(*elapsed_ms, p);
  return p;
}

std::optional<std::uint64_t> eta_seconds(std::uint64_t elapsed_ms, const Progress& p) {
  if (elapsed_ms < 1000) return std::nullopt;
  std::uint64_t remaining = 0;
  std::uint64_t done = 0;
  // For example, 200 of 1,000 bytes in 5,000 ms: 5,000 * 800 / 200 / 1,000 gives 20 s.
  if (p.done_bytes > 0 && p.total_bytes > p.done_bytes) {
    remaining = p.total_bytes - p.done_bytes;
    done = p.done_bytes;
  } else if (p.done_items > 0 && p.total_items > p.done_items) {
    remaining = p.total_items - p.done_items;
    done = p.done_items;
  } else {
    return std::nullopt;
  }
  // Both factors are below 2^64, so the product fits 128 bits.
  const unsigned __int128 eta =
      static_cast<unsigned __int128>(elapsed_ms) * remaining / done / 1000;
  if (eta > std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  return static_cast<std::uint64_t>(eta);
}

std::optional<PhoneStats> PhoneLive::shown_stats() const {
  if (!stats) return std::nullopt;
  PhoneStats shown = *stats;
  if (progress && progress->session == stats_session) {
    // With 10 to copy, 12 done and 3 of those not kept, `handled` is 10 and `moved` 3: "to copy"
    // drops to 0, "stored" gains 7 and "not kept" 3.
    const std::uint64_t handled = std::min(shown.to_copy, progress->done_items);
    const std::uint64_t moved = std::min(handled, progress->not_kept);
    shown.to_copy -= handled;
    shown.stored = sat_add(shown.stored, handled - moved);
    if (moved > 0) shown.not_kept = sat_add(shown.not_kept.value_or(0), moved);
  }
  return shown;
}

}  // namespace qor_state::phones
