#pragma once
// Mirror copies between computers, as one shared object for the engine's
// whole life.
//
// On a Mirror computer `Live` holds what its role loop is doing. On the
// Photo home the registry holds the Mirror and Viewer computers that pull
// from it: fed by the replica service's serving-session events through the
// observer of `watch_sessions`, it knows which are in contact, how far a
// Mirror's copy has come and whether its last pass stopped on its own
// mass-change guard. It keeps each computer's last contact and that flag in
// mirrors-seen.cbor and tells the page through "mirror.changed",
// "viewer.contact" and "mirror.progress".
//
// Copies of `Mirrors` share one state. Every mutex is held only for a
// short change or copy; `store` is taken before `home` when both are held,
// never the other way, and `save` keeps `store` through its file write so
// that two saves never write at once. The family record's lock is never
// held together with `home`. Saving runs on the blocking pool of the
// runtime the copy holds (given at construction or by `on`); without one it
// runs at once and the offline checks do nothing. The runtime is the one
// thing a copy holds of its own: an engine's one `Mirrors` outlives the
// runtimes its nodes run on, and an executor must not outlive its runtime.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "qor/api/events/bus.hpp"
#include "qor/async/asio.hpp"
#include "qor/async/notify.hpp"
#include "qor/clock/clock.hpp"
#include "qor/files/safe_fs.hpp"
#include "qor/library/core/library.hpp"
#include "qor/roles/mirror/roles.hpp"
#include "qor/transfer/replica/handler.hpp"
#include "qor/transfer/replica/pull.hpp"
#include "qor/transfer/sleep_guard/sleep_guard.hpp"

namespace qor_roles::mirror {

using qor_library::core::Library;
using qor_transfer::replica::PullReport;

inline constexpr std::uint64_t kOffAfterMs = 660'000;
// The offline check waits this much past the off time, so that the
// computer surely counts as off when the page reads again.
inline constexpr std::uint64_t kOffCheckSlackMs = 1'000;
// "mirror.progress" at most this often per Mirror (unless a copy is done).
inline constexpr std::uint64_t kProgressQuietMs = 999;
inline constexpr std::string_view kSeenFileName = "mirrors-seen.cbor";

// Takes a mutex of this object. A task that failed while holding one left
// its data as it was; the next holder goes on with it.
inline std::unique_lock<std::mutex> lock(std::mutex& mu) { return std::unique_lock(mu); }

// A Mirror's copy in hand, from its serving session's latest progress.
struct CopyProgress {
  std::uint64_t listed_files = 0;
  std::uint64_t listed_bytes = 0;
  std::uint64_t asked_files = 0;
  std::uint64_t asked_bytes = 0;
  std::uint64_t stored_files = 0;
  std::uint64_t stored_bytes = 0;

  bool operator==(const CopyProgress&) const = default;
};

// One computer that pulls from this one. Times are wall-clock ms.
struct SeenMirror {
  std::optional<std::uint64_t> last_seen_ms;  // a session opened or closed
  std::optional<CopyProgress> progress;
  // Bytes the Mirror lacked by the family record when tracking began.
  std::optional<std::uint64_t> expected_bytes;
  std::optional<std::uint64_t> last_progress_ms;  // "mirror.progress" last sent
  std::uint32_t sessions = 0;                     // open now
  bool seen_this_run = false;
  bool paused_by_guard = false;

  bool operator==(const SeenMirror&) const = default;
};

struct HomeSeen {
  std::optional<std::uint64_t> watch_started_ms;  // set once
  std::uint64_t off_after_ms = kOffAfterMs;
  std::map<DeviceId, SeenMirror> computers;
};

// This computer's own pulls as a Mirror; the role loop is its one writer.
struct Live {
  std::optional<std::uint64_t> last_complete_ms;
  std::optional<std::string> reason;
  std::optional<std::pair<DeviceId, std::string>> from;
  PullReport report;
  std::string state = "waiting";
  std::uint64_t passes = 0;
};

struct SeenStore {
  std::filesystem::path path;
  // The library's writer: its own-changes note keeps the folder watcher off
  // the file.
  qor_files::SafeFs writer;
};

// One pulling computer at a moment. `online` none: not known yet.
struct SeenView {
  std::optional<bool> online;
  std::optional<std::uint64_t> off_since_ms;
  std::optional<CopyProgress> progress;
  std::uint64_t total_bytes = 0;
  bool paused_by_guard = false;

