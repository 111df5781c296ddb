// The road of files from another computer of the family, and of photos
// put back from a drive when the person asked for them.

#include <fmt/format.h>
#include <sys/stat.h>

#include <span>
#include <vector>

#include "inner.hpp"
#include "qor/library/replica/item.hpp"
#include "qor/library/replica/paths.hpp"
#include "qor/media/metadata/facts.hpp"
#include "qor/media/previews/jobs.hpp"
#include "qor/text/utf8.hpp"
#include "store_group.hpp"
#include "store_parts.hpp"

namespace qor_library::core {

namespace fs = std::filesystem;
namespace ix = qor_library::index;
using qor_record::ids::Hash32;

namespace {

// Turns a finished incoming file into a stored photo: the bytes go into a person folder and a
// draft of the index rows is filled in. Pulled files go through store_tickets; a photo asked back
// is placed and settled right here under placement_lock. place_replica either answers at once, for
// a refusal or a duplicate, or leaves a draft that must be settled before the photo counts as
// stored. lacks and holds answer by hash from the same deleted list and photo status.
inline constexpr std::string_view kNotInPersonFolder =
    "a file's path is not inside a person folder";

// stat follows links, so a link to a regular file counts. A path that cannot be read gives false,
// the same as a missing one.
bool regular_file(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A photo deleted here is refused, unless the person asked for it back.
// Taking it off the list of deleted photos once it is back.
Result<void> take_off_deleted_list(Inner& in, const qor_files::SafeFs& sfs, const Hash32& hash) {
  // Held across the removal and the save, so the list in memory and the one on disk change as one
  // step for others that take this lock.
  std::lock_guard deleted(in.deleted_mu);
  auto removed = in.deleted_list.remove(hash);
  // A hash that is not listed is a success and writes nothing, which makes a second call for the
  // same photo cheap.
  if (!removed) return {};
  if (auto saved = in.deleted_list.save(in.paths.deleted_here, sfs); !saved) {
    // The save failed, so the entry goes back and the photo still counts as deleted, as the file
    // on disk says.
    in.deleted_list.insert(hash, std::move(*removed));
    return saved;
  }
  return {};
}

}  // namespace

Result<StoreOutcome> Library::store_replica(qor_library::incoming::Finished finished,
                                            const qor_library::replica::ReplicaItem& item) const {
  return store_replica_inner(std::move(finished), item, false);
}

Result<StoreOutcome> Library::store_replica_inner(qor_library::incoming::Finished finished,
                                                  const qor_library::replica::ReplicaItem& item,
                                                  bool asked) const {
  // A pull's files go with every other store's, in groups that share their
  // flushes and their index transaction.
  if (!asked) {
    // The ticket keeps a pointer to item, not a copy, so item must outlive the call. The answer is
    // read without a check: store_tickets has to have filled it by the time it returns.
    StoreTicket ticket{std::move(finished), std::nullopt, std::nullopt, &item};
    store_tickets(std::span<StoreTicket>(&ticket, 1));
    return std::move(*ticket.answer);
  }
  // A photo asked back from a drive comes alone, and is off the list of
  // deleted photos before it is recorded and again once its rows are in.
  Inner& in = *inner_;
  const qor_files::SafeFs sfs(in.own_changes);
  // Held from the choice of a name until the rows are settled, so the steps in between are not
  // split by another holder of this lock.
  std::lock_guard placement(in.placement_lock);
  StoreTicket ticket{std::move(finished), std::nullopt, std::nullopt, &item};
  std::vector<StoreDraft> drafts(1);
  auto placed = place_replica(*this, in, ticket, drafts[0], true);
  if (!placed) return std::unexpected(std::move(placed.error()));
  // An outcome here means place_replica finished the matter itself and left no draft to settle.
  if (*placed) return std::move(**placed);
  std::vector<std::optional<Result<StoreOutcome>>> answers(1);
  StoreTicket* const group[1] = {&ticket};
  settle_drafts(drafts, answers, group);
  if (answers[0] && *answers[0]) {
    // Reached after a successful settle. If the hash is no longer listed this does nothing; if a
    // delete listed it again in the meantime, it is removed again.
    if (auto r = take_off_deleted_list(in, sfs, ticket.finished.hash); !r)
      return std::unexpected(r.error());
  }
  return std::move(*answers[0]);
}

// The result has three forms: an error, an outcome that is final, or nullopt, which means draft is
// filled and the caller must settle it. The steps run from cheap checks to the move, so a refusal
// or a duplicate leaves the photo folder untouched.
Result<std::optional<StoreOutcome>> place_replica(const Library& library, Inner& in,
                                                  StoreTicket& ticket, StoreDraft& draft,
                                                  bool asked) {
  const qor_files::SafeFs sfs(in.own_changes);
  const qor_library::incoming::Finished& finished = ticket.finished;
  const qor_library::replica::ReplicaItem& item = *ticket.replica;
  const std::int64_t now = store_parts::wall_now(in.config.clock);
  const Hash32 hash = finished.hash;

  // The path comes from another computer, so it is checked before any folder is built from it. On
  // refusal the received part is discarded as well.
  auto safe = qor_library::replica::safe_rel_path(item.rel_path);
  if (!safe) {
    if (auto r = store_parts::discard(sfs, finished); !r) return std::unexpected(r.error());
    return std::unexpected(IndexError(IndexError::Invalid{std::string(kNotInPersonFolder)}));
  }

  auto known = store_parts::known_photo(library, in, hash);
  if (!known) return std::unexpected(known.error());
  const std::optional<ix::PhotoRow>& photo = known->photo;
  const bool listed_deleted = known->listed_deleted;
  // Either sign of deletion is enough, the list or the row's status. A photo asked back skips this
  // test.
  if (!asked && (listed_deleted || (photo && photo->status == ix::photo_status::kDeletedHere))) {
    if (auto r = store_parts::discard(sfs, finished); !r) return std::unexpected(r.error());
    return StoreOutcome{StoreOutcome::RefusedDeleted{hash}};
  }

  std::vector<ix::FileRow> rows;
  {
    // The index lock covers the read alone and is free again before the disk is touched below.
    auto guard = library.lock_index();
    auto read = guard->files_by_hash(hash);
    if (!read) return std::unexpected(read.error());
    rows = std::move(*read);
  }
  if (photo && photo->status == ix::photo_status::kHere) {
    for (const auto& row : rows) {
      if (row.state != ix::file_state::kPresent) continue;
      // For a photo asked back, a row that says present is not enough: the file must lie in a
      // person folder and be there on disk. Otherwise the received bytes would be thrown away
      // while the person still has no file.
      if (asked && (row.area != ix::file_area::kPersonFolder ||
                    !regular_file(store_parts::under(in.config.photo_folder, row.rel_path)))) {
        continue;
      }
      if (auto r = store_parts::discard(sfs, finished); !r) return std::unexpected(r.error());
      // The third value, true, says the photo was already here; the path is that of the file
      // already held, not the one item asked for.
      return StoreOutcome{StoreOutcome::Stored{row.rel_path, hash, true, false}};
    }
  }
  // True when an existing photo row comes back to life. A missing photo gives true on either road;
  // one marked here whose file has vanished gives true when asked and false on a pull. No photo
  // row, or one marked elsewhere, gives false, and a full row is built below.
  const bool restored = photo && (photo->status == ix::photo_status::kMissing ||
                                  (asked && (photo->status == ix::photo_status::kDeletedHere ||
                                             photo->status == ix::photo_status::kHere)));

  std::vector<ix::FileRow> drop;
  for (const auto& row : rows) {
    const bool gone = row.state == ix::file_state::kGone || row.state == ix::file_state::kMissing;
    // For a photo marked here, reaching this point when asked means no such row had its file on
    // disk. Present rows outside the person folders are kept.
    const bool lost_here =
        asked && row.state == ix::file_state::kPresent && row.area == ix::file_area::kPersonFolder;
    if (gone || lost_here) drop.push_back(row);
  }

  // Read while the bytes are still at part_path, since placing them moves the file away. The name
  // passed is the one from item's path, not the part's own.
  const qor_media::metadata::FileFacts facts =
      qor_media::metadata::read_facts_named(finished.part_path, safe->file);
  qor_library::incoming::PartCapture hint;
  // Zero stands for no known time, so the hint stays unset instead of claiming 1970.
  if (item.capture_ms != 0) hint.taken_ms = item.capture_ms;
  hint.file_mtime_ms = item.mtime_ms;
  hint.offset_min = item.capture_offset_min;
  const qor_media::metadata::Capture capture =
      qor_media::metadata::resolve(facts.dates, hint, now, *in.config.zone);

  std::string rel_folder;
  for (const auto& part : safe->folders) {
    if (!rel_folder.empty()) rel_folder += '/';
    rel_folder += part;
  }
  const fs::path folder = store_parts::under(in.config.photo_folder, rel_folder);
  const qor_library::names::FileName clean = qor_library::names::FileName::clean(safe->file);

  // A copy may be found in another folder under the same owner, so path and rel_path are then
  // taken from it and not from folder.
  auto copy =
      library.find_unrecorded_copy(hash, finished.size, folder, rel_folder, clean, safe->file);
  fs::path placed;
  std::string rel_path;
  if (copy) {
    placed = copy->path;
    rel_path = copy->rel_path;
  } else {
    auto taken = in.taken_names.take(folder);
    store_parts::FreeNames names(clean, safe->file, taken);
    // The folder is flushed once for the group, before any of it answers.
    auto moved = sfs.place_unflushed(finished.part_path, folder, names);
    if (!moved) return std::unexpected(moved.error());
    placed = std::move(*moved);
    in.taken_names.give_back(folder, std::move(taken), placed.filename().native());
    // The index gets a valid UTF-8 form of the name, while placed keeps the exact bytes on disk.
    // The name is read back from placed because it may differ from the one asked for.
    rel_path =
        store_parts::join_rel(rel_folder, qor_text::to_valid_utf8(placed.filename().native()));
    // Set when a file was really moved in; a found copy leaves it empty, as no folder entry
    // changed here.
    draft.renamed_into = folder;
  }

  // Off the deleted-here list before the rows say the photo is here, and
  // once more after (by the caller), in case a delete raced the store.
  if (asked) {
    if (auto r = take_off_deleted_list(in, sfs, hash); !r) return std::unexpected(r.error());
  }

  auto stat = settle_placed(sfs, library.settings().set_file_times, capture, placed, draft);
  if (!stat) return std::unexpected(stat.error());

  qor_library::incoming::Record& record = draft.record;
  record.path = rel_path;
  record.hash = hash;
  record.size = finished.size;
  record.stored_ms = now;
  record.phone = item.source_device;
  record.person = item.person;
  record.k = asked ? qor_library::incoming::kTakenBack : qor_library::incoming::kFromComputer;

  store_parts::StoredRows& out = draft.rows;
  out.drop = std::move(drop);
  out.reuse_same_path = false;
  out.rel_path = rel_path;
  out.path = placed;
  out.stat = *stat;
  out.hash = hash;
  out.now_ms = now;
  out.restored = restored;
  // A restored photo already has its row, so none is built from this file.
  if (!restored) {
    out.photo = store_parts::photo_row(hash, finished.size, facts, capture, safe->file, now);
    out.photo.person = item.person;
    out.photo.source_device = item.source_device;
    out.photo.source = ix::photo_source::kComputer;
    // What the file itself says wins, and item fills the gaps. Latitude and longitude are filled
    // separately, as are width and height.
    if (!out.photo.lat_e7 && item.coords) out.photo.lat_e7 = item.coords->first;
    if (!out.photo.lon_e7 && item.coords) out.photo.lon_e7 = item.coords->second;
    if (!out.photo.width) out.photo.width = item.width;
    if (!out.photo.height) out.photo.height = item.height;
    if (!out.photo.duration_ms) out.photo.duration_ms = item.duration_ms;
  }
  draft.found_copy = copy.has_value();
  // A file whose type could not be told counts as not JPEG.
  draft.jpeg = facts.mime && *facts.mime == "image/jpeg";
  draft.orientation = facts.orientation.value_or(1);
  draft.video = false;
  draft.stored = StoreOutcome::Stored{rel_path, hash, false, restored};
  return std::nullopt;
}

// Not the opposite of holds: a deleted photo gives false in both, and one marked elsewhere or
// missing gives true in both. Deleted photos count as not lacking, which agrees with the refusal
// in place_replica.
Result<bool> Library::lacks(const Hash32& hash) const {
  {
    // The scope frees deleted_mu before the index is used. take_in_unknown_files_with takes the
    // index lock first and deleted_mu second, so holding this one while waiting for the index
    // could deadlock.
    std::lock_guard deleted(inner_->deleted_mu);
    if (inner_->deleted_list.contains(hash)) return false;
  }
  auto photo = with_index([&](ix::Index& ix) { return ix.photo(hash); });
  if (!photo) return std::unexpected(photo.error());
  if (!*photo) return true;
  const auto status = (*photo)->status;
  return status == ix::photo_status::kElsewhere || status == ix::photo_status::kMissing;
}

// Asks whether the photo is known and not deleted, not whether its file is on this disk: a row
// marked missing or elsewhere still gives true.
Result<bool> Library::holds(const Hash32& hash) const {
  {
    std::lock_guard deleted(inner_->deleted_mu);
    if (inner_->deleted_list.contains(hash)) return false;
  }
  auto photo = with_index([&](ix::Index& ix) { return ix.photo(hash); });
  if (!photo) return std::unexpected(photo.error());
  if (!*photo) return false;
  return (*photo)->status != ix::photo_status::kDeletedHere;
}

}  // namespace qor_library::core
