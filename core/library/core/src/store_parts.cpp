/*
 * Carries out the steps a store is built from, between the received part file and its index rows.
 * TakenNames hands out the set of names in use in a folder, FreeNames picks from it and adds to it
 * during the placement, and the set is then given back for the next file. After that the placed
 * file's status and its photo row are gathered into StoredRows, which write_rows_in turns into
 * index changes. write_rows wraps those in a transaction of its own, for callers that have none
 * open.
 */
#include "store_parts.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <limits>
#include <system_error>

#include "inner.hpp"
#include "qor/files/platform.hpp"
#include "qor/text/normalize.hpp"
#include "qor/text/utf8.hpp"

namespace qor_library::core::store_parts {

// The index guard is still held when the list is locked, so both answers belong to one moment.
// Code that needs both locks has to take them in this order, or two threads could block each
// other.
Result<KnownPhoto> known_photo(const Library& library, Inner& in,
                               const qor_record::ids::Hash32& hash) {
  KnownPhoto known;
  auto guard = library.lock_index();
  auto read = guard->photo(hash);
  if (!read) return std::unexpected(read.error());
  known.photo = std::move(*read);
  std::lock_guard deleted(in.deleted_mu);
  known.listed_deleted = in.deleted_list.contains(hash);
  return known;
}

namespace fs = std::filesystem;
namespace ix = qor_library::index;

// An error partway ends the listing, and the keys read so far are returned.
std::unordered_set<std::string> taken_keys(const fs::path& folder) {
  std::unordered_set<std::string> keys;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return keys;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    keys.insert(
        qor_library::names::name_key(qor_text::to_valid_utf8(it->path().filename().native())));
  }
  return keys;
}

namespace {

// Device and inode tell whether it is the same folder; the change time moves when an entry is
// added, removed or renamed in it.
struct FolderState {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::int64_t mtime_ns = 0;
};

std::optional<FolderState> folder_state(const fs::path& folder) {
  struct stat st {};
  // Nothing is returned for a path that is no folder or cannot be read. take then lists afresh and
  // give_back keeps nothing.
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return FolderState{
      static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

}  // namespace

// The folder's state and a fresh listing are read outside the mutex, so slow disk access does not
// hold up stores into other folders. A kept entry is taken out even when it proves outdated.
std::unordered_set<std::string> TakenNames::take(const fs::path& folder) {
  const auto now = folder_state(folder);
  {
    std::lock_guard lock(mu_);
    const auto it = std::find_if(entries_.begin(), entries_.end(),
                                 [&](const Entry& e) { return e.folder == folder; });
    if (it != entries_.end()) {
      Entry e = std::move(*it);
      entries_.erase(it);
      if (now && e.dev == now->dev && e.ino == now->ino && e.mtime_ns == now->mtime_ns)
        return std::move(e.keys);
    }
  }
  return taken_keys(folder);
}

void TakenNames::give_back(const fs::path& folder, std::unordered_set<std::string> keys,
                           std::string_view placed) {
  keys.insert(qor_library::names::name_key(qor_text::to_valid_utf8(std::string(placed))));
  // The state must be read after the placement, whose rename changed the folder's time. An earlier
  // reading would never match in the next take, and the folder would be listed each time.
  const auto now = folder_state(folder);
  if (!now) return;
  std::lock_guard lock(mu_);
  std::erase_if(entries_, [&](const Entry& e) { return e.folder == folder; });
  entries_.push_back(Entry{folder, now->dev, now->ino, now->mtime_ns, std::move(keys)});
  // An entry given back goes to the end, so the first is the one unused for longest. A ninth
  // folder pushes it out.
  if (entries_.size() > kFolders) entries_.erase(entries_.begin());
}

FreeNames::FreeNames(qor_library::names::FileName name, std::optional<std::string> first,
                     std::unordered_set<std::string>& taken)
    : name_(std::move(name)), taken_(taken) {
  // A first name whose key is taken is dropped at once, and next() starts with the clean name.
  if (first && !taken_.contains(qor_library::names::name_key(*first))) first_ = std::move(first);
}

// The first name is handed out once, the exchange emptying it. After that no position is kept
// here: the sequence moves on because taken() adds each refused name to the set that is checked.
std::optional<std::string> FreeNames::next() {
  if (first_) return std::exchange(first_, std::nullopt);
  return name_.first_free(
      [&](std::string_view n) { return !taken_.contains(qor_library::names::name_key(n)); });
}

void FreeNames::taken(std::string_view name) { taken_.insert(qor_library::names::name_key(name)); }

Result<void> discard(const qor_files::SafeFs& sfs,
                     const qor_library::incoming::Finished& finished) {
  // The part file goes first, so when it cannot be removed its sidecar stays with it.
  if (auto r = sfs.remove_file(finished.part_path); !r) return r;
  return sfs.remove_file(finished.meta_path);
}

std::int64_t wall_now(const qor_clock::SharedClock& clock) {
  const std::uint64_t ms = clock->wall_ms();
  constexpr auto cap = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(ms > cap ? cap : ms);
}

// Joining piece by piece keeps the result below the root: "/a//b" gives root/a/b, whereas joining
// a path with a leading slash whole would replace the root. An empty folder gives the root itself.
fs::path under(const fs::path& root, std::string_view rel_folder) {
  fs::path p = root;
  std::size_t start = 0;
  while (start <= rel_folder.size()) {
    const std::size_t slash = rel_folder.find('/', start);
    const std::string_view part = rel_folder.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!part.empty()) p /= std::string(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return p;
}

std::string join_rel(std::string_view rel_folder, std::string_view name) {
  if (rel_folder.empty()) return std::string(name);
  return fmt::format("{}/{}", rel_folder, name);
}

std::string local_text(const qor_media::metadata::LocalTime& t) {
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}", t.year(), t.month(), t.day(),
                     t.hour(), t.minute(), t.second(), t.ms());
}

// Person and source are not set here; place_received adds them to the row for a new photo.
ix::PhotoRow photo_row(const qor_record::ids::Hash32& hash, std::uint64_t size,
                       const qor_media::metadata::FileFacts& facts,
                       const qor_media::metadata::Capture& capture, std::string_view original_name,
                       std::int64_t now_ms) {
  ix::PhotoRow row;
  row.hash = hash;
  row.size = size;
  row.media = static_cast<std::uint8_t>(facts.media);
  if (facts.mime) row.mime = std::string(*facts.mime);
  row.original_name = qor_text::nfc(original_name);
  row.capture_ms = capture.utc_ms;
  row.capture_local = local_text(capture.local);
  row.capture_offset_min = capture.offset_min;
  row.capture_source = capture.source;
  row.gps_corrected = capture.gps_corrected;
  row.lat_e7 = facts.lat_e7;
  row.lon_e7 = facts.lon_e7;
  row.width = facts.width;
  row.height = facts.height;
  row.duration_ms = facts.duration_ms;
  row.received_ms = now_ms;
  row.status = ix::photo_status::kHere;
  return row;
}

Result<qor_files::FileStat> placed_stat(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return std::unexpected(
        IndexError::io("read", path, std::error_code(errno, std::generic_category())));
  }
  return qor_files::FileStat::of(st);
}

