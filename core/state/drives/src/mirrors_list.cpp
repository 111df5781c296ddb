// The drive list of the page's drive screen and the candidate lists of
// volumes a backup drive may be made on.

#include <optional>
#include <utility>

#include "qor/library/diskguard/space.hpp"
#include "qor/record/family/record/record.hpp"
#include "qor/roles/mirror/mirrors.hpp"
#include "qor/roles/mirror/roles.hpp"
#include "qor/roles/usb/status.hpp"
#include "qor/roles/usb/trash.hpp"
#include "qor/state/drives/candidates.hpp"
#include "qor/state/drives/drive_files.hpp"
#include "qor/state/drives/drive_list.hpp"
#include "qor/state/drives/drives.hpp"
#include "qor/state/engine/engine_state.hpp"
#include "qor/state/engine/own_mirrors.hpp"

namespace qor_state::drives {

namespace {

using qor_record::ids::DeviceId;
using qor_record::state::Role;
using qor_roles::usb::guard::Trip;

// The Photo home's own pause of photo intake, as a drive's trip.
std::optional<Trip> library_trip(const Library& library, std::uint64_t now_ms) {
  // The pause carries no time of its own, so at_ms is the moment of asking. A pause without
  // details still gives a trip, with zero counts, because an empty result would mean that nothing
  // is paused.
  if (!library.mass_change_paused()) return std::nullopt;
  const auto trip = library.mass_change_trip();
  if (!trip) return Trip{.at_ms = now_ms, .changed_files = 0, .files_total = 0, .examples = {}};
  return Trip{.at_ms = now_ms,
              .changed_files = trip->changed,
              .files_total = trip->tracked,
              .examples = trip->examples};
}

// 0 when the index cannot be read: a list with a wrong total beats none.
std::uint64_t photo_bytes(const Library& library) {
  const auto totals = library.photo_totals();
  return totals ? totals->bytes : 0;
}

// Gathers what the candidate lists need to judge a volume: the library's folder and size, its disk
// guard setting, the family's identity and the drives already recorded.
CandidateFacts facts_of(const UsbHome& home) {
  const auto& family = home.library.family_info();
  return CandidateFacts{.library_folder = home.library.folder(),
                        .needs_bytes = photo_bytes(home.library),
                        .disk_guard = home.library.settings().disk_guard,
                        .family = family.family,
                        .genesis = family.genesis,
                        .drives = usb_recorded(home.record)};
}

}  // namespace

// Builds an item for each recorded drive by joining three sources: the record, the volumes plugged
// in now and the run registry. Drives that are not plugged in are listed too, without live facts.
// The other computers that hold copies follow at the end.
std::expected<nlohmann::json, ApiError> mirrors_list(const EngineState& state) {
  auto home = usb_home(state);
  if (!home) return std::unexpected(home.error());
  const Library& library = home->library;
  const auto recorded = usb_recorded(home->record);
  const auto plugged = usb_plugged(state, library, recorded);
  // Read once, so all drives in this answer are judged against the same moment.
  const std::uint64_t now = state.config().clock->wall_ms();
  const auto& settings = library.settings();
  const auto paused = library_trip(library, now);
  const auto& usb = state.usb_mirrors();
  const auto folder = drives_folder(library);
  const auto space = qor_library::diskguard::SystemSpace::shared();
  const auto env = usb_env(state, library);
  // Empty optional and empty list differ: the first says this computer has no second drives
  // switched on, the second that none is tagged.
  std::optional<std::vector<std::string>> second_tags;
  if (state.second_drive_switch()) second_tags = read_second_drive_tags(folder);

  auto items = nlohmann::json::array();
  for (const auto& drive : recorded) {
    const std::string id = drive.id.text();
    // Stays empty for a drive that is not plugged in, and describe then works from the record
    // alone.
    std::optional<qor_roles::usb::LiveDrive> live;
    std::optional<bool> plugged_internal;
    // Plugged volumes are matched by the drive id in their mirror document, not by mount path. The
    // first match wins, so a drive found twice yields one item.
    for (const auto& p : plugged) {
      if (p.mirror.mirror().drive != id) continue;
      const auto room = drive_space(*space, p.mirror.layout().root, p.volume);
      const auto& last_pass = p.mirror.mirror().last_pass;
      auto trip = p.mirror.guard().triggered();
      // The drive's own trip is shown first; the library's pause fills in for drives without one.
      // With the library paused, a plugged drive therefore shows a trip even if its own guard is
      // quiet.
      if (!trip) trip = paused;
      // A drive that has not finished a pass has no last_pass and shows 0 files and 0 bytes.
      // trash_count comes from the drive itself, so it is known only while the drive is plugged
      // in.
      live = qor_roles::usb::LiveDrive{
          .mount = p.volume.path.string(),
          .trip = std::move(trip),
          .free_bytes = room.free_bytes,
          .total_bytes = room.total_bytes,
          .files = last_pass ? last_pass->files : 0,
          .bytes = last_pass ? last_pass->bytes : 0,
          .trash_count = qor_roles::usb::trash::DriveTrash(p.mirror.layout(), *env).count(),
          .too_large = too_large_count(usb.last(id), drive.fs, last_pass),
          .copying = usb.is_running(id),
      };
      // Kept outside the inner loop because the kind keys are added for unplugged drives as well;
      // there it stays empty, which is not the same as false.
      plugged_internal = p.volume.internal;
      break;
    }
    const auto view = qor_roles::usb::describe(drive, live, now, settings.mirror_warning_days,
                                               settings.disk_guard);
    auto item = nlohmann::json(view.to_json());
    add_drive_kind_keys(item, library.safe_fs(), folder, id, plugged_internal, second_tags);
    items.push_back(std::move(item));
  }
  for (auto& item : computer_mirror_items(state)) items.push_back(std::move(item));
  return nlohmann::json{{"items", std::move(items)}};
}

// Lists the family's other computers that hold the mirror role. It needs the record but not the
// library, so unlike mirrors_list it gives a usable answer on a computer without one, and an empty
// array when there is no record.
nlohmann::json computer_mirror_items(const EngineState& state) {
  struct Named {
    DeviceId id;
    std::string name;
  };
  auto items = nlohmann::json::array();
  const auto record = state.record();
  const auto me = state.device();
  if (!record) return items;
  // Ids and names are copied into Named inside the read, so nothing below refers to the record's
  // internal state after the read has ended.
  const auto computers = record->read([&](const qor_record::record::FamilyRecord& r) {
    std::vector<Named> out;
    for (const auto& d : r.state().devices()) {
      // Former members, this device and other roles are passed over. If this device's id is not
      // known yet, no entry can be recognised as its own.
      if (!d.member || (me && d.id == *me) ||
          d.role_code != static_cast<std::uint64_t>(Role::mirror))
        continue;
      out.push_back({d.id, d.name.value_or("")});
    }
    return out;
  });
  // Leaves before the photo totals and the live view are fetched, since nobody would use them.
  if (computers.empty()) return items;

  const auto library = state.library();
  // Without a library there are no settings to ask, so the warning falls back to 14 days, and the
  // byte total below to 0.
  const std::uint64_t warning_days = library ? library->settings().mirror_warning_days : 14;
  const std::uint64_t now = state.config().clock->wall_ms();
  const std::uint64_t bytes = library ? photo_bytes(*library) : 0;
  // Taken once before the loop, so the computers are all described from the same view.
  const auto seen = qor_state::online::own_mirrors(state);
  for (const auto& c : computers) {
    items.push_back(qor_roles::mirror::mirror_item(
        c.id, c.name, qor_roles::mirror::recorded_status(*record, c.id), now, warning_days,
        seen.live_view(c.id, now), bytes));
  }
  return items;
}

// The switch is passed on to the answer rather than refusing the call, because USB candidates
// exist with or without second drives.
std::expected<nlohmann::json, ApiError> mirrors_removable(const EngineState& state) {
  auto home = usb_home(state);
  if (!home) return std::unexpected(home.error());
  return removable_answer(state.usb_mirrors(), facts_of(*home), state.second_drive_switch());
}

std::expected<nlohmann::json, ApiError> mirrors_second_drives(const EngineState& state) {
  // Checked before the home is looked up, so a computer with the switch off gives the same not
  // found whatever state its library is in.
  if (!state.second_drive_switch()) return std::unexpected(ApiError::not_found("not found"));
  auto home = usb_home(state);
  if (!home) return std::unexpected(home.error());
  return second_drives_answer(state.usb_mirrors(), facts_of(*home), true);
}

}  // namespace qor_state::drives
