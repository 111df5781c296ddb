// The record and pairing watches, and the small reads the family's
// bring-up shares.
#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "qor/api/events/bus.hpp"
#include "qor/applog/event.hpp"
#include "qor/async/task.hpp"
#include "qor/library/volume/volume.hpp"
#include "qor/record/family/record/record.hpp"
#include "qor/record/formats/body.hpp"
#include "qor/state/engine/engine_state.hpp"
#include "qor/state/engine/online.hpp"

namespace qor_state::online {

namespace {

using WatchBus = std::shared_ptr<qor_api::events::EventBus>;

// Clamps before the cast: a reading above the signed 64-bit maximum would otherwise turn into a
// negative time in the published events.
std::int64_t online_wall_ms(const qor_clock::Clock& clock) {
  constexpr auto cap = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(clock.wall_ms(), cap));
}

// Decides which entries reach the key 0 read in devices_of. A type missing here produces neither
// device.changed nor record.changed.
bool about_a_device(std::uint64_t type) {
  namespace code = qor_record::body::code;
  return type == code::kDeviceAdded || type == code::kDeviceRemoved || type == code::kRoleChanged ||
         type == code::kDeviceRenamed;
}

// Holds only the bus and the clock: the record outlives the engine state's
// handles, and the watch must not keep the state alive.
boost::asio::awaitable<void> record_watch(
    WatchBus bus, qor_clock::SharedClock clock,
    qor_async::broadcast::Receiver<qor_net::shared::NewEntriesItem> rx,
    std::shared_ptr<std::atomic<bool>> ended) {
  for (;;) {
    auto item = co_await rx.recv();
    // The flag is looked at only after recv returns, so setting it does not wake a waiting watch;
    // the next item does, and that item is dropped unpublished. A null flag means the watch ends
    // only with the channel.
    if (ended && ended->load()) co_return;
    if (!item) {
      // Falling behind the sender is survivable: the watch goes on with the next item it can get,
      // and device events for the skipped entries are not made up later. Any other receive error
      // ends the coroutine.
      if (item.error().kind() == qor_async::Error::Kind::lagged) continue;
      co_return;
    }
    const auto devices = devices_of((*item)->entries);
    // Without a bus the loop still takes items off the channel; it just has nothing to tell. A
    // batch with no device entries ends here too, so record.changed is not sent for it.
    if (devices.empty() || !bus) continue;
    // One time for the whole batch: two devices changed together give two device.changed events
    // and one record.changed, all three with the same stamp.
    const auto at = online_wall_ms(*clock);
    for (const auto& device : devices) {
      bus->publish("device.changed", at, {{"device_id", device.text()}});
    }
    bus->publish("record.changed", at, {{"areas", nlohmann::json::array({"devices"})}});
  }
}

boost::asio::awaitable<void> pairing_watch(WatchBus bus, qor_clock::SharedClock clock,
                                           qor_net::pairing::StatusRx rx) {
  for (;;) {
    // A false answer is the only way out of this loop; unlike the record watch there is no
    // separate flag to stop it.
    if (!co_await rx.changed()) co_return;
    // The copy is taken under the value's lock and published after it.
    const auto status = rx.borrow_and_update();
    if (!status || !bus) continue;
    bus->publish("pairing.changed", online_wall_ms(*clock),
                 {{"pairing_id", pairing_id_text(status->id)},
                  {"state", std::string(qor_net::pairing::state_wire_name(status->state))}});
  }
}

}  // namespace

// Lists the devices named by device entries, once each and in order of first mention: entries
// about A, B and A again give A, B. Entries of other types, or whose key 0 is absent or not a
// 32-byte string, are passed over without an error.
std::vector<qor_record::ids::DeviceId> devices_of(
    const std::vector<qor_record::entry::Entry>& entries) {
  std::vector<qor_record::ids::DeviceId> out;
  for (const auto& entry : entries) {
    if (!about_a_device(entry.type())) continue;
    const auto* key = entry.body().get_u(0);
    const auto* bytes = key ? key->as_bytes() : nullptr;
    // The length must be checked before the copy below, which writes as many bytes as the entry
    // carries into the id's fixed array.
    if (!bytes || bytes->size() != 32) continue;
    qor_record::ids::DeviceId id;
    std::copy(bytes->begin(), bytes->end(), id.bytes.begin());
    if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
  }
  return out;
}

