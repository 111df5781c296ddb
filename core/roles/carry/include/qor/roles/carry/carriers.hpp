#pragma once
// The Photo home's live state of its carry pulls: one entry per Viewer it
// pulled from, shown to the page and announced with "carry.changed", and
// the take-now signal that wakes the pulls.
//
// Copies of `Carriers` share one state for the engine's whole life. The
// mutex is held only to change one entry or to copy the map; JSON is built
// from the copy. Entries are never removed one by one: only `clear` (start
// over) empties the map.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "qor/api/events/bus.hpp"
#include "qor/async/notify.hpp"
#include "qor/clock/clock.hpp"
#include "qor/record/formats/ids.hpp"
#include "qor/transfer/replica/pull.hpp"
#include "qor/transfer/sleep_guard/sleep_guard.hpp"

namespace qor_roles::carry {

using qor_record::ids::DeviceId;
using qor_transfer::replica::PullReport;

inline constexpr std::string_view kCarryChanged = "carry.changed";

// The last pull from one Viewer. A new entry has no state until the start
// of its first pull, which is always the first change made to it.
struct PullLive {
  std::string name;
  std::string state;  // "copying", "done" or "waiting"
  std::optional<std::string> error;
  PullReport report;

  bool operator==(const PullLive&) const = default;
};

class Carriers {
 public:
  Carriers();

  // Changes the Viewer's entry, made first when missing, under the lock.
  void set(const DeviceId& viewer, const std::function<void(PullLive&)>& change) const;
  // A copy of every entry, in the order of the ids' bytes.
  std::map<DeviceId, PullLive> entries() const;
  // {"role": "photo_home", "viewers": [...]}, one object per entry.
  nlohmann::json json() const;
  void clear() const;
  // Take now: a signal given while the pulls do not wait is kept (one at
  // most) and ends their next wait at once.
  qor_async::Notify wake() const;

  struct Inner;

 private:
  std::shared_ptr<Inner> inner_;
};

// What the engine hands the carry pulls.
struct CarryEnv {
  Carriers carriers;
  std::shared_ptr<qor_api::events::EventBus> events;
  qor_clock::SharedClock clock;
  // Called after a pull stored at least one photo.
  std::function<void()> arrived;
  qor_transfer::sleep_guard::SharedGuard sleep_guard;
};

// "carry.changed" with {"state": state} at the clock's wall time.
void publish(const CarryEnv& env, std::string_view state);

}  // namespace qor_roles::carry
