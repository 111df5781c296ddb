/*
 * Lists the trash of a plugged backup drive and restores photos from it. A restore has two stages:
 * the drive first puts the photos back among its own copies, then each one is offered to the
 * library of the Photo home. The answer reports both stages for each photo, and events tell
 * listeners what changed. Both entry points go through `usb_find`, so they need a recorded drive
 * that is plugged in.
 */
#include "qor/state/drives/drive_trash.hpp"

#include <algorithm>
#include <limits>
#include <variant>
#include <vector>

#include "qor/api/events/bus.hpp"
#include "qor/applog/event.hpp"
#include "qor/roles/usb/trash.hpp"
#include "qor/state/computers/this_mirror.hpp"
#include "qor/state/drives/drives.hpp"
#include "qor/state/drives/errors.hpp"
#include "qor/state/drives/remove.hpp"
#include "qor/state/engine/engine_state.hpp"

namespace qor_state::drives {

namespace {

constexpr std::string_view kTrashLog = "qor_api::state::mirrors";

// The body's hash texts; non-text elements are passed over.
std::expected<std::vector<qor_record::ids::Hash32>, ApiError> asked_hashes(
    const nlohmann::json& body) {
  const auto it = body.is_object() ? body.find("hashes") : body.end();
  // An absent `hashes` or one that is not an array is refused, while an empty array passes as an
  // empty list.
  if (!body.is_object() || it == body.end() || !it->is_array())
    return std::unexpected(ApiError::bad_field("hashes", "required"));
  std::vector<qor_record::ids::Hash32> out;
  for (const auto& element : *it) {
    if (!element.is_string()) continue;
    auto hash = qor_record::ids::Hash32::from_str(element.get_ref<const std::string&>());
    // One malformed text refuses the whole request. The caller reads the hashes before it touches
    // the drive, so nothing has been restored by then.
    if (!hash) return std::unexpected(ApiError::bad_request("bad hash"));
    out.push_back(*hash);
  }
  return out;
}

// What the library did with one photo put back on the drive.
nlohmann::json back_home(const UsbHome& home, const UsbMirror& drive,
                         const qor_roles::usb::trash::Restored& restored, std::uint64_t& added) {
  // By now the photo is back on the drive. A failure from here on changes only this item's
  // `photo_home` and does not stop the photos after it.
  nlohmann::json item{{"hash", restored.hash.text()}, {"path", restored.path}};
  const auto failed = [&] {
    qor_applog::warn(kTrashLog,
                     "a photo restored on the drive could not be copied back to the Photo home",
                     {qor_applog::text("hash", restored.hash.text())});
    item["photo_home"] = "failed";
    return item;
  };
  // The path is looked up again by hash, because the copy to read is the one the restore has just
  // put back.
  const auto file = drive.file_for(restored.hash);
  if (!file) return failed();
  auto back = home.library.take_back_from_copy(restored.hash, *file, restored.path, home.device);
  if (!back) return failed();
  namespace db = qor_library::core::drive_back;
  if (const auto* stored = std::get_if<db::Stored>(&*back)) {
    // Only a photo newly stored in the library counts towards `added`; one that was already there
    // must not make the event claim a new photo.
    ++added;
    item["photo_home"] = "copied";
    item["photo_path"] = stored->rel_path;
  } else if (std::holds_alternative<db::AlreadyHere>(*back)) {
    item["photo_home"] = "already_here";
  } else {
    item["photo_home"] = "no_room";
  }
  return item;
}

}  // namespace

std::expected<nlohmann::json, ApiError> mirror_trash(const EngineState& state,
                                                     std::string_view drive) {
  auto found = usb_find(state, drive);
  if (!found) return std::unexpected(found.error());
  const auto env = usb_env(state, found->home.library);
  auto items = nlohmann::json::array();
  for (const auto& entry : qor_roles::usb::trash::DriveTrash(found->mirror.layout(), *env).list())
    items.push_back(qor_state::computers::trash_item(entry));
  // The whole trash goes out in one answer, so there is no further page to point to.
  return nlohmann::json{{"items", std::move(items)}, {"next_cursor", nullptr}};
}

std::expected<nlohmann::json, ApiError> mirror_restore(const EngineState& state,
                                                       std::string_view drive,
                                                       const nlohmann::json& body) {
  auto found = usb_find(state, drive);
  if (!found) return std::unexpected(found.error());
  // Checked after the drive is found: an unknown or unplugged drive is reported ahead of a bad
  // body.
  const auto hashes = asked_hashes(body);
  if (!hashes) return std::unexpected(hashes.error());
  // An error of the restore as a whole ends the request here, before the library is asked or an
  // event is sent.
  auto report = found->mirror.restore(found->home.device, *hashes);
  if (!report) return std::unexpected(mirror_error(report.error()));

  std::uint64_t added = 0;
  auto restored = nlohmann::json::array();
  for (const auto& r : report->restored)
    restored.push_back(back_home(found->home, found->mirror, r, added));
  auto not_found = nlohmann::json::array();
  for (const auto& h : report->not_found) not_found.push_back(h.text());

  // The library's event is sent only when it gained a photo, and only if there is a bus to send it
  // on.
  if (const auto& bus = state.events(); bus && added > 0) {
    // The clock is unsigned and the event time signed, so the value is capped at the largest
    // signed one before the cast instead of turning negative.
    const auto now = static_cast<std::int64_t>(std::min<std::uint64_t>(
        state.config().clock->wall_ms(), std::numeric_limits<std::int64_t>::max()));
    bus->publish("photos.changed", now,
                 {{"added", added}, {"gone", 0}, {"changed", 0}, {"rebuild", false}});
  }
  // Sent even when the library gained nothing, since the restore concerns the drive's own content
  // as well.
  publish_mirror_changed(state, drive);
  return nlohmann::json{{"restored", std::move(restored)}, {"not_found", std::move(not_found)}};
}

}  // namespace qor_state::drives
