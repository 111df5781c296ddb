// The albums a Viewer keeps as real copies under "Albums": placing a
// received original as the copies it is wanted for, filling copies from an
// original already here, and removing or handing over copies without ever
// deleting a file that is no longer the photo.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "inner.hpp"
#include "qor/applog/event.hpp"
#include "qor/files/durable.hpp"
#include "qor/files/platform.hpp"
#include "qor/library/core/viewer.hpp"
#include "qor/text/utf8.hpp"
#include "store_parts.hpp"

namespace qor_library::core {

namespace fs = std::filesystem;
using qor_applog::text;
using qor_record::ids::Hash32;

namespace {

constexpr std::string_view kAlbumsTop = "Albums";
constexpr std::string_view kScanGeneration = "scan_generation";

// Has to be called directly after the failed call, before anything else can change errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

// A regular file itself, not a link to one.
bool regular_here(const fs::path& path) {
  // An error needs no handling of its own: the status it leaves is not that of a regular file, so
  // the answer is false.
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(path, ec));
}

// The link's file row says present and a regular file is at its path.
Result<bool> copy_present(qor_library::index::Index& ix, const fs::path& root,
                          std::string_view rel_path) {
  // Both halves are needed, because a row can still say present after the file was removed outside
  // the library.
  auto row = ix.file_by_path(rel_path);
  if (!row) return std::unexpected(row.error());
  return *row && (*row)->state == qor_library::index::file_state::kPresent &&
         regular_here(store_parts::under(root, rel_path));
}

// The second "/"-separated component of an "Albums/..." path.
std::optional<std::string> folder_of_rel(std::string_view rel_path) {
  // "Albums/Trip/a.jpg" gives "Trip" and "Albums//a.jpg" gives nothing. The first component is not
  // checked, and "Albums/a.jpg" gives "a.jpg", so callers should pass paths of files inside an
  // album folder.
  const auto first = rel_path.find('/');
  if (first == std::string_view::npos) return std::nullopt;
  const auto rest = rel_path.substr(first + 1);
  const auto second = rest.find('/');
  const auto folder = rest.substr(0, second);
  if (folder.empty()) return std::nullopt;
  return std::string(folder);
}

// Without a recorded id there is nothing to compare and the file passes; the caller's size and
// hash tests then decide. A recorded id that cannot be read from the file now counts as different.
bool same_id(const std::optional<std::vector<std::uint8_t>>& recorded, const fs::path& path) {
  if (!recorded) return true;
  const auto now = qor_files::platform::file_id(path);
  return now && std::equal(now->begin(), now->end(), recorded->begin(), recorded->end());
}

}  // namespace

namespace viewer {

// Accepts one plain folder name only, so a joined path stays directly under "Albums". Names
// beginning with ".qor" are refused, longer ones such as ".qorx" included.
bool safe_folder(std::string_view folder) {
  if (folder.empty() || folder == "." || folder == "..") return false;
  if (folder.starts_with(".qor")) return false;
  // The length 3 is given because the text begins with a NUL; without it the view would be empty
  // and no character would be refused.
  return folder.find_first_of(std::string_view("\0/\\", 3)) == std::string_view::npos;
}

}  // namespace viewer

// Copies into a temporary file beside the target, flushes it, then renames it. The target name
// thus appears with the whole content or not at all, and a file already there is not replaced.
Result<void> Library::copy_new_file(const fs::path& source, const fs::path& target) const {
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0)
    return std::unexpected(IndexError::io("read", source, last_error()));
  // The size goes to the disk guard before any folder or file is made, so a refusal leaves nothing
  // behind.
  if (auto r = disk_guard().check(static_cast<std::uint64_t>(st.st_size)); !r) return r;
  const auto sfs = safe_fs();
  const fs::path tmp = qor_files::tmp_sibling(target);
  if (auto r = sfs.create_dir_all(target.parent_path()); !r) return r;
  inner_->own_changes->note(tmp);
  // Removes the half-made copy and passes on the first error; a failure to remove must not hide
  // the reason.
  const auto fail = [&](IndexError e) -> Result<void> {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return std::unexpected(std::move(e));
  };
  std::error_code ec;
  fs::copy_file(source, tmp, fs::copy_options::overwrite_existing, ec);
  if (ec) return fail(IndexError::io("copy", tmp, ec));
  // Flushed before the rename, so that after a crash the final name does not stand for content
  // that never reached the disk. A descriptor opened for reading is enough for fsync here.
  const int fd = ::open(tmp.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(IndexError::io("read", tmp, last_error()));
  const int synced = ::fsync(fd);
  // Taken before close, which may overwrite errno.
  const std::error_code sync_error = synced != 0 ? last_error() : std::error_code();
  ::close(fd);
  if (synced != 0) return fail(IndexError::io("flush", tmp, sync_error));
  if (auto r = sfs.rename_no_replace(tmp, target); !r) return fail(r.error());
  return {};
}

