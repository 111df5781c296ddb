/*
 * Turns the running byte totals of a connection's paths into counts of new bytes, adds them to the
 * ledger under the device and the current time, and judges whether a session was direct, relayed
 * or mixed. Path readings are reduced against the highest totals already seen, and the difference
 * goes both to the session's own sums and to the ledger. The remainder that no path showed is
 * added after the last path report, since a path report after it could count the same bytes again.
 * Ending the session comes last and uses up the meter.
 */
#include "qor/net/pathcount/meter.hpp"

#include <algorithm>
#include <limits>

namespace qor_net::pathcount {

namespace {

std::uint64_t minus_or_zero(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  // Dividing first detects the overflow without causing it; a zero a is excluded because it would
  // be the divisor.
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a)
    return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

}  // namespace

PathKind path_kind(std::uint64_t a, std::uint64_t b, bool relay_selected) {
  const std::uint64_t total = sat_add(a, b);
  if (total < kSignificantBytes) return relay_selected ? PathKind::relayed : PathKind::direct;
  auto significant = [&](std::uint64_t side) {
    // A side needs kSignificantBytes and at least a twentieth of the total. With 311296 and 16384
    // bytes, 20 * 16384 equals the total of 327680, so the smaller side still counts; one byte
    // more on the larger side and it does not.
    return side >= kSignificantBytes && sat_mul(20, side) >= total;
  };
  const bool direct = significant(a);
  const bool relayed = significant(b);
  if (direct && relayed) return PathKind::mixed;
  if (direct) return PathKind::direct;
  if (relayed) return PathKind::relayed;
  // Reached when the total is large enough but neither side is alone, as with 9216 and 10240; a
  // tie goes to direct.
  return b > a ? PathKind::relayed : PathKind::direct;
}

Meter::Meter(PathLedger ledger, qor_clock::SharedClock clock, DeviceId device)
    : ledger_(std::move(ledger)), clock_(std::move(clock)), device_(device) {}

void Meter::account(bool relay, std::uint64_t received, std::uint64_t sent) {
  received_total_ = sat_add(received_total_, received);
  sent_total_ = sat_add(sent_total_, sent);
  std::uint64_t& side = relay ? relayed_bytes_ : direct_bytes_;
  side = sat_add(side, sat_add(received, sent));
  ledger_.add_bytes(device_, clock_->wall_ms(), relay, received, sent);
}

void Meter::sample(const PathsNow& now) {
  for (const PathReading& p : now.paths) {
    // Without this check a closed path that is still listed would get a new zero baseline in seen_
    // and count whole a second time.
    if (closed_.contains(p.id)) continue;
    Seen& seen = seen_[p.id];
    const std::uint64_t received = minus_or_zero(p.received, seen.received);
    const std::uint64_t sent = minus_or_zero(p.sent, seen.sent);
    // A total that goes back must not count the same bytes twice later.
    seen.received = std::max(seen.received, p.received);
    seen.sent = std::max(seen.sent, p.sent);
    // Keeps its last value when nothing is selected or the selected id is not among the listed
    // paths.
    if (now.selected == p.id) relay_selected_ = p.relay;
    account(p.relay, received, sent);
  }
}

void Meter::path_closed(std::uint32_t id, bool relay, std::uint64_t received, std::uint64_t sent) {
  if (!closed_.insert(id).second) return;  // already accounted whole
  if (auto it = seen_.find(id); it != seen_.end()) {
    received = minus_or_zero(received, it->second.received);
    sent = minus_or_zero(sent, it->second.sent);
    seen_.erase(it);
  }
  account(relay, received, sent);
}

void Meter::account_rest(const ByteTotals& final_totals) {
  // If the paths already showed more than the connection's total, the remainder is 0 and nothing
  // is taken back.
  const std::uint64_t received = minus_or_zero(final_totals.received, received_total_);
  const std::uint64_t sent = minus_or_zero(final_totals.sent, sent_total_);
  account(relay_selected_, received, sent);
}

void Meter::finish() && { ledger_.end_session(device_, clock_->wall_ms(), kind()); }

}  // namespace qor_net::pathcount
