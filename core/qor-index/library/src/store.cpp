// The road of files from phones, sealed drops and camera imports.

#include <fmt/format.h>

#include <limits>

#include "inner.hpp"
#include "qor/index/media/facts.hpp"
#include "qor/index/previews/jobs.hpp"
#include "qor/text/utf8.hpp"
#include "store_parts.hpp"

namespace qor_index::library {

namespace fs = std::filesystem;
namespace ix = qor_index::index;
using qor_log::ids::Hash32;
using qor_log::ids::PersonId;

// Packs the values into one record and passes it to the overload that takes a record. Camera
// imports give no `phone`, and `kind` tells the two roads apart.
void Library::record_received(std::string_view rel_path, const Hash32& hash, std::uint64_t size,
                              std::int64_t now_ms, std::optional<PersonId> person,
                              std::optional<qor_log::ids::DeviceId> phone,
                              std::uint8_t kind) const {
  received::Record record;
  record.path = std::string(rel_path);
  record.hash = hash;
  record.size = size;
  record.stored_ms = now_ms;
  record.phone = phone;
  record.person = person;
  record.k = kind;
  // The list's own road: a list that lost its file is made whole first.
  record_received(record);
}

Result<StoreOutcome> Library::store(incoming::Finished finished) const {
  return store_from(std::move(finished), std::nullopt);
}

// Settles duplicates first, then picks a folder, places the file, notes it in the received list,
// writes the index rows, and only then clears the incoming files and queues a preview. A refused
// or already held photo is a normal outcome; errors are for steps that failed.
Result<StoreOutcome> Library::store_from(incoming::Finished finished,
                                         std::optional<CameraTarget> camera) const {
  Inner& in = *inner_;
  const fsx::SafeFs sfs(in.own_changes);
  // Held to the end, so two arrivals of the same bytes cannot both find the hash unknown: the
  // second looks only once the first has finished.
  std::lock_guard placement(in.placement_lock);
  const std::int64_t now = store_parts::wall_now(in.config.clock);
  const Hash32 hash = finished.hash;

  auto known = store_parts::known_photo(*this, in, hash);
  if (!known) return std::unexpected(known.error());
  const std::optional<ix::PhotoRow>& photo = known->photo;
  const bool listed_deleted = known->listed_deleted;
  // Either sign of a deletion is enough, the list or the photo row, so a deleted photo does not
  // come back by being sent again.
  if (listed_deleted || (photo && photo->status == ix::photo_status::kDeletedHere)) {
    if (auto r = store_parts::discard(sfs, finished); !r) return std::unexpected(r.error());
    return StoreOutcome{StoreOutcome::RefusedDeleted{hash}};
  }

  // Also without a photo row: rows of these bytes that stand for no file
  // any more are dropped by the store.
  std::vector<ix::FileRow> rows;
  {
    // The index is locked only for this read. The block ends before the file's facts are read and
    // before the index is locked again for the rows.
    auto guard = lock_index();
    auto read = guard->files_by_hash(hash);
    if (!read) return std::unexpected(read.error());
    rows = std::move(*read);
  }
  // A duplicate needs both a photo that is here and a present file row. With the status alone the
  // loop finds nothing and the file is stored after all.
  if (photo && photo->status == ix::photo_status::kHere) {
    for (const auto& row : rows) {
      if (row.state != ix::file_state::kPresent) continue;
      if (auto r = store_parts::discard(sfs, finished); !r) return std::unexpected(r.error());
      return StoreOutcome{StoreOutcome::Stored{row.rel_path, hash, true, false}};
    }
  }
  const bool restore = photo && photo->status == ix::photo_status::kMissing;

  const media::FileFacts facts =
      media::read_facts_named(finished.part_path, finished.meta.file_name);
  const std::string stored = names::stored_name(finished.meta.file_name, hash.text(), facts.ext);
  const dates::Capture capture = dates::resolve(
      facts.dates, finished.meta.capture.value_or(incoming::PartCapture{}), now, *in.config.zone);

  // A camera target decides the person, even when it names none. A person id that does not parse
  // leaves this empty, and the file goes under "Person/Device".
  std::optional<PersonId> person;
  if (camera) {
    person = camera->person;
  } else if (finished.meta.person) {
    if (auto parsed = PersonId::from_str(*finished.meta.person)) person = *parsed;
  }

  // Rows of the hash that stand for no file any more; a restore goes back
  // where the first of them was.
  std::vector<ix::FileRow> drop;
  for (const auto& row : rows) {
    if (row.state == ix::file_state::kGone || row.state == ix::file_state::kMissing)
      drop.push_back(row);
  }
  std::string rel_folder;
  std::optional<std::string> fixed_name;
  // An old path "A/B/c.jpg" gives folder "A/B" and fixed name "c.jpg"; one without a slash goes
  // straight into the photo folder. A restore with no dropped row takes its folder from the
  // current names, as a new photo does.
  if (restore && !drop.empty()) {
    const std::string& old = drop.front().rel_path;
    const std::size_t slash = old.rfind('/');
    if (slash == std::string::npos) {
      fixed_name = old;
    } else {
      rel_folder = old.substr(0, slash);
      fixed_name = old.substr(slash + 1);
    }
  } else {
    folders::EffectiveFolders owners;
    {
      // Copied under the lock, so both look-ups below see one set of names even if a rename
      // replaces it meanwhile.
      std::shared_lock lock(in.folders_mu);
      owners = in.folders;
    }
    std::string person_folder = "Person";
    std::string device_folder = "Device";
    if (person) {
      if (auto f = owners.person_folder(*person)) person_folder = std::move(*f);
      std::optional<std::string> d =
          camera ? owners.device_folder(*person, folders::FolderOwner(camera->source))
                 : owners.phone_folder(*person, finished.device);
      if (d) device_folder = std::move(*d);
    }
    const auto [year, month] = capture.folders();
    rel_folder = fmt::format("{}/{}/{}/{}", person_folder, device_folder, year, month);
  }
  const fs::path folder = store_parts::under(in.config.photo_folder, rel_folder);
  const names::FileName clean = names::FileName::clean(stored);

  // A copy found on disk is adopted where it lies, and the incoming part stays until the rows are
  // written. A restore skips the search.
  std::optional<FoundCopy> copy;
  if (!restore)
    copy = find_unrecorded_copy(hash, finished.size, folder, rel_folder, clean, std::nullopt);

  fs::path placed;
  std::string rel_path;
  if (copy) {
    placed = copy->path;
    rel_path = copy->rel_path;
  } else {
    auto taken = in.taken_names.take(folder);
    store_parts::FreeNames names(clean, fixed_name, taken);
    auto moved = sfs.place(finished.part_path, folder, names);
    if (!moved) return std::unexpected(moved.error());
    placed = std::move(*moved);
    in.taken_names.give_back(folder, std::move(taken), placed.filename().native());
    // The index path must be valid text, while `placed` keeps the exact name on disk for opening
    // the file.
    rel_path =
        store_parts::join_rel(rel_folder, qor_text::to_valid_utf8(placed.filename().native()));
  }

  // Comes before the stat, so that the recorded facts include the new modification time. Failing
  // to set it does not stop the store.
  if (settings().set_file_times && !capture.date_unknown)
    (void)sfs.set_modified(placed, capture.utc_ms);
  auto stat = store_parts::placed_stat(placed);
  if (!stat) return std::unexpected(stat.error());

  if (camera) {
    record_received(rel_path, hash, finished.size, now, person, std::nullopt,
                    received::kFromCamera);
  } else {
    record_received(rel_path, hash, finished.size, now, person, finished.device,
                    received::kFromPhone);
  }

  store_parts::StoredRows out;
  out.drop = std::move(drop);
  out.reuse_same_path = true;
  out.rel_path = rel_path;
  out.path = placed;
  out.stat = *stat;
  out.hash = hash;
  out.now_ms = now;
  out.restored = restore;
  // A restore leaves `out.photo` at its defaults and relies on the `restored` flag.
  if (!restore) {
    out.photo = store_parts::photo_row(hash, finished.size, facts, capture, stored, now);
    out.photo.person = person;
    if (camera) {
      out.photo.source = ix::photo_source::kCamera;
    } else {
      out.photo.source = ix::photo_source::kPhone;
      out.photo.source_device = finished.device;
    }
  }
  {
    // One guard covers reading the scan generation and writing the rows, so no other writer can
    // change it in between.
    auto guard = lock_index();
    auto generation = guard->meta_i64("scan_generation");
    if (!generation) return std::unexpected(generation.error());
    out.scan_gen = *generation;
    if (auto r = store_parts::write_rows(*guard, out); !r) return std::unexpected(r.error());
  }

  // Placing already moved the part away; only an adopted copy leaves one to remove. An error
  // before this point keeps the meta file.
  if (copy) {
    if (auto r = sfs.remove_file(finished.part_path); !r) return std::unexpected(r.error());
  }
  if (auto r = sfs.remove_file(finished.meta_path); !r) return std::unexpected(r.error());

  if (facts.mime && *facts.mime == "image/jpeg") {
    in.preview_worker->push_dated(previews::JpegJob{placed, hash, facts.orientation.value_or(1)},
                                  previews::kNewest);
  } else if (camera && facts.media == media::MediaKind::Video) {
    queue_video_preview(hash, placed);
  }
  return StoreOutcome{StoreOutcome::Stored{rel_path, hash, false, restore}};
}

}  // namespace qor_index::library
