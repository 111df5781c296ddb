// Files without a photo: a page of them marked by their first bytes, and
// the take-in of all of them. The not-media set remembers files whose head
// showed no photo or video by (row id, size, time), so that one that cannot
// be read right now keeps its mark and one that changed is looked at again.

#include <algorithm>
#include <limits>
#include <mutex>

#include "inner.hpp"
#include "qor/library/scan/places.hpp"
#include "qor/library/scan/take_in.hpp"
#include "qor/media/metadata/head.hpp"
#include "scan_parts.hpp"

namespace qor_library::core {

namespace {

using Key = std::tuple<std::int64_t, std::uint64_t, std::int64_t>;

// Judges files that have no photo by their first bytes, and takes them in as photos on request.
// Both jobs share the not_media set in scan_state, guarded by not_media_mu: the page check adds,
// uses and prunes marks, and the take-in adds those it finds. A mark matches while row id, size
// and time all stay the same. Slow file reads come between short index reads, so a row may have
// changed or gone by the next step, and the code checks for that.
Key key_of(const qor_library::index::FileRow& row) { return {row.id, row.size, row.mtime_ms}; }

// The first path segment decides: "a/b/c.jpg" looks up "a". A file directly in the photo folder
// has no slash and belongs to no person.
bool in_person_folder(const qor_library::owners::EffectiveFolders& owners,
                      std::string_view rel_path) {
  const auto slash = rel_path.find('/');
  return slash != std::string_view::npos &&
         owners.person_by_folder(rel_path.substr(0, slash)).has_value();
}

}  // namespace

// Returns one page of files with a mark for each, plus totals for the whole list. An index error
// ends the call, while a file that cannot be read does not.
Result<UnknownFilesChecked> Library::unknown_files_checked(
    std::uint64_t offset, std::uint64_t limit, std::span<const std::string_view> extensions) const {
  ScanState& state = inner_->scan_state;
  // 1, 2.
  auto overview = with_reader([&](qor_library::index::Index& ix) {
    return ix.unknown_files_overview(offset, limit, extensions);
  });
  if (!overview) return std::unexpected(overview.error());
  std::uint64_t in_person_folders = 0;
  {
    const qor_library::owners::EffectiveFolders owners = folders();
    for (const auto& folder : overview->folders) {
      // Sums the overview's folder counts, with not-media files still included; those are counted
      // in step 5 and subtracted in step 6.
      if (owners.person_by_folder(folder.folder)) in_person_folders += folder.count;
    }
  }

  // 3.
  std::vector<std::optional<qor_library::index::FileRow>> rows;
  rows.reserve(overview->files.size());
  auto looked_up = with_index([&](qor_library::index::Index& ix) -> Result<void> {
    for (const qor_library::index::UnknownFile& file : overview->files) {
      auto row = ix.file_by_id(file.id);
      if (!row) return std::unexpected(row.error());
      // An empty row is pushed too, so that rows[i] keeps belonging to files[i]. Such a file stays
      // marked as possible media.
      rows.push_back(std::move(*row));
    }
    return {};
  });
  if (!looked_up) return std::unexpected(looked_up.error());

  // 4. Heads are read with no lock held.
  UnknownFilesChecked out;
  out.items.reserve(overview->files.size());
  for (std::size_t i = 0; i < overview->files.size(); ++i) {
    bool may_be_media = true;
    if (const auto& row = rows[i]) {
      const auto head = qor_media::metadata::read_head(
          qor_library::scan::disk_path(inner_->config.photo_folder, *row));
      const Key key = key_of(*row);
      // Taken after the head is read and freed before the next file, so a slow disk does not hold
      // up others that need the set.
      std::lock_guard lock(state.not_media_mu);
      if (head == qor_media::metadata::HeadJudgement::NotMedia) {
        state.not_media.insert(key);
        may_be_media = false;
      } else if (!head) {
        // The head could not be read, so the earlier mark decides. With key (7, 100, 5) in the
        // set, an unreadable file 7 stays not media; had its size become 120, the key would not
        // match and it would count as possible media.
        may_be_media = !state.not_media.contains(key);
      } else {
        // The head no longer says not media, so an old mark under the same key must go.
        state.not_media.erase(key);
      }
    }
    // Moves the entry out, so overview->files must not be read after this loop; total and folders
    // remain usable.
    out.items.emplace_back(std::move(overview->files[i]), may_be_media);
  }

  // 5. Keys of files that changed, left the index or got a photo are stale.
  std::vector<Key> keys;
  {
    std::lock_guard lock(state.not_media_mu);
    // A copy is checked, so the index is read without holding not_media_mu. It covers the whole
    // set, including marks from other pages, because the totals are not limited to this page.
    keys.assign(state.not_media.begin(), state.not_media.end());
  }
  const qor_library::owners::EffectiveFolders owners = folders();
  std::uint64_t not_media_in_person_folders = 0;
  std::vector<Key> stale;
  auto counted = with_index([&](qor_library::index::Index& ix) -> Result<void> {
    for (const Key& key : keys) {
      auto row = ix.file_by_id(std::get<0>(key));
      if (!row) return std::unexpected(row.error());
      // The empty test must come first, as the later ones read through the row. Comparing whole
      // keys catches a file whose size or time changed under the same id.
      bool is_stale = !*row || (*row)->state != qor_library::index::file_state::kPresent ||
                      key_of(**row) != key;
      if (!is_stale) {
        auto unknown = ix.unknown_file(std::get<0>(key), extensions);
        if (!unknown) return std::unexpected(unknown.error());
        is_stale = !*unknown;
      }
      if (is_stale) {
        stale.push_back(key);
      } else if (in_person_folder(owners, (*row)->rel_path)) {
        ++not_media_in_person_folders;
      }
    }
    return {};
  });
  if (!counted) return std::unexpected(counted.error());
  {
    std::lock_guard lock(state.not_media_mu);
    // Erases the listed keys one by one instead of replacing the set, so marks added by another
    // thread in the meantime survive.
    for (const Key& key : stale) state.not_media.erase(key);
  }

  // 6.
  out.total = overview->total;
  // The two counts come from separate index reads and may disagree, and unsigned subtraction would
  // wrap. 40 files with 3 marked give 37; 2 files with 3 marked give 0.
  out.in_person_folders = in_person_folders > not_media_in_person_folders
                              ? in_person_folders - not_media_in_person_folders
                              : 0;
  out.not_media_in_person_folders = not_media_in_person_folders;
  return out;
}

Result<TakeInCounts> Library::take_in_unknown_files_with(
    std::span<const std::string_view> extensions,
    const std::function<void(std::uint64_t, std::uint64_t)>& progress) const {
  Inner& in = *inner_;
  // 1, 2.
  std::lock_guard maintenance(in.maintenance_lock);
  // Runs before the listing, so the files are listed from the index as the repair left it.
  if (take_list_repair()) repair_pass([] { return true; });

  // 3.
  const qor_library::scan::ScanContext ctx =
      scan_context(in, folders(), {}, true, std::nullopt, false);

  // 4.
  std::vector<qor_library::index::FileRow> rows;
  auto listed = with_index([&](qor_library::index::Index& ix) -> Result<void> {
    // Offset 0 with the largest limit asks for the whole list in one page.
    auto page = ix.unknown_files(0, std::numeric_limits<std::uint64_t>::max(), extensions);
    if (!page) return std::unexpected(page.error());
    for (const qor_library::index::UnknownFile& file : page->files) {
      auto row = ix.file_by_id(file.id);
      if (!row) return std::unexpected(row.error());
      if (*row) rows.push_back(std::move(**row));
    }
    return {};
  });
  if (!listed) return std::unexpected(listed.error());

  // 5-7.
  qor_library::scan::TakeInFiles files = qor_library::scan::take_in_prepare(std::move(rows), ctx);
  // The files are read before the index lock is taken below, so a long read with progress calls
  // does not block the index.
  std::vector<qor_library::scan::Read> reads =
      qor_library::scan::take_in_read_with(files, ctx, progress);
  qor_library::scan::TakenIn taken;
  {
    // Index first, then deleted_mu: keep this order wherever both are held. Both stay held until
    // the taken-back photos are dealt with, so no other holder sees the rows changed and the
    // deleted list not yet.
    auto writer = lock_index();
    std::lock_guard deleted_lock(in.deleted_mu);
    auto applied = qor_library::scan::take_in_apply(*writer, ctx, std::move(files.pairs),
                                                    std::move(reads), in.deleted_list);
    if (!applied) return std::unexpected(applied.error());
    taken = std::move(*applied);
    if (auto saved = take_back_deleted(*this, in, taken.taken_back); !saved)
      return std::unexpected(saved.error());
  }

  // 8, 9.
  {
    std::lock_guard lock(in.scan_state.not_media_mu);
    // The values must stand in the same order as in key_of, or unknown_files_checked would not
    // find these marks.
    for (const qor_library::scan::NotMediaFile& f : taken.not_media)
      in.scan_state.not_media.insert({f.id, f.size, f.mtime_ms});
  }
  // Serves as a carrier for the two preview lists, the form queue_found_previews takes. It is
  // called once the index and deleted-list locks are free.
  qor_library::scan::ScanReport jobs;
  jobs.jpeg_previews = std::move(taken.jpeg_previews);
  jobs.video_previews = std::move(taken.video_previews);
  queue_found_previews(*this, jobs);

  // 10.
  return TakeInCounts{taken.taken_in, taken.already_photos, taken.changed_or_gone,
                      taken.not_photos_or_videos, files.not_in_a_person_folder};
}

}  // namespace qor_library::core
