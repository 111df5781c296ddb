// The file form of the ledger (path-counters.cbor).

#include <algorithm>

#include "qor/cbor/decode.hpp"
#include "qor/cbor/value.hpp"
#include "qor/net/pathcount/ledger.hpp"
#include "state.hpp"

namespace qor_net::pathcount {

namespace {

using qor_cbor::Array;
using qor_cbor::Map;
using qor_cbor::Value;

// Compared for equality on load: a file with any other number is refused whole, so raising it
// makes existing files unreadable to from_cbor.
constexpr std::uint64_t kVersion = 1;

// Keys 1 and 2 identify the record and 3 to 9 hold its counters. from_cbor reads by the same
// numbers, so a key changed on one side alone loses that counter without an error, because a
// missing one reads as 0.
Value day_record(const DeviceId& device, std::uint64_t day, const DayCount& c) {
  return Map{}
      .with(1, device.bytes)
      .with(2, day)
      .with(3, c.sessions_direct)
      .with(4, c.sessions_relayed)
      .with(5, c.sessions_mixed)
      .with(6, c.direct_received)
      .with(7, c.direct_sent)
      .with(8, c.relayed_received)
      .with(9, c.relayed_sent);
}

// A missing counter, or one of another type, reads as 0.
std::uint64_t counter(const Map& m, std::uint64_t key) { return m.get_uint(key).value_or(0); }

}  // namespace

std::vector<std::uint8_t> PathLedger::to_cbor() const {
  std::lock_guard lock(st_->mu);
  Array days;
  for (const auto& [key, c] : st_->days) {
    // All-zero days stay in memory and are just left out of the file.
    if (!c.is_zero()) days.push_back(day_record(key.first, key.second, c));
  }
  Map top = Map{}.with(1, kVersion).with(2, std::move(days)).with_opt(10, st_->last_logged_day);
  if (!st_->contacts.empty()) {
    Array contacts;
    for (const auto& [device, ms] : st_->contacts)
      contacts.emplace_back(Map{}.with(1, device.bytes).with(2, ms));
    top.insert(11, std::move(contacts));
  }
  return Value(std::move(top)).encode();
}

std::optional<PathLedger> PathLedger::from_cbor(std::span<const std::uint8_t> bytes) {
  auto decoded = qor_cbor::decode(bytes);
  if (!decoded) return std::nullopt;
  const Map* top = decoded->as_map();
  // A missing version also compares unequal to kVersion and is refused here.
  if (top == nullptr || top->get_uint(1) != kVersion) return std::nullopt;
  const Array* days = top->get_array(2);
  if (days == nullptr) return std::nullopt;

  PathLedger ledger;
  // No other handle shares this fresh state yet, so it is filled without taking mu, and dirty
  // stays false after a load.
  State& st = *ledger.st_;
  st.last_logged_day = top->get_uint(10);
  std::optional<std::uint64_t> newest;
  for (const Value& v : *days) {
    const Map* m = v.as_map();
    if (m == nullptr) continue;
    auto device = m->get_fixed<32>(1);
    auto day = m->get_uint(2);
    // One unusable record is dropped and the rest still load; kMaxStoredDay itself is accepted.
    if (!device || !day || *day > kMaxStoredDay) continue;
    st.days[{DeviceId{*device}, *day}] = DayCount{
        .sessions_direct = counter(*m, 3),
        .sessions_relayed = counter(*m, 4),
        .sessions_mixed = counter(*m, 5),
        .direct_received = counter(*m, 6),
        .direct_sent = counter(*m, 7),
        .relayed_received = counter(*m, 8),
        .relayed_sent = counter(*m, 9),
    };
    // Stays unset when no record was accepted, and then nothing is pruned. Otherwise the window
    // ends at the newest stored day, not at today: days 100 to 139 leave 110 to 139.
    newest = std::max(newest.value_or(0), *day);
  }
  if (newest) prune(st.days, *newest);
  if (const Array* contacts = top->get_array(11)) {
    for (const Value& v : *contacts) {
      const Map* m = v.as_map();
      if (m == nullptr) continue;
      auto device = m->get_fixed<32>(1);
      auto ms = m->get_uint(2);
      // Assignment, so the last of several records for one device wins.
      if (device && ms) st.contacts[DeviceId{*device}] = *ms;
    }
  }
  return ledger;
}

}  // namespace qor_net::pathcount
