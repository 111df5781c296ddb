/*
 * Builds and describes the errors of the USB mirror code, and reads the known drives out of the
 * recorded state. An error pairs a kind with a detail whose type depends on that kind: an index
 * error, two sizes or a text. The factories set both together, and code() and message() later
 * fetch the detail by kind, so a kind paired with the wrong detail would make std::get throw.
 * drives() walks the state's keys and joins up to three entries that share one drive id.
 */
#include "qor/roles/usb/error.hpp"

#include <fmt/format.h>

namespace qor_roles::usb {

using qor_record::ids::DriveId;

// The bytes needed go first and the room second; message() and needs_room() rely on that order.
MirrorError MirrorError::disk_full(std::uint64_t needs, std::uint64_t room) {
  return MirrorError(Kind::disk_full, Sizes{needs, room});
}

MirrorError MirrorError::unsupported_disk(std::string fs_name) {
  return MirrorError(Kind::unsupported_disk, std::move(fs_name));
}

// Keeps only the message text, so callers cannot get back to the original append error.
MirrorError MirrorError::record(const qor_record::record::AppendError& e) {
  return MirrorError(Kind::record, e.message());
}

MirrorError MirrorError::not_found(std::string_view what) {
  return MirrorError(Kind::not_found, std::string(what));
}

MirrorError MirrorError::invalid(std::string text) {
  return MirrorError(Kind::invalid, std::move(text));
}

// Looks at the detail, not the kind, and returns the pair as (needed, room). An error without
// sizes gives no value.
std::optional<std::pair<std::uint64_t, std::uint64_t>> MirrorError::needs_room() const {
  if (const auto* s = std::get_if<Sizes>(&detail_)) return *s;
  return std::nullopt;
}

std::string_view MirrorError::code() const {
  // There is no default, so a compiler can warn when a new kind is left out; the return after the
  // switch covers a value outside the enum.
  switch (kind_) {
    case Kind::index: return std::get<IndexError>(detail_).code();
    case Kind::not_plugged_in: return "not_plugged_in";
    case Kind::drive_gone: return "drive_gone";
    case Kind::not_a_mirror: return "not_a_mirror";
    case Kind::already_mirror: return "already_mirror";
    case Kind::other_family: return "other_family";
    case Kind::read_only: return "read_only";
    case Kind::disk_full: return "disk_full";
    case Kind::unsupported_disk: return "unsupported_disk";
    case Kind::already_copying: return "already_copying";
    case Kind::record: return "record_error";
    case Kind::not_found: return "not_found";
    case Kind::invalid: return "invalid";
  }
  return "invalid";
}

std::string MirrorError::message() const {
  // Null unless the detail is a text. The four cases that dereference it are the kinds whose
  // factories above store one.
  const auto* text = std::get_if<std::string>(&detail_);
  switch (kind_) {
    case Kind::index: return std::get<IndexError>(detail_).message();
    case Kind::not_plugged_in: return "the drive is not plugged in";
    case Kind::drive_gone: return "the drive was pulled out";
    case Kind::not_a_mirror: return "this folder is not a Mirror of this family";
    case Kind::already_mirror: return "this drive is already a Mirror";
    case Kind::other_family: return "this folder is a Mirror of another family";
    case Kind::read_only: return "the drive cannot be written to";
    case Kind::disk_full: {
      const auto& s = std::get<Sizes>(detail_);
      return fmt::format("the photos need {} bytes and the drive has room for {}", s.first,
                         s.second);
    }
    case Kind::unsupported_disk:
      return fmt::format("a {} disk cannot be a USB drive Mirror", *text);
    case Kind::already_copying: return "another copy to this drive is running";
    case Kind::record: return fmt::format("the family record could not be written: {}", *text);
    case Kind::not_found: return fmt::format("not found: {}", *text);
    case Kind::invalid: return fmt::format("invalid: {}", *text);
  }
  return {};
}

bool MirrorError::looks_like_pull_out() const {
  switch (kind_) {
    case Kind::not_plugged_in:
    case Kind::drive_gone: return true;
    // A drive that vanishes in mid-copy can also show up as missing paths or failed reads, so
    // these index errors count too. A true result is therefore a hint, not proof.
    case Kind::index: {
      const auto& e = std::get<IndexError>(detail_);
      return e.is_not_found() || e.code() == "io_error";
    }
    default: return false;
  }
}

namespace {

// "drive/<id>/added" -> the id part; none for any other key.
std::optional<std::string_view> added_id(std::string_view key) {
  constexpr std::string_view head = "drive/", tail = "/added";
  // The size test is needed because the two affixes can share a slash: "drive/added" has 11
  // characters and passes both other tests, but 11 - 6 - 6 would wrap around. "drive/ab/added" has
  // 14, which leaves the 2 characters "ab".
  if (key.size() <= head.size() + tail.size() || !key.starts_with(head) || !key.ends_with(tail))
    return std::nullopt;
  return key.substr(head.size(), key.size() - head.size() - tail.size());
}

// The first three numbers are required, and a shorter list or a wrong type means no status at all.
// The fourth is optional and stays 0 when absent, so a three-number entry still reads.
std::optional<DriveStatus> status_of(const qor_record::state::State& state, const DriveId& id) {
  const auto* slot = state.slot(fmt::format("mirror/{}/status", id.text()));
  if (slot == nullptr) return std::nullopt;
  const auto* list = slot->value.as_array();
  if (list == nullptr || list->size() < 3) return std::nullopt;
  const auto a = (*list)[0].as_uint(), b = (*list)[1].as_uint(), c = (*list)[2].as_uint();
  if (!a || !b || !c) return std::nullopt;
  DriveStatus s{*a, *b, *c, 0};
  if (list->size() > 3) {
    if (auto d = (*list)[3].as_uint()) s.skipped = *d;
  }
  return s;
}

}  // namespace

std::vector<RecordedDrive> drives(const qor_record::state::State& state) {
  std::vector<RecordedDrive> out;
  for (const auto& [key, slot] : state.with_prefix("drive/")) {
    const auto id_text = added_id(key);
    // An entry that does not parse is skipped, here and below, so one bad entry does not cost the
    // caller the whole list.
    if (!id_text) continue;
    auto id = DriveId::from_str(*id_text);
    if (!id) continue;
    const auto* list = slot.value.as_array();
    if (list == nullptr || list->size() != 2) continue;
    const auto* name = (*list)[0].as_text();
    const auto* fs = (*list)[1].as_text();
    if (name == nullptr || fs == nullptr) continue;
    RecordedDrive d;
    d.id = *id;
    d.name = *name;
    d.fs = *fs;
    // A removed drive stays in the result with this flag set, so callers that want current drives
    // must test it.
    d.removed = state.contains(fmt::format("drive/{}/removed", id->text()));
    d.status = status_of(state, *id);
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace qor_roles::usb
