// Extra copies: the plans the person reviews and the deletion that reads
// every copy again in full before it goes to the Trash (or, where allowed
// on a volume without one, is deleted for good).

#include "qor/library/core/extra_copies.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <variant>

#include "inner.hpp"
#include "qor/applog/event.hpp"
#include "qor/files/hash.hpp"
#include "qor/library/scan/places.hpp"

namespace qor_library::core {

namespace fs = std::filesystem;
using qor_applog::num;
using qor_record::ids::Hash32;

namespace extra_copies {

namespace {

constexpr std::string_view kTarget = "qor_index::library::extra_copies";
// The furthest a file's time may lie from its recorded time and still count as unchanged.
constexpr std::int64_t kTimeSlackMs = 2000;

// The limit is included and works both ways: 5000 against 3000 is within the slack, 5001 against
// 3000 is not.
bool within_slack(std::int64_t a, std::int64_t b) {
  const std::int64_t d = a > b ? a - b : b - a;
  // An overflowing difference is far outside the slack.
  return d >= 0 && d <= kTimeSlackMs;
}

// A row counts when either its recorded area or its path under the current folders says so. A row
// recorded elsewhere is thus kept once its path belongs to a person folder.
bool in_person_folder(const qor_library::index::FileRow& row,
                      const qor_library::owners::EffectiveFolders& folders) {
  return row.area == qor_library::index::file_area::kPersonFolder ||
         qor_library::scan::area_of(row.rel_path, folders) ==
             qor_library::index::file_area::kPersonFolder;
}

}  // namespace

// Reads the photo and the rows an extra-copies plan may consider. An unknown hash and a photo
// deleted here both give nullopt. The caller holds the index while this runs, and the result owns
// its rows, so the lock can go before the disk is touched.
Result<std::optional<PhotoWithRows>> photo_with_rows(qor_library::index::Index& ix,
                                                     const Hash32& hash) {
  auto photo = ix.photo(hash);
  if (!photo) return std::unexpected(photo.error());
  if (!*photo || (*photo)->status == qor_library::index::photo_status::kDeletedHere)
    return std::nullopt;
  auto files = ix.files_by_hash(hash);
  if (!files) return std::unexpected(files.error());
  PhotoWithRows out{std::move(**photo), {}};
  for (auto& row : *files) {
    if (row.state != qor_library::index::file_state::kPresent) continue;
    // Present files in other areas are left out, so they are neither deleted nor counted as a copy
    // that stays.
    if (row.area != qor_library::index::file_area::kPersonFolder &&
        row.area != qor_library::index::file_area::kElsewhere)
      continue;
    out.rows.push_back(std::move(row));
  }
  return out;
}

// Splits the rows into copies that stay and candidates, then compares both with the disk by size
// and time only. Contents are not read here; delete_extra_copies does that before it removes
// anything.
ExtraPlan plan_from_rows(std::vector<qor_library::index::FileRow> rows, const fs::path& root,
                         const qor_library::owners::EffectiveFolders& folders) {
  // Sorted by id so that the choice of the kept copy does not depend on the order of the rows
  // passed in.
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  ExtraPlan plan;
  std::vector<qor_library::index::FileRow> candidates;
  // One copy in a person folder is enough to keep all such copies and make the others candidates.
  const bool any_person = std::any_of(rows.begin(), rows.end(),
                                      [&](const auto& r) { return in_person_folder(r, folders); });
  if (any_person) {
    plan.keep_basis = KeepBasis::person_folder;
    for (auto& row : rows)
      (in_person_folder(row, folders) ? plan.stays : candidates).push_back(std::move(row));
  } else {
    plan.keep_basis = KeepBasis::first_seen;
    // Without a person folder only the lowest id stays: ids 7, 3 and 9 keep 3 and offer 7 and 9.
    for (std::size_t i = 0; i < rows.size(); ++i)
      (i == 0 ? plan.stays : candidates).push_back(std::move(rows[i]));
  }
  if (candidates.empty()) {
    plan.skip = Skip::nothing_to_delete;
    return plan;
  }
  // Each kept copy must match its record, whether the trouble is a missing file or a changed one.
  // The return comes before will_delete is filled, so such a plan offers nothing.
  for (const auto& kept : plan.stays) {
    if (on_disk(root, kept) != OnDisk::as_recorded) {
      plan.skip = Skip::keep_missing;
      return plan;
    }
  }
  for (auto& row : candidates) {
    switch (on_disk(root, row)) {
      case OnDisk::as_recorded: plan.will_delete.push_back(std::move(row)); break;
      // A candidate already gone from disk needs no deletion and does not hold up the others.
      case OnDisk::missing: break;
      case OnDisk::otherwise: plan.changed.push_back(std::move(row)); break;
    }
  }
  // One changed candidate blocks the whole photo: with two matching copies and one changed,
  // will_delete is emptied and only the changed one is listed.
  if (!plan.changed.empty()) {
    plan.will_delete.clear();
    plan.skip = Skip::changed;
  } else if (plan.will_delete.empty()) {
    plan.skip = Skip::nothing_to_delete;
  }
  return plan;
}

// Keeps the first occurrence of each hash in the order given, so a, b, a becomes a, b and a photo
// is not handled or counted twice in one deletion.
std::vector<Hash32> without_repeats(std::span<const Hash32> hashes) {
  std::set<Hash32> seen;
  std::vector<Hash32> out;
  for (const auto& h : hashes) {
    if (seen.insert(h).second) out.push_back(h);
  }
  return out;
}

OnDisk on_disk(const fs::path& root, const qor_library::index::FileRow& row) {
  const fs::path path = qor_library::scan::disk_path(root, row);
  struct stat st {};
  // Only ENOENT means missing. Any other failure, such as a denied folder, counts as a difference
  // and so blocks the photo instead of dropping the file from the plan.
  if (::stat(path.c_str(), &st) != 0) return errno == ENOENT ? OnDisk::missing : OnDisk::otherwise;
  const auto now = qor_files::FileStat::of(st);
  if (now.len != row.size) return OnDisk::otherwise;
  return within_slack(now.modified_ms, row.mtime_ms) ? OnDisk::as_recorded : OnDisk::otherwise;
}

// Reads the file in full and compares the content hash, where on_disk trusts size and time. A file
// that vanished or differs is told apart from one that could not be read, because the report lists
// them separately.
Reread reread(const fs::path& root, const qor_library::index::FileRow& row, const Hash32& hash) {
  const auto hashed = qor_files::hash_file_watching(
      qor_library::scan::disk_path(root, row), [](const qor_files::FileStat&) { return false; });
  if (!hashed) {
    return hashed.error() == std::errc::no_such_file_or_directory ? Reread::gone_or_changed
                                                                  : Reread::unreadable;
  }
  const auto* read = std::get_if<qor_files::WatchedHash>(&*hashed);
  // A result that holds no finished hash proves nothing about the content, so it counts as
  // unreadable.
  if (read == nullptr) return Reread::unreadable;
  // Equal stats before and after the read show that the file did not change under it. Hash, byte
  // count, size and time must all agree with the record too; one mismatch is enough to refuse.
  const bool intact = read->hash == hash && read->bytes == row.size &&
                      read->before == read->after && read->after.len == row.size &&
                      within_slack(read->before.modified_ms, row.mtime_ms);
  return intact ? Reread::intact : Reread::gone_or_changed;
}

}  // namespace extra_copies

namespace {

std::vector<fs::path> disk_paths(const fs::path& root,
                                 const std::vector<qor_library::index::FileRow>& rows) {
  std::vector<fs::path> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(qor_library::scan::disk_path(root, row));
  return out;
}

}  // namespace

// Builds one item per hash for review, skipping hashes without a usable photo. Repeated hashes are
// not merged here, so a repeat gives a second item.
Result<std::vector<extra_copies::ExtraCopyItem>> Library::extra_copy_plans(
    std::span<const Hash32> hashes) const {
  const auto owners = folders();
  std::vector<extra_copies::ExtraCopyItem> out;
  for (const auto& hash : hashes) {
    std::optional<extra_copies::PhotoWithRows> found;
    std::vector<std::uint32_t> previews;
    {
      // The lock lasts for this block only. The plan below stats files, which can be slow, and
      // must not hold up the index meanwhile.
      auto writer = lock_index_uncounted();
      auto read = extra_copies::photo_with_rows(*writer, hash);
      if (!read) return std::unexpected(read.error());
      if (!*read) continue;
      auto sizes = previews_of(*writer, hash);
      if (!sizes) return std::unexpected(sizes.error());
      found = std::move(*read);
      previews = std::move(*sizes);
    }
    auto plan = extra_copies::plan_from_rows(std::move(found->rows), folder(), owners);
    out.push_back({std::move(found->photo), std::move(previews),
                   disk_paths(folder(), plan.will_delete), disk_paths(folder(), plan.stays),
                   disk_paths(folder(), plan.changed), plan.keep_basis, plan.skip});
  }
  return out;
}

// Makes the same plans as the review and reduces them to totals, so the figures come from size and
// time checks and no content is read.
Result<extra_copies::ExtraSummary> Library::extra_copy_summary(
    std::span<const Hash32> hashes) const {
  const auto owners = folders();
  extra_copies::ExtraSummary summary;
  for (const auto& hash : hashes) {
    // The lambda's end releases the index lock before plan_from_rows goes to the disk.
    auto read = [&] {
      auto writer = lock_index_uncounted();
      return extra_copies::photo_with_rows(*writer, hash);
    }();
    if (!read) return std::unexpected(read.error());
    if (!*read) {
      summary.not_a_photo.push_back(hash);
      continue;
    }
    // Only the rows are moved out; the photo beside them stays intact and its size is used below.
    const auto plan = extra_copies::plan_from_rows(std::move((*read)->rows), folder(), owners);
    if (!plan.skip) {
      ++summary.usable_photos;
      summary.total_extra_files += plan.will_delete.size();
      // The copies share one content, so the count times the photo's size is the total: 3 extras
      // of 4,000,000 bytes add 12,000,000.
      summary.total_extra_bytes += plan.will_delete.size() * (*read)->photo.size;
    } else if (*plan.skip == extra_copies::Skip::nothing_to_delete) {
      summary.nothing_to_delete.push_back(hash);
    } else {
      ++summary.skipped_photos;
    }
  }
  return summary;
}

namespace {

// The kept paths as the person was shown them, compared as sorted paths.
bool keep_matches(const std::map<Hash32, std::vector<fs::path>>& expect_keep, const Hash32& hash,
                  const fs::path& root, const std::vector<qor_library::index::FileRow>& stays) {
  const auto expected = expect_keep.find(hash);
  // A hash the caller gave no expectation for passes; an entry with an empty list does not, unless
  // nothing is kept.
  if (expected == expect_keep.end()) return true;
  auto shown = expected->second;
  auto kept = disk_paths(root, stays);
  std::sort(shown.begin(), shown.end());
  std::sort(kept.begin(), kept.end());
  return shown == kept;
}

}  // namespace

// Plans each photo afresh, compares the kept paths with what the person saw, rereads the kept
// copies and then the extras, and only then removes. Trouble with one photo skips that photo,
// while an index error ends the run.
Result<extra_copies::ExtraDeleteReport> Library::delete_extra_copies(
    std::span<const Hash32> hashes, const std::map<Hash32, std::vector<fs::path>>& expect_keep,
    bool no_trash_ok, const std::function<void(std::uint64_t)>& progress,
    const std::function<bool()>& keep_going) const {
  using extra_copies::Reread;
  const auto owners = folders();
  const auto unique = extra_copies::without_repeats(hashes);
  const auto& trash = *inner_->config.trash;
  // Asked once, so the whole run uses either the Trash or permanent deletion.
  const bool has_trash = trash.available(folder());
  extra_copies::ExtraDeleteReport report;

  const auto plan_of = [&](const Hash32& hash)
      -> Result<std::optional<std::pair<qor_library::index::PhotoRow, extra_copies::ExtraPlan>>> {
    auto read = [&] {
      auto writer = lock_index_uncounted();
      return extra_copies::photo_with_rows(*writer, hash);
    }();
    if (!read) return std::unexpected(read.error());
    if (!*read) return std::nullopt;
    auto plan = extra_copies::plan_from_rows(std::move((*read)->rows), folder(), owners);
    return std::pair{std::move((*read)->photo), std::move(plan)};
  };

  // Without a Trash and without consent, a first pass counts the photos that would lose copies for
  // good and returns before anything is removed, so the person can be asked. If none would, the
  // run goes on to report the skips.
  if (!has_trash && !no_trash_ok) {
    std::uint64_t would_lose = 0;
    for (const auto& hash : unique) {
      auto planned = plan_of(hash);
      if (!planned) return std::unexpected(planned.error());
      if (*planned && !(*planned)->second.skip &&
          keep_matches(expect_keep, hash, folder(), (*planned)->second.stays))
        ++would_lose;
    }
    if (would_lose > 0) {
      report.no_trash = true;
      report.no_trash_count = would_lose;
      return report;
    }
  }

  const auto sfs = safe_fs();
  std::uint64_t handled = 0;
  bool removing = false;
  for (const auto& hash : unique) {
    // Checked between photos, so a stop does not interrupt the removals of a photo already begun.
    if (keep_going && !keep_going()) break;
    auto planned = plan_of(hash);
    if (!planned) return std::unexpected(planned.error());
    // A return inside this lambda leaves only the current photo. Reaching its last line is the one
    // way to set removing, so no path with a skip gets to the deletion below.
    [&] {
      if (!*planned) {
        report.not_found.push_back(hash);
        return;
      }
      const auto& [photo, plan] = **planned;
      if (plan.skip) {
        switch (*plan.skip) {
          case extra_copies::Skip::nothing_to_delete:
            report.nothing_to_delete.push_back(hash);
            break;
          case extra_copies::Skip::changed: report.skipped_changed.push_back(hash); break;
          case extra_copies::Skip::keep_missing: report.skipped_keep.push_back(hash); break;
        }
        return;
      }
      // The kept copies are no longer those the person was shown, so the consent does not cover
      // this photo.
      if (!keep_matches(expect_keep, hash, folder(), plan.stays)) {
        report.skipped_keep.push_back(hash);
        return;
      }
      bool any_intact = false;
      for (const auto& kept : plan.stays) {
        const auto r = extra_copies::reread(folder(), kept, hash);
        // A kept copy that cannot be read stops the photo even if another one is intact.
        if (r == Reread::unreadable) {
          report.skipped_unreadable.push_back(hash);
          return;
        }
        // A kept copy that is gone or changed is tolerated as long as at least one other has just
        // been read in full and matches the hash.
        any_intact = any_intact || r == Reread::intact;
      }
      if (!any_intact) {
        report.skipped_keep.push_back(hash);
        return;
      }
      // All extras are read before the first is removed, so one bad extra leaves the photo
      // untouched.
      for (const auto& extra : plan.will_delete) {
        const auto r = extra_copies::reread(folder(), extra, hash);
        if (r == Reread::gone_or_changed) {
          report.skipped_changed.push_back(hash);
          return;
        }
        if (r == Reread::unreadable) {
          report.skipped_unreadable.push_back(hash);
          return;
        }
      }
      // Reached when the first pass found nothing to lose but the files or the index changed
      // since, and this plan would now delete.
      if (!has_trash && !no_trash_ok) {
        report.no_trash = true;
        ++report.no_trash_count;
        return;
      }
      removing = true;
    }();
    if (removing) {
      // Reset at once, so that the next photo has to pass its own checks.
      removing = false;
      const auto& [photo, plan] = **planned;
      std::uint64_t removed = 0;
      bool stopped = false;
      for (const auto& extra : plan.will_delete) {
        const fs::path path = qor_library::scan::disk_path(folder(), extra);
        // Noted before the removal, so the note already exists when the change shows up on disk.
        inner_->own_changes->note(path);
        if (has_trash) {
          if (!trash.move_to_trash(path)) {
            stopped = true;
            break;
          }
          ++report.to_recycle_bin;
        } else {
          if (!sfs.remove_file(path)) {
            stopped = true;
            break;
          }
          ++report.deleted_for_good;
        }
        // The row goes only after its file is gone, one by one, so a stop halfway leaves the
        // remaining files still indexed.
        auto dropped = [&] {
          auto writer = lock_index_uncounted();
          return writer->delete_file(extra.id);
        }();
        if (!dropped) return std::unexpected(dropped.error());
        ++removed;
        ++report.deleted_files;
        report.bytes += photo.size;
      }
      // A photo can be in both places: if the second of three extras fails, the first counts as
      // deleted, the photo is counted, and its hash is also listed here.
      if (stopped) report.skipped_unreadable.push_back(hash);
      if (removed > 0) ++report.photos;
    }
    // Skipped photos count too, so the number reaches the count of distinct hashes unless the run
    // stops early.
    if (progress) progress(++handled);
  }
  qor_applog::info(extra_copies::kTarget, "delete extra copies: done",
                   {num("deleted_files", report.deleted_files), num("photos", report.photos),
                    num("bytes", report.bytes), num("to_recycle_bin", report.to_recycle_bin),
                    num("deleted_by_system", report.deleted_by_system),
                    num("deleted_for_good", report.deleted_for_good),
                    num("skipped_changed", report.skipped_changed.size()),
                    num("skipped_keep", report.skipped_keep.size()),
                    num("skipped_unreadable", report.skipped_unreadable.size()),
                    num("nothing_to_delete", report.nothing_to_delete.size()),
                    num("not_found", report.not_found.size())});
  return report;
}

}  // namespace qor_library::core
