// Delete plans. The disk is looked at inside the caller's read transaction;
// a delete plans again for itself, since files can change in between.

#include "qor/library/core/delete_plan.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "inner.hpp"
#include "qor/applog/event.hpp"
#include "qor/library/scan/places.hpp"
#include "qor/media/previews/names.hpp"

namespace qor_library::core {

namespace fs = std::filesystem;
using qor_library::index::FileRow;
namespace file_state = qor_library::index::file_state;
namespace file_area = qor_library::index::file_area;

namespace {

// changed also covers a path that could not be examined, so doubt never leads to a removal.
enum class OnDisk : std::uint8_t { same, gone, changed };

// tv_nsec counts forward from tv_sec even for negative times. 1.5 ms before 1970 is -1 s plus
// 998,500,000 ns, giving -1000 + 998 = -2.
std::int64_t ms_of(const struct timespec& t) {
  // Whole milliseconds, rounded down also before 1970.
  return static_cast<std::int64_t>(t.tv_sec) * 1000 +
         static_cast<std::int64_t>(t.tv_nsec / 1'000'000);
}

// Subtracting as unsigned avoids signed overflow, and wrapping still gives the true distance: for
// 5 and -3 the result is 8. A distance of exactly kChangedAfterMs already counts as far apart.
bool far_apart(std::int64_t a, std::int64_t b) {
  // The distance fits in 64 unsigned bits for any two times.
  const std::uint64_t d = a >= b ? static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b)
                                 : static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a);
  return d >= static_cast<std::uint64_t>(kChangedAfterMs);
}

OnDisk look_up(const fs::path& path, const FileRow& row) {
  struct stat st {};
  // Only ENOENT proves the file gone. Any other error, such as a denied folder, says nothing about
  // the file, and calling it gone would let delete_here drop its row.
  if (::stat(path.c_str(), &st) != 0) return errno == ENOENT ? OnDisk::gone : OnDisk::changed;
  // Something else in the file's place (a folder, a device) is not the
  // file the index knows, whatever its size: a delete must leave it.
  if (!S_ISREG(st.st_mode)) return OnDisk::changed;
  if (static_cast<std::uint64_t>(st.st_size) != row.size) return OnDisk::changed;
  // Small differences in the modification time are tolerated; the content is not hashed here, so
  // size and time alone decide.
  if (far_apart(ms_of(st.st_mtim), row.mtime_ms)) return OnDisk::changed;
  return OnDisk::same;
}

std::vector<fs::path> on_disk(const fs::path& folder, const std::vector<FileRow>& rows) {
  std::vector<fs::path> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(qor_library::scan::disk_path(folder, row));
  return out;
}

}  // namespace

// Sorts each file row of the photo into exactly one of four lists. Only present rows outside the
// kKeptByDelete area are looked up on disk; the others are placed by their recorded state and
// area. Nothing is changed on disk or in the index. delete_here skips a photo entirely when
// changed is not empty.
Result<DeletePlan> delete_plan_of(qor_library::index::Index& index,
                                  const qor_library::index::PhotoRow& photo,
                                  const fs::path& library_folder) {
  auto rows = index.files_by_hash(photo.hash);
  if (!rows) return std::unexpected(rows.error());
  DeletePlan plan;
  // Held back until all rows are seen, because whether a kElsewhere file may go depends on the
  // photo's other files.
  std::vector<FileRow> candidates;
  for (auto& row : *rows) {
    if (row.state == file_state::kPresent && row.area != file_area::kKeptByDelete) {
      switch (look_up(qor_library::scan::disk_path(library_folder, row), row)) {
        case OnDisk::gone: plan.gone.push_back(std::move(row)); break;
        case OnDisk::changed: plan.changed.push_back(std::move(row)); break;
        case OnDisk::same: candidates.push_back(std::move(row)); break;
      }
    } else if (row.state == file_state::kPresent || row.state == file_state::kChanged) {
      // Reached by present rows in the kKeptByDelete area and by rows recorded as changed in any
      // area.
      plan.keep.push_back(std::move(row));
    } else {
      plan.gone.push_back(std::move(row));
    }
  }
  // Asks only files found unchanged on disk. A kPersonFolder row whose file is gone does not
  // protect the kElsewhere copies.
  const bool in_person_folder =
      std::any_of(candidates.begin(), candidates.end(),
                  [](const FileRow& r) { return r.area == file_area::kPersonFolder; });
  for (auto& row : candidates) {
    // With one unchanged file in each area, the kPersonFolder file is removed and the kElsewhere
    // file kept; with only the kElsewhere file, that one is removed.
    if (in_person_folder && row.area == file_area::kElsewhere) {
      plan.keep.push_back(std::move(row));
    } else {
      plan.remove.push_back(std::move(row));
    }
  }
  // Each list in row order, whatever list a row reached it from.
  for (auto* list : {&plan.remove, &plan.keep, &plan.gone, &plan.changed}) {
    // Needed because candidates join late: if row 7 is kept in the first loop and row 3 only in
    // the second, keep holds 7, 3 until sorted.
    std::stable_sort(list->begin(), list->end(),
                     [](const FileRow& a, const FileRow& b) { return a.id < b.id; });
  }
  return plan;
}

