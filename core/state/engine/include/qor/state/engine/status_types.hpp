#pragma once
// The per-phone numbers behind the status and the device list, and the
// reasons the busy marker names.

#include <cstdint>
#include <optional>
#include <vector>

#include "qor/record/formats/ids.hpp"
#include "qor/state/phones/live.hpp"

namespace qor_state {

// One phone of the family, gathered fresh for each call.
struct PhoneNumber {
  qor_record::ids::DeviceId device_id{};
  // The platform code the family record keeps (1 android, 2 ios, ...).
  std::optional<std::uint64_t> platform;
  // The live record's last backup, else the newest photo received from it.
  std::optional<std::int64_t> last_backup_ms;
  // Photos from this phone here; none while the index is rebuilt or its
  // totals could not be read.
  std::optional<std::uint64_t> stored_here;
  std::optional<qor_state::phones::PhoneLive> live;
  // The statistics as shown; present exactly when `live` is.
  std::optional<qor_state::phones::PhoneStats> stats;
  bool online = false;
  // to_copy + not_looked_at as last reported, before the running backup's
  // progress is taken off.
  std::uint64_t reported_waiting = 0;
  // Photos from this phone the index held when that report came.
  std::optional<std::uint64_t> stored_at_report;

  // Photos still waiting on the phone; none without `stats`. The smaller of
  // the shown count and the reported count less what was stored since.
  std::optional<std::uint64_t> waiting() const;
};

struct PhoneNumbers {
  std::vector<PhoneNumber> phones;  // in the family record's device order
  std::uint64_t photos_safe = 0;
  bool counting = false;  // the index is being rebuilt
};

// Why the engine is busy, in the order of the codes.
enum class BusyReason : std::uint8_t { backup = 0, camera_import = 1, restore = 2 };

}  // namespace qor_state
