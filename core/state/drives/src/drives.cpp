/*
 * Finds out which backup drives the family has and which of them are plugged in now. `usb_home`
 * gathers the library, node, record and device and checks the role; `usb_recorded` reads the
 * drives from the record; `usb_plugged` matches those against mirror folders on the mounted
 * volumes. `usb_find` chains the three for one drive and gives the other operations an opened
 * mirror to work on.
 */
#include "qor/state/drives/drives.hpp"

#include <algorithm>
#include <utility>

#include "qor/library/diskguard/space.hpp"
#include "qor/net/family/membership.hpp"
#include "qor/record/family/record/record.hpp"
#include "qor/roles/usb/layout.hpp"
#include "qor/state/drives/candidates.hpp"
#include "qor/state/drives/drive_files.hpp"
#include "qor/state/engine/engine_state.hpp"

namespace qor_state::drives {

namespace {

constexpr std::string_view kNoFamily = "no family yet: finish first start";

}  // namespace

// The checks run in a fixed order and the first failure is the answer: library, running node,
// record and device, then role.
std::expected<UsbHome, ApiError> usb_home(const EngineState& state) {
  auto library = state.library();
  if (!library) return std::unexpected(library.error());
  auto node = state.running_node();
  if (!node) return std::unexpected(node.error());
  const auto record = state.record();
  const auto me = state.device();
  if (!record || !me) return std::unexpected(ApiError::precondition_failed(kNoFamily));
  // The role is read from the family record itself, not from a local setting, so a role changed
  // there takes effect at the next call.
  const auto role = record->read([&](const qor_record::record::FamilyRecord& r) {
    return qor_net::family::member_role(r, *me);
  });
  if (role != qor_record::state::Role::photo_home)
    return std::unexpected(ApiError::role_not_allowed("only a Photo home manages a backup drive"));
  const auto family = state.node_family();
  // The signer may be null when the node has no family at this moment; users of `UsbHome` must
  // allow for that.
  return UsbHome{std::move(*node), *record, family ? family->signer : nullptr, *me,
                 std::move(*library)};
}

std::vector<RecordedDrive> usb_recorded(const qor_net::shared::SharedRecord& record) {
  auto drives = record.read(
      [](const qor_record::record::FamilyRecord& r) { return qor_roles::usb::drives(r.state()); });
  // Callers can take each drive in the result as current, and an empty result as "no backup
  // drives".
  std::erase_if(drives, [](const RecordedDrive& d) { return d.removed; });
  return drives;
}

// Built anew at each call from the library's present settings, so a changed trash period or disk
// guard reaches the next operation.
std::shared_ptr<const qor_roles::usb::env::Env> usb_env(const EngineState& state,
                                                        const Library& library) {
  const auto& settings = library.settings();
  return std::make_shared<const qor_roles::usb::env::Env>(qor_roles::usb::env::Env{
      .fs = library.safe_fs(),
      .clock = state.config().clock,
      .offset = qor_roles::usb::env::system_offset_min,
      .free_space = qor_library::diskguard::SystemSpace::shared(),
      .disk_guard = settings.disk_guard,
      .trash_days = settings.trash_days,
      .set_file_times = settings.set_file_times,
      .before_read_back = {},
  });
}

std::vector<PluggedDrive> usb_plugged(const EngineState& state, const Library& library,
                                      const std::vector<RecordedDrive>& recorded) {
  const auto env = usb_env(state, library);
  const auto folder = drives_folder(library);
  const auto& family = library.family_info();
  const auto& usb = state.usb_mirrors();
  const bool second = state.second_drive_switch();

  auto volumes = usb_candidates(usb, library.folder(), second);
  if (second) {
    for (auto& volume : second_drive_candidates(usb, library.folder())) {
      // The two candidate lists can name the same volume. Without this check its mirror folders
      // would be opened twice and the drive would appear plugged in twice.
      const bool listed =
          std::ranges::any_of(volumes, [&](const MountInfo& v) { return v.id == volume.id; });
      if (!listed) volumes.push_back(std::move(volume));
    }
  }

  std::vector<PluggedDrive> out;
  for (const auto& volume : volumes) {
    for (auto& [layout, doc] : qor_roles::usb::find_mirror_folders(volume.path)) {
      // Both the family and its genesis must match; a folder that shares only one of them belongs
      // elsewhere.
      if (doc.family != family.family || doc.genesis != family.genesis) continue;
      const bool known = std::ranges::any_of(
          recorded, [&](const RecordedDrive& d) { return d.id.text() == doc.drive; });
      // A folder of this family whose drive is not in the given list, such as a removed one, is
      // passed over.
      if (!known) continue;
      auto opened = UsbMirror::from_parts(env, std::move(layout), std::move(doc), folder);
      // A mirror folder that cannot be opened is left out, so its drive looks unplugged to
      // callers.
      if (opened) out.push_back({volume, std::move(*opened)});
    }
  }
  return out;
}

std::expected<FoundDrive, ApiError> usb_find(const EngineState& state, std::string_view drive) {
  auto home = usb_home(state);
  if (!home) return std::unexpected(home.error());
  const auto recorded = usb_recorded(home->record);
  const bool known =
      std::ranges::any_of(recorded, [&](const RecordedDrive& d) { return d.id.text() == drive; });
  // Asked before the volumes are searched, so that an unknown drive answers 404 and a known but
  // absent one answers 409.
  if (!known) return std::unexpected(ApiError::not_found("no such backup drive"));
  for (auto& plugged : usb_plugged(state, home->library, recorded)) {
    // The first match wins if more than one folder carries this drive id.
    if (plugged.mirror.mirror().drive == drive)
      return FoundDrive{std::move(*home), std::move(plugged.volume), std::move(plugged.mirror)};
  }
  return std::unexpected(ApiError::conflict("the drive is not plugged in")
                             .with_details({{"reason", "not_plugged_in"}}));
}

}  // namespace qor_state::drives