// Gives the number of copies placed; 0 without an error means there was nothing to place.
// placement_lock is held throughout, so remove_kept_copy and the handing over in rename_kept_album
// cannot run in between.
Result<std::uint64_t> Library::place_kept(qor_library::incoming::Finished finished,
                                          const viewer::KeptWant& want) const {
  Inner& in = *inner_;
  std::lock_guard store(in.placement_lock);
  const auto sfs = safe_fs();
  const std::int64_t first_seen = store_parts::wall_now(in.config.clock);
  bool listed_deleted = false;
  {
    std::lock_guard lock(in.deleted_mu);
    // Read in a scope of its own, so the list's lock is free again before any file is moved.
    listed_deleted = in.deleted_list.contains(want.hash);
  }
  // The wrong photo, a photo on the deleted list, or no album that wants it: the received file is
  // discarded, and that is a success.
  if (finished.hash != want.hash || listed_deleted || want.dests.empty()) {
    if (auto r = store_parts::discard(sfs, finished); !r) return std::unexpected(r.error());
    return 0;
  }
  // Filled by place_kept_copies as soon as the received file has been moved, so it shows even
  // after an error whether that file was used up.
  std::optional<fs::path> first;
  auto placed = place_kept_copies(finished, want, first_seen, first);
  // Once the received file is in place its sidecar has no use left, even
  // when a later copy failed; a failure before that leaves both to the
  // caller.
  if (!placed && !first) return placed;
  const auto left =
      first ? sfs.remove_file(finished.meta_path) : store_parts::discard(sfs, finished);
  if (!placed) return placed;
  if (!left) return std::unexpected(left.error());
  return placed;
}

// The received file is moved to the first destination, and the later ones are copied from there:
// three albums cost one move and two copies. Each copy is written to the index before the next
// begins, so an error keeps those already done.
Result<std::uint64_t> Library::place_kept_copies(const qor_library::incoming::Finished& finished,
                                                 const viewer::KeptWant& want,
                                                 std::int64_t first_seen,
                                                 std::optional<fs::path>& first) const {
  const auto sfs = safe_fs();
  const auto name = qor_library::names::FileName::clean(want.name);
  std::uint64_t placed_count = 0;
  for (const auto& dest : want.dests) {
    // An unfit folder name only skips its own destination; the others still get their copies.
    if (!viewer::safe_folder(dest.folder)) continue;
    auto exists = kept_copy_exists(dest.album, want.hash);
    if (!exists) return std::unexpected(exists.error());
    // An album that already has its copy is passed over, so repeating a partly finished request
    // adds only what is missing.
    if (*exists) continue;
    const fs::path folder_path = folder() / kAlbumsTop / dest.folder;
    auto taken = store_parts::taken_keys(folder_path);
    fs::path placed;
    if (!first) {
      store_parts::FreeNames free(name, std::nullopt, taken);
      auto moved = sfs.place(finished.part_path, folder_path, free);
      if (!moved) return std::unexpected(moved.error());
      placed = std::move(*moved);
      first = placed;
    } else {
      // Names are compared by name_key, not by their bytes, so two spellings with the same key
      // count as one name.
      const auto pick = name.first_free(
          [&](std::string_view n) { return !taken.contains(qor_library::names::name_key(n)); });
      if (!pick) return std::unexpected(IndexError::names_exhausted());
      placed = folder_path / *pick;
      if (auto r = copy_new_file(*first, placed); !r) return std::unexpected(r.error());
    }

    qor_library::index::FileRow row;
    // Built from the name the file really got, which can differ from want.name when that was
    // taken.
    row.rel_path = std::string(kAlbumsTop) + "/" + dest.folder + "/" +
                   qor_text::to_valid_utf8(placed.filename().native());
    row.area = qor_library::index::file_area::kAlbums;
    row.size = finished.size;
    if (const auto st = qor_files::stat(placed)) row.mtime_ms = st->modified_ms;
    // An id that cannot be read stays empty in the row, and same_id later accepts the file without
    // one.
    if (const auto id = qor_files::platform::file_id(placed))
      row.file_id = std::vector<std::uint8_t>(id->begin(), id->end());
    row.hash = want.hash;
    row.state = qor_library::index::file_state::kPresent;
    row.first_seen_ms = first_seen;
    auto written = with_index([&](qor_library::index::Index& ix) -> Result<void> {
      auto generation = ix.meta_i64(kScanGeneration);
      if (!generation) return std::unexpected(generation.error());
      // The new row carries the current scan generation, like a file the scan has just seen.
      row.scan_gen = *generation;
      // File row and album link change in one transaction, so no link is stored for a copy whose
      // row failed.
      return ix.with_tx([&](qor_library::index::Index& tx) -> Result<void> {
        auto old = tx.file_by_path(row.rel_path);
        if (!old) return std::unexpected(old.error());
        // The name was free on disk, so a row still holding this path describes a file that is
        // gone; it makes room for the new one.
        if (*old) {
          if (auto r = tx.delete_file((*old)->id); !r) return r;
        }
        if (auto r = tx.insert_file(row); !r) return std::unexpected(r.error());
        if (auto r = tx.delete_album_link(dest.album, want.hash); !r) return r;
        return tx.insert_album_link({dest.album, want.hash, row.rel_path});
      });
    });
    if (!written) return std::unexpected(written.error());
    ++placed_count;
  }
  const auto left =
      first ? sfs.remove_file(finished.meta_path) : store_parts::discard(sfs, finished);
  if (!left) return std::unexpected(left.error());
  return placed_count;
}

