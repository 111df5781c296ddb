/*
 * Takes a drive out of the family record and holds two helpers that making and copying use as
 * well. NodeSink writes record entries under this node's signature, and publish_mirror_changed
 * tells listeners that a drive's state has moved. A removal stops the running copy, appends the
 * entry, clears the registry and then announces the change.
 */
#include "qor/state/drives/remove.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "qor/api/events/bus.hpp"
#include "qor/api/fields/fields.hpp"
#include "qor/record/formats/body.hpp"
#include "qor/state/drives/drives.hpp"
#include "qor/state/engine/engine_state.hpp"

namespace qor_state::drives {

std::expected<void, qor_record::record::AppendError> NodeSink::append(
    std::span<const qor_record::body::Item> entries) {
  // A node whose keys are not in place writes for nobody.
  if (!signer_) return std::unexpected(qor_record::record::AppendError::not_member());
  auto appended = record_.append(
      *signer_, std::vector<qor_record::body::Item>(entries.begin(), entries.end()), *clock_);
  if (!appended) return std::unexpected(appended.error());
  return {};
}

void publish_mirror_changed(const EngineState& state, std::string_view drive) {
  const auto& bus = state.events();
  if (!bus) return;
  const auto now = state.config().clock->wall_ms();
  // The bus takes a signed time, so the unsigned clock value is capped at the largest int64
  // instead of wrapping to a negative one.
  bus->publish("mirror.changed",
               static_cast<std::int64_t>(
                   std::min<std::uint64_t>(now, std::numeric_limits<std::int64_t>::max())),
               {{"mirror_id", std::string(drive)}});
}

std::expected<void, ApiError> mirror_remove(const EngineState& state, std::string_view drive) {
  auto home = usb_home(state);
  if (!home) return std::unexpected(home.error());
  const auto recorded = usb_recorded(home->record);
  const auto it =
      std::ranges::find_if(recorded, [&](const RecordedDrive& d) { return d.id.text() == drive; });
  if (it == recorded.end()) return std::unexpected(ApiError::not_found("no such backup drive"));
  const std::string id(drive);
  const auto& usb = state.usb_mirrors();
  // Asked to stop before the removal is recorded. If the append then fails, the drive stays
  // recorded but its copy has still been told to stop.
  usb.cancel(id);
  NodeSink sink(home->record, home->signer, state.config().clock);
  const std::vector<qor_record::body::Item> removal{
      qor_record::body::DriveRemoved{.drive = it->id}.item()};
  if (auto appended = sink.append(removal); !appended)
    return std::unexpected(qor_api::fields::append_error(appended.error()));
  // Reached only once the removal is in the record, so a failed append keeps what the registry
  // knows about the drive.
  usb.forget(id);
  publish_mirror_changed(state, id);
  return {};
}

}  // namespace qor_state::drives