// Lowercase hex without padding, so 255 becomes pr_ff and 10 becomes pr_a.
std::string pairing_id_text(std::uint64_t id) { return fmt::format("pr_{:x}", id); }

// The state is used only to fetch the bus and the clock; the coroutine gets those two and no
// pointer to the state. The task is detached, so its end comes from the channel or the ended flag,
// not from a handle.
void spawn_record_watch(const boost::asio::any_io_executor& ex, std::shared_ptr<EngineState> state,
                        qor_async::broadcast::Receiver<qor_net::shared::NewEntriesItem> rx,
                        std::shared_ptr<std::atomic<bool>> ended) {
  qor_async::spawn(
      ex, record_watch(state->events(), state->config().clock, std::move(rx), std::move(ended)))
      .detach();
}

void spawn_pairing_watch(const boost::asio::any_io_executor& ex, std::shared_ptr<EngineState> state,
                         qor_net::pairing::StatusRx rx) {
  qor_async::spawn(ex, pairing_watch(state->events(), state->config().clock, std::move(rx)))
      .detach();
}

std::uint64_t role_code_of(const qor_record::record::FamilyRecord& record,
                           const qor_record::ids::DeviceId& device) {
  // A device with no role code in the record reads as 1, which role_byte_of then turns into 0.
  return record.state().role_code(device).value_or(1);
}

// Shifts codes 1 to 5 down to 0 to 4. Everything outside that range also becomes 0, so 5 gives 4
// while 6 and 0 both give 0, the same byte as code 1.
std::uint8_t role_byte_of(std::uint64_t code) {
  return code >= 1 && code <= 5 ? static_cast<std::uint8_t>(code - 1) : 0;
}

qor_library::diskguard::SharedSpaceSource space_source() {
  return std::make_shared<const qor_library::diskguard::SystemSpace>();
}

std::shared_ptr<const qor_files::trash::Trash> trash_source() {
  return qor_files::trash::SystemTrash::shared();
}

// The three observers are set before the scan is started, so the first scan already has someone to
// report to. They capture the bus and the clock by value and not the state, so the library holding
// them does not keep the engine state alive.
std::optional<qor_library::watch::Watcher> start_watcher(const std::shared_ptr<EngineState>& state,
                                                         const Library& library,
                                                         const std::filesystem::path& folder) {
  const WatchBus bus = state->events();
  const auto clock = state->config().clock;
  library.set_scan_observer(
      std::make_shared<const std::function<void(const qor_library::scan::ScanReport&, bool)>>(
          [bus, clock](const qor_library::scan::ScanReport& r, bool rebuild) {
            if (!bus) return;
            // Photos that came back count as added and missing ones as gone: 3 new and 2 restored
            // are sent as added 5.
            bus->publish("photos.changed", online_wall_ms(*clock),
                         {{"added", r.photos_added + r.restored},
                          {"gone", r.gone + r.missing},
                          {"changed", r.content_changed},
                          {"rebuild", rebuild}});
          }));
  library.set_scan_progress_observer(
      std::make_shared<const std::function<void(std::uint64_t, bool)>>(
          [bus, clock](std::uint64_t added, bool rebuild) {
            if (!bus) return;
            // Progress shares the event name with the final report; the scanning field tells them
            // apart. Only the added count is known at this point, so gone and changed are sent as
            // 0.
            bus->publish("photos.changed", online_wall_ms(*clock),
                         {{"added", added},
                          {"gone", 0},
                          {"changed", 0},
                          {"rebuild", rebuild},
                          {"scanning", true}});
          }));
  library.set_video_previews_observer(
      std::make_shared<const std::function<void(const qor_media::previews::VideoBatch&)>>(
          [bus, clock](const qor_media::previews::VideoBatch& batch) {
            if (!bus || batch.made == 0) return;
            bus->publish("previews.ready", online_wall_ms(*clock), {{"count", batch.made}});
          }));
  const auto volume = qor_library::volume::volume_of(folder);
  auto watcher = library.start_watcher_and_scan(volume.network);
  if (!watcher) {
    qor_applog::warn("qor_api::state",
                     "the file watcher did not start; changes made outside the app are not seen "
                     "this launch",
                     {qor_applog::text("error", watcher.error().message())});
    // A watcher that fails to start is logged and not passed on as an error. The observers set
    // above stay in place on the library.
    return std::nullopt;
  }
  return std::move(*watcher);
}

}  // namespace qor_state::online