Result<std::uint64_t> Library::fill_kept_from_here(const viewer::KeptWant& want) const {
  // A present library file, else an original opened here earlier.
  return fill_kept_from_here(want, [this](const Hash32& hash) { return local_original(hash); });
}

// Takes the way of finding the original as a parameter. An answer of 0 is no error: there is no
// original here, it has another size or content, or no album needed a copy.
Result<std::uint64_t> Library::fill_kept_from_here(const viewer::KeptWant& want,
                                                   const OriginalLookup& find) const {
  auto original = find(want.hash);
  if (!original) return std::unexpected(original.error());
  if (!*original) return 0;
  const auto st = qor_files::stat(**original);
  // A cheap test before the whole file is copied and hashed.
  if (!st || st->len != want.size) return 0;

  const auto sfs = safe_fs();
  // The name depends only on the hash, so a staging file left by an interrupted run is found again
  // and removed below; copy_new_file would not replace it.
  const std::string stem = "kept-" + want.hash.text();
  const fs::path staging = inner_->paths.incoming / (stem + ".part");
  if (auto r = sfs.create_dir_all(inner_->paths.incoming); !r) return std::unexpected(r.error());
  if (auto r = sfs.remove_file(staging); !r) return std::unexpected(r.error());
  if (auto r = copy_new_file(**original, staging); !r) return std::unexpected(r.error());
  // Hashes the copy, not the source, so a source that changes meanwhile cannot slip in: what was
  // checked is what gets placed.
  auto hashed = qor_files::hash_file(staging);
  if (!hashed || hashed->hash != want.hash) {
    (void)sfs.remove_file(staging);
    if (!hashed) return std::unexpected(hashed.error());
    qor_applog::info(
        kLog, "a local file is not the photo it is named for; it is not used for a kept copy",
        {text("hash", want.hash.text())});
    return 0;
  }
  qor_library::incoming::Finished finished;
  finished.part_path = staging;
  // No sidecar is written here; the path is given because the placing removes one for each
  // received file.
  finished.meta_path = inner_->paths.incoming / (stem + ".part.json");
  finished.hash = want.hash;
  finished.size = hashed->bytes;
  finished.device = inner_->config.device;
  return place_kept(std::move(finished), want);
}

