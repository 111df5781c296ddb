/*
 * Merges what the record says of a drive with what is seen while it is plugged in, giving one view
 * with a state and warnings. describe prefers live figures, falls back on the last recorded status
 * and then derives state and warnings from them; to_json writes the result out.
 */
#include "qor/roles/usb/status.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <string_view>

#include "qor/library/diskguard/reserve.hpp"

namespace qor_roles::usb {

namespace {

// File systems that keep any folder tree the library has.
constexpr std::array<std::string_view, 8> kAlbumFolderSystems = {
    "ntfs", "refs", "apfs", "ext4", "xfs", "hfsplus", "btrfs", "other"};

// Stops at the largest value instead of wrapping: max - 5 plus 10 gives max. A wrapped sum would
// make the free space floor tiny and hide the warning.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// An absent value is written as null, so the key stays present and unknown differs from 0.
template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

DriveView describe(const RecordedDrive& drive, const std::optional<LiveDrive>& live,
                   std::uint64_t now_ms, std::uint64_t warning_days,
                   const qor_library::qordir::DiskGuardSettings& disk_guard) {
  DriveView view;
  view.id = drive.id.text();
  view.name = drive.name;
  view.file_system = drive.fs;
  view.plugged_in = live.has_value();
  if (drive.status) {
    view.last_complete_ms = drive.status->complete_ms;
    // Whole days, rounded down, so 2.9 days count as 2. A clock behind the recorded time gives 0
    // instead of a wrapped huge age. Without a status the age stays empty, which the state below
    // depends on.
    view.age_days =
        now_ms > drive.status->complete_ms ? (now_ms - drive.status->complete_ms) / kDayMs : 0;
  }
  if (live) {
    view.mount = live->mount;
    view.free_bytes = live->free_bytes;
    view.total_bytes = live->total_bytes;
    view.photo_count = live->files;
    view.photos_bytes = live->bytes;
    view.trash_count = live->trash_count;
    view.too_large = live->too_large;
  } else if (drive.status) {
    view.photo_count = drive.status->files;
    view.photos_bytes = drive.status->bytes;
  }

  // The order decides which state wins. A tripped guard hides copying, and age outranks being
  // plugged in: with a warning at 30 days, 31 is "old" even for a live drive, while exactly 30 is
  // not.
  if (live && live->trip)
    view.state = "paused_by_guard";
  else if (live && live->copying)
    view.state = "copying";
  else if (!view.age_days)
    view.state = "first_copy_needed";
  else if (*view.age_days > warning_days)
    view.state = "old";
  else if (live)
    view.state = "up_to_date";
  else
    view.state = "not_plugged_in";

  if (live && drive.fs == "fat32" && view.too_large > 0)
    view.warnings.emplace_back("fat32_4gb_limit");
  // A total of 0 means the volume told no size, so fullness is not judged.
  if (live && live->total_bytes > 0) {
    // With a reserve of 10 GB and a margin of 5 GB, the warning comes below 15 GB free, not at 15.
    const std::uint64_t floor =
        saturating_add(qor_library::diskguard::reserve_for(live->total_bytes, disk_guard),
                       qor_library::diskguard::warn_margin(disk_guard));
    if (live->free_bytes < floor) view.warnings.emplace_back("drive_almost_full");
  }
  // Tests for absence, so fat32 and any name not in the list get the warning.
  if (std::ranges::find(kAlbumFolderSystems, drive.fs) == kAlbumFolderSystems.end()) {
    view.warnings.emplace_back("no_album_folders");
  }
  return view;
}

nlohmann::ordered_json DriveView::to_json() const {
  nlohmann::ordered_json warns = nlohmann::ordered_json::array();
  for (const auto& w : warnings) {
    // This warning becomes an object with a count while the others stay plain strings, so a reader
    // must accept both forms.
    if (w == "fat32_4gb_limit") {
      warns.push_back({{"code", w}, {"too_large_count", too_large}});
    } else {
      warns.push_back(w);
    }
  }
  return {
      {"id", id},
      {"kind", "usb"},
      {"name", name},
      {"mount", or_null(mount)},
      {"plugged_in", plugged_in},
      {"state", state},
      {"last_complete_ms", or_null(last_complete_ms)},
      {"age_days", or_null(age_days)},
      {"photo_count", photo_count},
      {"photos_bytes", photos_bytes},
      {"trash_count", trash_count},
      {"free_bytes", or_null(free_bytes)},
      {"total_bytes", or_null(total_bytes)},
      {"file_system", file_system},
      {"warnings", std::move(warns)},
  };
}

}  // namespace qor_roles::usb