// Builds the plans for showing, all within one reader call. Unknown and already deleted hashes are
// left out, so the result can be shorter than the input and must be matched by row, not by
// position. Any index error fails the whole call.
Result<std::vector<DeletePlanItem>> Library::delete_plans(
    std::span<const qor_record::ids::Hash32> hashes) const {
  const fs::path& folder = inner_->config.photo_folder;
  const fs::path& previews_folder = inner_->paths.previews;
  return with_reader([&](qor_library::index::Index& ix) -> Result<std::vector<DeletePlanItem>> {
    std::vector<DeletePlanItem> items;
    for (const auto& hash : hashes) {
      auto photo = ix.photo(hash);
      if (!photo) return std::unexpected(photo.error());
      if (!*photo || (*photo)->status == qor_library::index::photo_status::kDeletedHere) continue;
      auto plan = delete_plan_of(ix, **photo, folder);
      if (!plan) return std::unexpected(plan.error());
      auto sizes = ix.preview_sizes(hash);
      if (!sizes) return std::unexpected(sizes.error());
      DeletePlanItem item;
      item.row = std::move(**photo);
      for (const std::uint32_t px : *sizes) {
        // A recorded size is listed only if its file on disk is a whole JPEG, so a missing or
        // cut-off preview is not offered.
        if (qor_media::previews::is_whole_jpeg(
                qor_media::previews::preview_path(previews_folder, hash, px)))
          item.previews.push_back(px);
      }
      std::sort(item.previews.begin(), item.previews.end());
      item.remove = on_disk(folder, plan->remove);
      item.keep = on_disk(folder, plan->keep);
      item.changed = on_disk(folder, plan->changed);
      // Files that are gone do not count, so a photo with nothing but gone rows, or no rows, sets
      // this.
      item.nothing_to_delete = item.remove.empty() && item.keep.empty() && item.changed.empty();
      items.push_back(std::move(item));
    }
    return items;
  });
}

// Logs totals only, without hashes or paths. The units differ: deleted counts photos, while
// to_recycle_bin and deleted_for_good count files, so one photo with three trashed files logs 1
// and 3.
void log_delete_report(const DeleteReport& r) {
  using qor_applog::num;
  qor_applog::info(
      kLog, "delete for good: done",
      {num("deleted", r.deleted.size()), num("to_recycle_bin", r.to_recycle_bin),
       num("deleted_by_system", r.deleted_by_system), num("deleted_for_good", r.deleted_for_good),
       num("already_gone", r.already_gone), num("skipped_changed", r.skipped_changed.size()),
       num("needs_confirm", r.needs_confirm.size()), num("not_found", r.not_found.size())});
}

}  // namespace qor_library::core
