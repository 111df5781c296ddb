#pragma once
// How this device's peer connections travel: finished sessions by path kind
// and bytes on direct and relay paths, per device and UTC day, kept for 30
// days; and when each device was last in contact.
//
// `PathLedger` is a shared handle: copies share one state behind one mutex.
// Every operation holds that mutex for its whole, short, in-memory run.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "qor/net/pathcount/day_count.hpp"
#include "qor/record/formats/ids.hpp"

namespace qor_net::pathcount {

using qor_record::ids::DeviceId;

// Ordered by device, then day.
using DayMap = std::map<std::pair<DeviceId, std::uint64_t>, DayCount>;

// The days kept when `newest` is the latest: `newest` and the 29 before it.
constexpr std::uint64_t kKeptDays = 30;
// Days above this in a stored file are not believed.
constexpr std::uint64_t kMaxStoredDay = 999'999;

// Drops the days before the 30-day window that ends at `newest`; later days
// stay.
void prune(DayMap& days, std::uint64_t newest);

class PathLedger {
 public:
  PathLedger();

  // The device was in contact at `wall_ms`.
  void touch(const DeviceId& device, std::uint64_t wall_ms);
  // Counts one finished session on today's entry.
  void end_session(const DeviceId& device, std::uint64_t wall_ms, PathKind kind);
  // Adds bytes to today's entry; with no bytes it does nothing at all.
  void add_bytes(const DeviceId& device, std::uint64_t wall_ms, bool relayed,
                 std::uint64_t received, std::uint64_t sent);
  std::optional<std::uint64_t> last_contact(const DeviceId& device) const;
  // Whether anything that belongs in the file changed since the last call.
  bool take_dirty();
  // Yesterday's totals over all devices, at most once per day; nothing
  // before the first whole day of the epoch. Does not mark the ledger dirty.
  std::optional<std::pair<std::uint64_t, DayCount>> take_day_to_log(std::uint64_t wall_ms);
  // Per-device sums over the last `days` days including today.
  std::vector<std::pair<DeviceId, DayCount>> totals_by_device(std::uint64_t wall_ms,
                                                              std::uint64_t days) const;
  // Adds another ledger's content. Never holds both ledgers' locks at once.
  void merge(const PathLedger& other);

  // The file form (path-counters.cbor).
  std::vector<std::uint8_t> to_cbor() const;
  // Nothing unless the bytes are a readable version-1 file; records that do
  // not fit are skipped one by one. The ledger read is not dirty.
  static std::optional<PathLedger> from_cbor(std::span<const std::uint8_t> bytes);

  // Copies of the state, for tests and diagnostics.
  DayMap days() const;
  std::map<DeviceId, std::uint64_t> contacts() const;
  std::optional<std::uint64_t> last_logged_day() const;

 private:
  struct State;
  std::shared_ptr<State> st_;
};

// The diagnostics text: a 7-day and a 30-day block, each a total line and
// one line per device.
std::string report_text(const PathLedger& ledger, std::uint64_t wall_ms);

}  // namespace qor_net::pathcount