// A link alone is not enough. If its file is gone from disk the answer is false, and
// place_kept_copies makes the copy again.
Result<bool> Library::kept_copy_exists(std::string_view album, const Hash32& hash) const {
  return with_index([&](qor_library::index::Index& ix) -> Result<bool> {
    auto link = ix.album_link(album, hash);
    if (!link) return std::unexpected(link.error());
    if (!*link) return false;
    return copy_present(ix, folder(), (*link)->rel_path);
  });
}

// The same test as kept_copy_exists for all albums within a single index call; the disk is still
// asked for each link whose row says present.
Result<std::set<std::pair<std::string, Hash32>>> Library::kept_copies_present() const {
  return with_index(
      [&](qor_library::index::Index& ix) -> Result<std::set<std::pair<std::string, Hash32>>> {
        auto links = ix.album_links();
        if (!links) return std::unexpected(links.error());
        std::set<std::pair<std::string, Hash32>> out;
        for (auto& link : *links) {
          auto present = copy_present(ix, folder(), link.rel_path);
          if (!present) return std::unexpected(present.error());
          if (*present) out.emplace(std::move(link.album), link.hash);
        }
        return out;
      });
}

// True only when the file was deleted. False covers no link; a file with a second name, whose link
// stays; and a missing or changed file, whose link is dropped while any file there is left.
Result<bool> Library::remove_kept_copy(std::string_view album, const Hash32& hash) const {
  std::lock_guard store(inner_->placement_lock);
  std::optional<qor_library::index::FileRow> row;
  std::string rel_path;
  {
    auto writer = lock_index();
    auto link = writer->album_link(album, hash);
    if (!link) return std::unexpected(link.error());
    if (!*link) return false;
    rel_path = (*link)->rel_path;
    auto file = writer->file_by_path(rel_path);
    if (!file) return std::unexpected(file.error());
    row = std::move(*file);
  }
  const fs::path path = store_parts::under(folder(), rel_path);
  struct stat st {};
  const bool seen = ::lstat(path.c_str(), &st) == 0;
  // Another name of the same file may be a person's own: nothing changes.
  if (seen && st.st_nlink > 1) return false;

  bool may_remove = false;
  // The cheap tests come first: type, row, size and id. The file is read and hashed only when they
  // all agree, and only a matching hash allows the removal.
  if (seen && S_ISREG(st.st_mode) && row &&
      row->state == qor_library::index::file_state::kPresent &&
      static_cast<std::uint64_t>(st.st_size) == row->size && same_id(row->file_id, path)) {
    auto hashed = qor_files::hash_file(path);
    may_remove = hashed && hashed->hash == hash;
    if (!may_remove) {
      qor_applog::warn(kLog,
                       "a copy in a kept album is not the photo it was made from any more; it is "
                       "left where it is",
                       {text("album", album)});
    }
  }
  // The link goes in every case that gets this far. The file's row goes only along with the file,
  // so a changed file stays known to the library. may_remove is true only when row is set, which
  // makes row->id valid.
  auto dropped = with_index([&](qor_library::index::Index& ix) {
    return ix.with_tx([&](qor_library::index::Index& tx) -> Result<void> {
      if (auto r = tx.delete_album_link(album, hash); !r) return r;
      if (may_remove) return tx.delete_file(row->id);
      return {};
    });
  });
  if (!dropped) return std::unexpected(dropped.error());
  if (!may_remove) return false;
  const auto sfs = safe_fs();
  if (auto r = sfs.remove_file(path); !r) return std::unexpected(r.error());
  sfs.remove_empty_dir(path.parent_path());
  return true;
}

