/*
 * Turns a listed volume into a backup drive and hands back its id with a registered first copy
 * that is ready to run. A request passes through the kind check, the volume lookup and the refusal
 * rules before anything is written. Then the drive is made on the volume and in the family record,
 * its local notes are stored, the change is announced and the copy is registered. The make lock is
 * held through all of this.
 */
#include "qor/state/drives/make.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "qor/record/family/record/record.hpp"
#include "qor/roles/usb/make.hpp"
#include "qor/state/drives/drive_files.hpp"
#include "qor/state/drives/drives.hpp"
#include "qor/state/drives/errors.hpp"
#include "qor/state/drives/remove.hpp"
#include "qor/state/drives/volume_rules.hpp"
#include "qor/state/engine/engine_state.hpp"

namespace qor_state::drives {

namespace {

constexpr std::string_view kUsbKind = "usb_drive";
constexpr std::string_view kSecondKind = "second_drive";

// The pointer leads into body and is good only while body lives. A key that is present with a JSON
// null gives a non-null pointer, so callers still have to check the type.
const nlohmann::json* field(const nlohmann::json& body, const char* key) {
  if (!body.is_object()) return nullptr;
  const auto it = body.find(key);
  return it == body.end() ? nullptr : &*it;
}

// Whether the make is of a second drive, or the answer that ends it.
std::expected<bool, ApiError> make_kind(const nlohmann::json& body, bool switch_on) {
  const auto* kind = field(body, "kind");
  const bool second = kind != nullptr && kind->is_string() && *kind == kSecondKind;
  // A computer without second drives does not admit they exist.
  if (second && !switch_on) return std::unexpected(ApiError::not_found("not found"));
  // With the switch on, a missing kind, null and "usb_drive" all mean a USB drive, while 5 or
  // "tape" is refused. With the switch off, those two are ignored and also make a USB drive.
  if (switch_on && kind != nullptr && !kind->is_null() && !second &&
      !(kind->is_string() && *kind == kUsbKind))
    return std::unexpected(ApiError::bad_field("kind", "unknown"));
  return second;
}

// Tells a usable name from a blank one: "" and " \t" give false, " a" gives true.
bool has_non_space(const std::string& text) {
  return std::ranges::any_of(text, [](unsigned char c) {
    return c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f';
  });
}

}  // namespace

std::expected<MadeDrive, ApiError> mirror_make(const EngineState& state,
                                               const nlohmann::json& body) {
  const auto& usb = state.usb_mirrors();
  // Held until return, so two requests cannot both pass the checks below and then make the same
  // volume a drive.
  std::lock_guard making(usb.make_lock());

  const bool switch_on = state.second_drive_switch();
  const auto second = make_kind(body, switch_on);
  if (!second) return std::unexpected(second.error());

  auto home = usb_home(state);
  if (!home) return std::unexpected(home.error());

  const auto* drive_id = field(body, "drive_id");
  if (drive_id == nullptr || !drive_id->is_string())
    return std::unexpected(ApiError::bad_field("drive_id", "required"));

  // Only a listed volume is made a drive: the id is never taken as a path.
  const auto volumes = *second ? usb.second_mounts() : usb.mounts();
  // get_ref needs a JSON string, which the check just above has made sure of.
  const auto volume = std::ranges::find_if(
      volumes, [&](const MountInfo& v) { return v.id == drive_id->get_ref<const std::string&>(); });
  if (volume == volumes.end()) return std::unexpected(ApiError::not_found("no such drive"));

  // On the USB path the switch also decides whether physical disks are compared.
  const auto refused = *second ? second_drive_refusal(usb, home->library, *volume)
                               : usb_path_refusal(usb, home->library, *volume, switch_on);
  if (refused) {
    return std::unexpected(ApiError::validation_failed("this drive cannot be a backup drive")
                               .with_details({{"reason", std::string(*refused)}}));
  }

  qor_roles::usb::MakeRequest request;
  request.root = volume->path;
  // The ids are copied out inside the read. Removed drives go along in a list of their own, so the
  // make can tell them from active ones.
  for (const auto& d : home->record.read([](const qor_record::record::FamilyRecord& r) {
         return qor_roles::usb::drives(r.state());
       })) {
    (d.removed ? request.removed_drives : request.active_drives).push_back(d.id.text());
  }
  const auto* name = field(body, "name");
  // A name that is absent, not a string or blank falls back to the default; one that is used keeps
  // its surrounding spaces.
  request.name = name != nullptr && name->is_string() && has_non_space(name->get<std::string>())
                     ? name->get<std::string>()
                     : default_drive_name(volume->label, *second, volume->internal);
  if (const auto* folder = field(body, "folder"); folder != nullptr && folder->is_string())
    request.folder = folder->get<std::string>();
  const auto& family = home->library.family_info();
  request.family = family.family;
  request.genesis = family.genesis;
  request.fs = volume->file_system;
  request.device = home->device;
  const auto totals = home->library.photo_totals();
  // An unreadable total becomes 0, so it does not stop the make by itself.
  request.needs_bytes = totals ? totals->bytes : 0;

  NodeSink sink(home->record, home->signer, state.config().clock);
  const auto drives = drives_folder(home->library);
  auto made =
      qor_roles::usb::make_it_a_mirror(usb_env(state, home->library), drives, request, sink);
  if (!made) return std::unexpected(mirror_error(made.error()));

  // Copied out now because *made is moved into the pending run further down.
  std::string id = made->mirror().drive;
  // The tag and the internal flag are stored before the event goes out, so a page that reloads the
  // list on it finds them in place.
  if (*second) write_second_drive_tag(home->library.safe_fs(), drives, id);
  remember_internal(home->library.safe_fs(), drives, id, volume->internal);
  publish_mirror_changed(state, id);
  // The drive is already made and announced here, so an error from this step does not undo it.
  auto run = usb_pending(state, std::move(*made), *home);
  if (!run) return std::unexpected(run.error());
  return MadeDrive{std::move(id), std::move(*run)};
}

}  // namespace qor_state::drives
