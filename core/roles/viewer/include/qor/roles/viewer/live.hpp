#pragma once
// What a Viewer computer is doing now, shared by its role loop, its rounds,
// its on-demand fetches and the page's status answers: one object for the
// engine's life, in memory only, back to its defaults only on start over.
//
// Copies of `ViewerLive` share one state, behind three separate locks that
// are never held together: the live record's mutex (held for one change or
// one copy, never across a wait, I/O or another lock), the fetch-lock
// table's mutex, and `viewer_lock`, which guards no data here and keeps the
// engine state's edits of the kept list apart. A task that failed while
// holding one left its data as it was; the next holder goes on with it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "qor/api/errors/api_error.hpp"
#include "qor/api/events/bus.hpp"
#include "qor/async/notify.hpp"
#include "qor/async/semaphore.hpp"
#include "qor/clock/clock.hpp"
#include "qor/library/core/library.hpp"
#include "qor/record/formats/ids.hpp"
#include "qor/roles/viewer_kept/kept.hpp"
#include "qor/roles/viewer_kept/plan.hpp"
#include "qor/transfer/replica/pull.hpp"
#include "qor/transfer/sleep_guard/sleep_guard.hpp"

namespace qor_roles::viewer {

using qor_library::core::Library;
using qor_record::ids::DeviceId;
using qor_record::ids::Hash32;
using qor_transfer::replica::PullReport;

inline constexpr std::string_view kViewerChanged = "viewer.changed";

// The state words.
inline constexpr std::string_view kWaiting = "waiting";
inline constexpr std::string_view kSyncing = "syncing";
inline constexpr std::string_view kUpToDate = "up_to_date";
inline constexpr std::string_view kCopyingAlbums = "copying_albums";
inline constexpr std::string_view kDiskFull = "disk_full";
inline constexpr std::string_view kPausedByGuard = "paused_by_guard";
// The reason shown while the removal guard holds kept copies back.
inline constexpr std::string_view kMassChange = "mass_change";

// The live record. Times are ms since the epoch; counters count since the
// engine started.
struct Live {
  // When the catalogue was last brought fully up to date.
  std::optional<std::uint64_t> last_complete_ms;
  // When a round last asked for missing small previews.
  std::optional<std::uint64_t> previews_asked_ms;
  std::optional<std::string> reason;
  // The Photo home the state is about, with its name.
  std::optional<std::pair<DeviceId, std::string>> from;
  // The catalogue round's latest progress, and the kept-albums copy's.
  PullReport round_report;
  PullReport kept_report;
  std::string state{kWaiting};
  // Rounds that reached their end, complete or not.
  std::uint64_t passes = 0;
  std::uint64_t copies_removed = 0;
  // Copies of albums no longer kept that wait for a Photo home to confirm
  // it holds their photos.
  std::uint64_t copies_waiting = 0;

  bool operator==(const Live&) const = default;
};

class ViewerLive {
 public:
  ViewerLive();

  // Runs the change on the record under its mutex. The change never blocks
  // and does no I/O.
  void set(const std::function<void(Live&)>& change) const;
  // A copy of the record.
  Live live() const;
  // Start over: the record back to its defaults, then the fetch-lock table
  // emptied. The kept-list lock, the wake and the waits stay; nothing is
  // published.
  void clear() const;

  // The per-photo fetch locks of originals: one permit per photo. The
  // table holds one reference to each lock, every asker one more while it
  // waits or fetches. The photo's lock is made on first use.
  std::shared_ptr<qor_async::Semaphore> fetch_lock(const Hash32& hash) const;
  // After a fetch of the photo ended and its asker dropped the lock: the
  // entry goes when only the table holds it, so that a request still
  // waiting on it is never passed by a newcomer with a lock of its own.
  void fetch_done(const Hash32& hash) const;
  std::size_t fetch_locks() const;

  // Serialises the edits of the kept list (viewer.json).
  std::mutex& viewer_lock() const;
  // Wakes the Viewer role loop; a wake given while nobody waits ends the
  // next wait at once, and several such wakes count as one.
  qor_async::Notify wake() const;

  // The role loop's wait before its next pass: shorter after a pass in
  // which some round failed or did not complete.
  std::chrono::milliseconds wait_after(bool trouble) const;

  // The page's answer of the Viewer state, from the open library and the
  // kept list as the caller loaded it. It never fails: what cannot be read
  // counts as 0 or none. Reads the library's files: run on the blocking
  // pool.
  nlohmann::json json(const Library& library, const qor_roles::viewer_kept::Kept& kept) const;

  struct Inner;

 private:
  std::shared_ptr<Inner> inner_;
};

// What a Viewer's rounds ask of the engine state while it exists.
class ViewerEngine {
 public:
  virtual ~ViewerEngine() = default;
  // Photos came into the catalogue: the album watchers look again.
  virtual void photos_arrived() = 0;
  // The kept albums' plan of this round, made under the kept-albums lock;
  // none when nothing is kept and no kept copy lies here. Blocks: run on
  // the blocking pool.
  virtual std::expected<std::optional<qor_roles::viewer_kept::KeptRound>, qor_api::errors::ApiError>
  viewer_kept_plan() = 0;
};

// What the Viewer's tasks share.
struct ViewerEnv {
  ViewerLive live;
  std::shared_ptr<qor_api::events::EventBus> bus;
  qor_clock::SharedClock clock;
  // The engine state while it exists; none once the engine stops (an
  // empty function counts as gone).
  std::function<std::shared_ptr<ViewerEngine>()> engine{};
  // Keeps the computer awake while catalogue passes move data; none holds
  // nothing.
  qor_transfer::sleep_guard::SharedGuard sleep{};
};

// The engine state of `env` now, or none.
std::shared_ptr<ViewerEngine> engine_of(const ViewerEnv& env);

// The clock's wall-clock ms, capped at the largest signed 64-bit value.
std::int64_t now_i64(const qor_clock::Clock& clock);

// "viewer.changed" with {"state": the live state word now} (never the
// guard's override); every call publishes.
void publish(const ViewerEnv& env);

// The cache limit of the family setting in GiB: 0 unless a positive finite
// number.
std::uint64_t cache_limit_bytes(double view_cache_gb);

}  // namespace qor_roles::viewer
