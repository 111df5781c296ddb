// Deleting photos here. The plan is made again under the writer, since
// files can change after the page showed it; files move without any
// library lock; each photo's rows and list entry change together, the
// writer taken before the list.

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "inner.hpp"
#include "qor/applog/event.hpp"
#include "qor/files/platform.hpp"
#include "qor/library/core/delete_plan.hpp"
#include "qor/library/core/library.hpp"
#include "qor/library/index/reports.hpp"
#include "qor/library/scan/places.hpp"
#include "qor/media/previews/names.hpp"

namespace qor_library::core {

namespace fs = std::filesystem;
using qor_record::ids::Hash32;

namespace {

// The deleted-here list is written once per this many photos entered, and
// once at the end.
constexpr std::uint64_t kSaveEvery = 200;

struct Kept {
  qor_library::index::PhotoRow photo;
  DeletePlan plan;
};

qor_library::qordir::DeletedPhoto deleted_entry(const Kept& k, std::int64_t now) {
  qor_library::qordir::DeletedPhoto entry;
  entry.size = k.photo.size;
  if (!k.plan.remove.empty()) {
    entry.path = k.plan.remove.front().rel_path;
  } else if (!k.plan.gone.empty()) {
    entry.path = k.plan.gone.front().rel_path;
  }
  entry.decided_ms = static_cast<std::uint64_t>(now);
  if (k.photo.source_device) entry.source = k.photo.source_device->text();
  return entry;
}

// Both sizes are tried even without their rows: a preview file can be left
// from an earlier run.
void remove_deleted_previews(const Library& lib, Inner& inner, const Hash32& hash) {
  std::lock_guard previews_lock(inner.preview_files_lock);
  auto sizes =
      lib.with_index([&](qor_library::index::Index& ix) { return ix.preview_sizes(hash); });
  bool all_removed = sizes.has_value();
  std::vector<std::uint32_t> tried = sizes.value_or(std::vector<std::uint32_t>{});
  for (const std::uint32_t px :
       {qor_media::previews::kSmallSize, qor_media::previews::kLargeSize}) {
    if (std::find(tried.begin(), tried.end(), px) == tried.end()) tried.push_back(px);
  }
  const qor_files::SafeFs files = lib.safe_fs();
  for (const std::uint32_t px : tried) {
    if (!files.remove_file(qor_media::previews::preview_path(inner.paths.previews, hash, px))) {
      all_removed = false;
      continue;
    }
    if (!lib.with_index(
            [&](qor_library::index::Index& ix) { return ix.delete_preview(hash, px); })) {
      all_removed = false;
      break;
    }
  }
  // Leftovers go with the preview clean-up of a later open.
  if (!all_removed) {
    qor_applog::info(kLog, "the previews of a deleted photo could not all be removed now",
                     {qor_applog::text("hash", hash.text())});
  }
}

// The album folders' entries that are links of the photo's removed files
// go with them: left there, they keep a deleted photo in the folders a
// person browses. An entry that is a copy of its own is the person's file
// and stays, for the album pass to judge. Gives the rows to drop: the
// removed entries and those no longer on disk.
std::vector<qor_library::index::AlbumLinkRow> remove_album_links(
    Inner& inner, std::vector<qor_library::index::AlbumLinkRow> links,
    std::span<const qor_files::platform::FileId> removed, const qor_files::SafeFs& files) {
  std::vector<qor_library::index::AlbumLinkRow> out;
  const fs::path& folder = inner.config.photo_folder;
  for (qor_library::index::AlbumLinkRow& row : links) {
    const fs::path path = folder / row.rel_path;
    const auto id = qor_files::platform::file_id(path);
    if (!id) {
      std::error_code ec;
      if (!fs::exists(fs::symlink_status(path, ec))) out.push_back(std::move(row));
      continue;
    }
    if (std::find(removed.begin(), removed.end(), *id) == removed.end()) continue;
    inner.own_changes->note(path);
    if (!files.remove_file(path)) {
      qor_applog::warn(kLog, "an album entry of a deleted photo could not be removed",
                       {qor_applog::text("path", row.rel_path)});
      continue;
    }
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace

Result<DeleteReport> Library::delete_here(std::span<const Hash32> hashes, bool for_good) const {
  return delete_here(hashes, for_good, safe_fs());
}

Result<DeleteReport> Library::delete_here(std::span<const Hash32> hashes, bool for_good,
                                          const qor_files::SafeFs& files) const {
  return delete_here(hashes, for_good, files, {});
}

Result<DeleteReport> Library::delete_here(std::span<const Hash32> hashes, bool for_good,
                                          const qor_files::SafeFs& files,
                                          const std::function<bool()>& keep_going) const {
  constexpr auto kMaxMs = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const auto now = static_cast<std::int64_t>(std::min(inner_->config.clock->wall_ms(), kMaxMs));
  const fs::path& folder = inner_->config.photo_folder;
  DeleteReport report;

  std::vector<Kept> kept;
  auto planned = with_index([&](qor_library::index::Index& ix) -> Result<void> {
    std::set<Hash32> seen;
    for (const Hash32& hash : hashes) {
      // A repeat is answered with its first mention.
      if (!seen.insert(hash).second) continue;
      auto photo = ix.photo(hash);
      if (!photo) return std::unexpected(photo.error());
      if (!*photo || ((*photo)->status != qor_library::index::photo_status::kHere &&
                      (*photo)->status != qor_library::index::photo_status::kMissing)) {
        report.not_found.push_back(hash);
        continue;
      }
      auto plan = delete_plan_of(ix, **photo, folder);
      if (!plan) return std::unexpected(plan.error());
      if (!plan->changed.empty()) {
        report.skipped_changed.push_back(hash);
      } else if (!plan->remove.empty() || plan->keep.empty() || !plan->gone.empty()) {
        kept.push_back({std::move(**photo), std::move(*plan)});
      } else {
        report.not_found.push_back(hash);
      }
    }
    return {};
  });
  if (!planned) return std::unexpected(planned.error());
  if (kept.empty()) {
    log_delete_report(report);
    return report;
  }

  const auto& trash = inner_->config.trash;
  const bool has_trash = trash && trash->available(folder);
  if (!has_trash && !for_good) {
    const auto with_files = std::count_if(kept.begin(), kept.end(),
                                          [](const Kept& k) { return !k.plan.remove.empty(); });
    if (with_files > 0) {
      report.no_trash = true;
      report.no_trash_count = static_cast<std::uint64_t>(with_files);
      return report;
    }
  }

  // The album entries of the photos at hand, read once for the whole pass.
  // Unreadable, the links stay for the album pass, as before there were any.
  std::map<Hash32, std::vector<qor_library::index::AlbumLinkRow>> album_links;
  if (auto all = with_index([](qor_library::index::Index& ix) { return ix.album_links(); })) {
    std::set<Hash32> wanted;
    for (const Kept& k : kept) wanted.insert(k.photo.hash);
    for (qor_library::index::AlbumLinkRow& row : *all) {
      if (wanted.contains(row.hash)) album_links[row.hash].push_back(std::move(row));
    }
  }

  std::uint64_t unsaved = 0;
  std::optional<IndexError> ended;
  for (const Kept& k : kept) {
    if (keep_going && !keep_going()) break;
    const Hash32& hash = k.photo.hash;
    bool handled = true;
    // Taken before the move: the Trash may lie on another volume, where
    // the moved file is a new one.
    std::vector<qor_files::platform::FileId> removed_ids;
    for (const qor_library::index::FileRow& row : k.plan.remove) {
      if (auto id = qor_files::platform::file_id(qor_library::scan::disk_path(folder, row)))
        removed_ids.push_back(*id);
    }
    for (const qor_library::index::FileRow& row : k.plan.remove) {
      const fs::path path = qor_library::scan::disk_path(folder, row);
      inner_->own_changes->note(path);
      if (has_trash && trash->move_to_trash(path)) {
        // The freedesktop.org Trash only ever moves, so nothing counts as
        // removed by the system here.
        ++report.to_recycle_bin;
        continue;
      }
      if (for_good && files.remove_file(path)) {
        ++report.deleted_for_good;
        continue;
      }
      handled = false;
    }
    if (!handled) {
      report.needs_confirm.push_back(hash);
      continue;
    }

    std::vector<qor_library::index::AlbumLinkRow> links;
    if (auto it = album_links.find(hash); it != album_links.end()) {
      links = remove_album_links(*inner_, std::move(it->second), removed_ids, files);
    }
    auto entered = with_index([&](qor_library::index::Index& ix) -> Result<void> {
      auto rows = ix.with_tx([&](qor_library::index::Index& tx) -> Result<void> {
        for (const auto* list : {&k.plan.remove, &k.plan.gone}) {
          for (const qor_library::index::FileRow& row : *list) {
            if (auto r = tx.delete_file(row.id); !r) return r;
          }
        }
        for (const qor_library::index::AlbumLinkRow& link : links) {
          if (auto r = tx.delete_album_link(link.album, link.hash); !r) return r;
        }
        if (auto r = tx.set_photo_status(hash, qor_library::index::photo_status::kDeletedHere); !r)
          return r;
        auto closed = tx.close_reports(qor_library::index::report_kind::kMissingFile, hash, now,
                                       qor_library::index::report_answer::kDeletedHere);
        if (!closed) return std::unexpected(closed.error());
        return {};
      });
      if (!rows) return rows;
      std::lock_guard list_lock(inner_->deleted_mu);
      inner_->deleted_list.insert(hash, deleted_entry(k, now));
      if (++unsaved < kSaveEvery) return {};
      // A failed save leaves the count, so that the final save tries again.
      auto saved = inner_->deleted_list.save(inner_->paths.deleted_here, files);
      if (saved) unsaved = 0;
      return saved;
    });
    if (!entered) {
      ended = entered.error();
      break;
    }

    remove_deleted_previews(*this, *inner_, hash);
    if (k.plan.remove.empty()) ++report.already_gone;
    report.deleted.push_back(hash);
  }

  if (unsaved > 0) {
    std::lock_guard list_lock(inner_->deleted_mu);
    if (auto saved = inner_->deleted_list.save(inner_->paths.deleted_here, files); !saved) {
      return std::unexpected(saved.error());
    }
  }
  if (ended) return std::unexpected(*ended);
  log_delete_report(report);
  return report;
}

}  // namespace qor_library::core