namespace {

// A file without a readable id gets a row without one; it does not fail the store.
std::optional<std::vector<std::uint8_t>> identity(const fs::path& path) {
  auto id = qor_files::platform::file_id(path);
  if (!id) return std::nullopt;
  return std::vector<std::uint8_t>(id->begin(), id->end());
}

}  // namespace

Result<void> write_rows(ix::Index& index, const StoredRows& rows) {
  return index.with_tx([&](ix::Index& tx) { return write_rows_in(tx, rows); });
}

// At most one dropped row is reused, the first at the stored path, and the rest are deleted. With
// dropped rows 4, 7 and 9 of which 7 has the path, 4 and 9 go, 7 is updated and nothing is
// inserted. The first error is returned at once, leaving the undoing to the transaction around it.
Result<void> write_rows_in(ix::Index& tx, const StoredRows& rows) {
  bool reused = false;
  for (const auto& row : rows.drop) {
    if (reused) {
      if (auto r = tx.delete_file(row.id); !r) return r;
      continue;
    }
    if (rows.reuse_same_path && row.rel_path == rows.rel_path) {
      // Starting from a copy keeps the row's id, hash and first-seen time; only what the new file
      // changes is set.
      ix::FileRow updated = row;
      updated.state = ix::file_state::kPresent;
      updated.gone_since_ms.reset();
      updated.size = rows.stat.len;
      updated.mtime_ms = rows.stat.modified_ms;
      updated.file_id = identity(rows.path);
      updated.scan_gen = rows.scan_gen;
      if (auto r = tx.update_file(updated); !r) return r;
      reused = true;
      continue;
    }
    if (auto r = tx.delete_file(row.id); !r) return r;
  }
  if (!reused) {
    auto existing = tx.file_by_path(rows.rel_path);
    if (!existing) return std::unexpected(existing.error());
    // A row may still hold this path, perhaps for other bytes. It goes before the insert, so that
    // two rows never name one path.
    if (*existing) {
      if (auto r = tx.delete_file((*existing)->id); !r) return r;
    }
    ix::FileRow row;
    row.rel_path = rows.rel_path;
    row.area = ix::file_area::kPersonFolder;
    row.size = rows.stat.len;
    row.mtime_ms = rows.stat.modified_ms;
    row.file_id = identity(rows.path);
    row.hash = rows.hash;
    row.state = ix::file_state::kPresent;
    row.scan_gen = rows.scan_gen;
    row.first_seen_ms = rows.now_ms;
    if (auto r = tx.insert_file(row); !r) return std::unexpected(r.error());
  }
  if (rows.restored) {
    // The photo's row is left as it was apart from its status, so its original name and capture
    // survive the restore.
    if (auto r = tx.set_photo_status(rows.hash, ix::photo_status::kHere); !r) return r;
    auto closed = tx.close_reports(ix::report_kind::kMissingFile, rows.hash, rows.now_ms,
                                   ix::report_answer::kCameBack);
    if (!closed) return std::unexpected(closed.error());
    return {};
  }
  return tx.upsert_photo(rows.photo);
}

}  // namespace qor_library::core::store_parts