// Works in two steps. First, photos with a copy in both albums lose the old album's one; then the
// links left under the old name are handed to the new one. The files of handed links are not
// moved.
Result<viewer::KeptRename> Library::rename_kept_album(std::string_view from, std::string_view to,
                                                      const std::set<Hash32>& photos) const {
  viewer::KeptRename report;
  if (from == to) return report;
  auto links = kept_links();
  if (!links) return std::unexpected(links.error());
  for (const auto& link : *links) {
    if (link.album != from || !photos.contains(link.hash)) continue;
    auto theirs =
        with_index([&](qor_library::index::Index& ix) { return ix.album_link(to, link.hash); });
    if (!theirs) return std::unexpected(theirs.error());
    if (!*theirs) continue;
    auto present = kept_copy_exists(to, link.hash);
    if (!present) return std::unexpected(present.error());
    if (!*present) {
      // The new album has a link but no file for it. Dropping that link lets the second step hand
      // over the old album's link, whose file may still be there.
      auto dropped = with_index(
          [&](qor_library::index::Index& ix) { return ix.delete_album_link(to, link.hash); });
      if (!dropped) return std::unexpected(dropped.error());
      continue;
    }
    // The copy that stays is read and hashed before the other is deleted; otherwise a changed file
    // could be left as the only one.
    const auto hashed = qor_files::hash_file(store_parts::under(folder(), (*theirs)->rel_path));
    if (hashed && hashed->hash == link.hash) {
      // This call takes placement_lock itself, so the loop runs without it and it is taken only
      // afterwards.
      auto removed = remove_kept_copy(from, link.hash);
      if (!removed) return std::unexpected(removed.error());
      if (*removed) ++report.duplicates_removed;
    } else {
      qor_applog::info(kLog,
                       "a kept copy that should stay was changed; the other file of the photo "
                       "stays where it is",
                       {text("album", to)});
    }
  }

  std::lock_guard store(inner_->placement_lock);
  auto handed = with_index([&](qor_library::index::Index& ix) {
    return ix.with_tx([&](qor_library::index::Index& tx) -> Result<void> {
      // Read again inside the transaction, because the loop above has removed links and others may
      // have changed them before the lock was taken.
      auto now = tx.album_links();
      if (!now) return std::unexpected(now.error());
      std::set<Hash32> in_new;
      for (const auto& link : *now)
        if (link.album == to) in_new.insert(link.hash);
      for (const auto& link : *now) {
        if (link.album != from || !photos.contains(link.hash)) continue;
        // Still linked in both albums: the old link is dropped and its file stays on disk. If
        // photo A is only in the old album and B in both, A is counted as handed and B under
        // links_dropped.
        if (in_new.contains(link.hash)) {
          if (auto r = tx.delete_album_link(from, link.hash); !r) return r;
          ++report.links_dropped;
          continue;
        }
        auto changed = tx.rename_album_link(from, to, link.hash);
        if (!changed) return std::unexpected(changed.error());
        if (*changed) ++report.handed;
      }
      auto after = tx.album_links();
      if (!after) return std::unexpected(after.error());
      report.links_now = 0;
      for (const auto& link : *after)
        if (link.album == to) ++report.links_now;
      return {};
    });
  });
  if (!handed) return std::unexpected(handed.error());
  return report;
}

Result<std::vector<qor_library::index::AlbumLinkRow>> Library::kept_links() const {
  return with_index([](qor_library::index::Index& ix) { return ix.album_links(); });
}

// Adds up the sizes recorded in the index without asking the disk. A link whose row is missing or
// not present adds nothing.
Result<std::uint64_t> Library::kept_bytes() const {
  return with_index([](qor_library::index::Index& ix) -> Result<std::uint64_t> {
    auto links = ix.album_links();
    if (!links) return std::unexpected(links.error());
    std::uint64_t bytes = 0;
    for (const auto& link : *links) {
      auto row = ix.file_by_path(link.rel_path);
      if (!row) return std::unexpected(row.error());
      if (*row && (*row)->state == qor_library::index::file_state::kPresent) bytes += (*row)->size;
    }
    return bytes;
  });
}

// The album's first link decides. If its folder is unfit the answer is nullopt, and later links
// are not tried.
Result<std::optional<std::string>> Library::kept_folder_of(std::string_view album) const {
  auto links = kept_links();
  if (!links) return std::unexpected(links.error());
  for (const auto& link : *links) {
    if (link.album != album) continue;
    auto found = folder_of_rel(link.rel_path);
    if (found && viewer::safe_folder(*found)) return found;
    return std::nullopt;
  }
  return std::nullopt;
}

// Answers from the photo row alone, so it also works for a catalogue photo whose file is not on
// this computer. An unknown hash gives nullopt, not an error.
Result<std::optional<std::pair<std::string, std::uint64_t>>> Library::photo_name_and_size(
    const Hash32& hash) const {
  return with_index([&](qor_library::index::Index& ix)
                        -> Result<std::optional<std::pair<std::string, std::uint64_t>>> {
    auto row = ix.photo(hash);
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::nullopt;
    return std::pair<std::string, std::uint64_t>{(*row)->original_name, (*row)->size};
  });
}

}  // namespace qor_library::core