  bool operator==(const SeenView&) const = default;
};

// The bytes a copy is measured against: what was asked, or else what was
// listed, bounded by what the Mirror was known to lack.
std::uint64_t copy_total(const CopyProgress& p, std::optional<std::uint64_t> expected_bytes);

// The library's photo bytes when they can be read.
using LibraryBytes = std::function<std::optional<std::uint64_t>()>;
LibraryBytes library_bytes_of(qor_library::core::WeakLibrary library);

class Mirrors {
 public:
  // `runtime`: where offline checks run and whose blocking pool saves.
  explicit Mirrors(std::optional<qor_async::asio::any_io_executor> runtime = std::nullopt);
  // A copy sharing this one's state whose saves and offline checks run on
  // `runtime`, for what lives no longer than that runtime (a node's session
  // observer).
  Mirrors on(qor_async::asio::any_io_executor runtime) const;

  // ---- this computer's own pulls ----
  void set(const std::function<void(Live&)>& change) const;
  Live live() const;
  // This computer's own mirror state for the page: `status` is its recorded
  // status, `trash_count` the entries of its mirror trash.
  nlohmann::json json(const Library& library, std::uint64_t trash_count,
                      const std::optional<RecordedStatus>& status) const;
  // Wakes the Mirror role loop; at most one wake-up waits for it.
  qor_async::Notify wake() const;

  // ---- the registry's file ----
  // Reads mirrors-seen.cbor of the library's cache folder and merges it,
  // keeping what this run has seen; from now on saves go there.
  void load(const Library& library, std::uint64_t now_ms) const;
  void load_from(std::filesystem::path file, qor_files::SafeFs writer, std::uint64_t now_ms) const;
  void save() const;
  void save_soon() const;
  // Live back to its defaults, the registry emptied, no saving until the
  // next load. Nothing is published or written.
  void clear() const;
  void forget(const DeviceId& device) const;

  // ---- the registry ----
  std::optional<std::uint64_t> last_seen(const DeviceId& device) const;
  SeenView live_view(const DeviceId& device, std::uint64_t now_ms) const;
  // A copy of one entry, for tests and diagnostics.
  std::optional<SeenMirror> entry(const DeviceId& device) const;

  // The observer of the replica service's serving sessions on the Photo
  // home; each event goes on to `next` afterwards.
  qor_transfer::replica::ReplicaObserver watch_sessions(
      std::shared_ptr<qor_api::events::EventBus> bus, qor_clock::SharedClock clock,
      SharedRecord record, const Library& library,
      qor_transfer::replica::ReplicaObserver next) const;
  qor_transfer::replica::ReplicaObserver watch_sessions(
      std::shared_ptr<qor_api::events::EventBus> bus, qor_clock::SharedClock clock,
      SharedRecord record, LibraryBytes library_bytes,
      qor_transfer::replica::ReplicaObserver next) const;
  // Gives back the class the node measured.
  qor_transfer::replica::PathProbe path_probe() const;

  static void note_session(qor_api::events::EventBus& bus, std::uint64_t at_ms,
                           const DeviceId& device);
  static void note_viewer_session(qor_api::events::EventBus& bus, std::uint64_t at_ms,
                                  const DeviceId& device);
  // After `wait_ms` + 1 s publishes `type` for the device, unless it is gone,
  // has a session open or was in contact after `last_ms`.
  void tell_when_off_as(std::shared_ptr<qor_api::events::EventBus> bus,
                        qor_clock::SharedClock clock, const DeviceId& device, std::uint64_t last_ms,
                        std::uint64_t wait_ms, std::string type) const;

  struct Inner;

 private:
  std::shared_ptr<Inner> inner_;
  std::optional<qor_async::asio::any_io_executor> runtime_;
};

// What the Mirror role's tasks share.
struct MirrorEnv {
  Mirrors mirrors;
  std::shared_ptr<qor_api::events::EventBus> bus;
  qor_clock::SharedClock clock;
  qor_transfer::sleep_guard::SharedGuard sleep;
};

// "mirror.changed" with {"state": the state word of `Live` now}; every call
// publishes.
void publish(const MirrorEnv& env);

// One Mirror computer as the backup list shows it.
nlohmann::json mirror_item(const DeviceId& device, std::string_view name,
                           const std::optional<RecordedStatus>& status, std::uint64_t now_ms,
                           std::uint64_t warning_days, const SeenView& view,
                           std::optional<std::uint64_t> library_bytes);

}  // namespace qor_roles::mirror
