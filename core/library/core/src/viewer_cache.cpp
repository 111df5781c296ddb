// A Viewer's cache of opened originals: where a photo's original is found
// on this computer, storing a fetched one, and trimming the cache and the
// previews made on demand, least recently used first.

#include "qor/library/core/viewer_cache.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "inner.hpp"
#include "qor/applog/event.hpp"
#include "qor/library/scan/places.hpp"
#include "qor/media/previews/names.hpp"
#include "store_parts.hpp"

namespace qor_library::core {

namespace fs = std::filesystem;
using qor_record::ids::Hash32;

namespace viewer {

// Keeps only the part after the last dot, and only if it is 1 to 16 ASCII letters or digits, so a
// photo's name can bring no separator or second dot into a cache path. "IMG.2024.JPG" gives
// ".jpg"; "photo", "photo." and "a.j/g" give an empty text.
std::string cache_ext(std::string_view file_name) {
  constexpr std::size_t kLongest = 16;
  const auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return {};
  const std::string_view tail = file_name.substr(dot + 1);
  if (tail.empty() || tail.size() > kLongest) return {};
  std::string ext = ".";
  for (char c : tail) {
    const bool lower = c >= 'a' && c <= 'z', upper = c >= 'A' && c <= 'Z',
               digit = c >= '0' && c <= '9';
    if (!lower && !upper && !digit) return {};
    ext += upper ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return ext;
}

// The extension is part of the path, so one hash asked for as "a.jpg" and as "a.png" names two
// files. Storing and looking up have to use the same original name to meet. The first two
// characters of the hash text spread the files over subfolders.
std::filesystem::path cache_file(const std::filesystem::path& cache_folder,
                                 const qor_record::ids::Hash32& hash,
                                 std::string_view original_name) {
  const std::string text = hash.text();
  return cache_folder / "originals" / text.substr(0, 2) / (text + cache_ext(original_name));
}

// The way back from cache_file: cutting at the first dot is enough because cache_ext adds one dot
// at most. A name without a dot is taken whole. A stem that is no hash gives nullopt, and
// evict_cache can then not match the file to its keep set.
std::optional<Hash32> cache_hash_of(std::string_view file_name) {
  const std::string_view stem = file_name.substr(0, file_name.find('.'));
  auto hash = Hash32::from_str(stem);
  if (!hash) return std::nullopt;
  return *hash;
}

namespace {

struct CacheDirEntry {
  std::string name;
  struct stat st;
};

// The entries of an open folder (whose descriptor this takes), in name
// order, each with its own status: links are not followed. Entries that
// cannot be read are left out.
std::vector<CacheDirEntry> cache_entries_of(int fd) {
  std::vector<CacheDirEntry> out;
  // fdopendir takes over the descriptor, and closedir then closes it; when it fails the descriptor
  // is still ours to close. A negative fd is accepted, so callers can hand over the result of open
  // unchecked.
  DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
  if (dir == nullptr) {
    if (fd >= 0) ::close(fd);
    return out;
  }
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // Relative to the open folder: no walk of the whole path per file.
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    out.push_back(CacheDirEntry{std::string(name), st});
  }
  ::closedir(dir);
  // readdir promises no order. With names sorted, the stable sort in evict_cache removes files of
  // equal time in path order.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

std::int64_t cache_mtime_ms(const struct stat& st) {
  // Widened to 64 bits before the multiplication. 12 s and 345678901 ns give 12000 + 345 = 12345.
  return std::int64_t{st.st_mtim.tv_sec} * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

// O_NOFOLLOW makes the open fail when the folder itself is a link, so the walk stays out of places
// a link leads to.
constexpr int kOpenFolder = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

}  // namespace

// Walks exactly two levels, "originals", a subfolder, a file. Files lying directly in "originals"
// or deeper are neither counted nor evicted. A cache folder that is not there yet gives an empty
// list, not an error.
std::vector<CacheEntry> cache_files(const fs::path& cache_folder) {
  std::vector<CacheEntry> entries;
  const fs::path originals = cache_folder / "originals";
  const int top = ::open(originals.c_str(), kOpenFolder);
  if (top < 0) return entries;
  // A duplicate is handed over because cache_entries_of closes what it is given, while top is
  // still needed for the openat calls below.
  for (const auto& sub : cache_entries_of(::dup(top))) {
    if (!S_ISDIR(sub.st.st_mode)) continue;
    const fs::path folder = originals / sub.name;
    // A subfolder that went away or became a link since it was listed gives -1 here, which reads
    // as an empty folder.
    for (const auto& file : cache_entries_of(::openat(top, sub.name.c_str(), kOpenFolder))) {
      if (!S_ISREG(file.st.st_mode)) continue;
      entries.push_back(CacheEntry{folder / file.name, static_cast<std::uint64_t>(file.st.st_size),
                                   cache_mtime_ms(file.st), cache_hash_of(file.name)});
    }
  }
  ::close(top);
  return entries;
}

// Goes by the content, not the extension: the first three bytes must be FF D8 FF. A file that is
// shorter or cannot be read is answered with false.
bool is_jpeg_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char head[3] = {};
  std::size_t got = 0;
  while (got < sizeof head) {
    const ssize_t n = ::read(fd, head + got, sizeof head - got);
    // read may be interrupted by a signal or return fewer bytes than asked, so it is repeated
    // until three bytes are in or the file ends.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return got == sizeof head && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF;
}

}  // namespace viewer

namespace {

// Stops at UINT64_MAX instead of wrapping to a small number, which would make a full cache look
// nearly empty. The subtraction in the test cannot wrap itself.
std::uint64_t cache_add_capped(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

bool cache_regular_file_here(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::uint64_t> cache_regular_file_size(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

std::filesystem::path Library::cache_path(const qor_record::ids::Hash32& hash,
                                          std::string_view original_name) const {
  return viewer::cache_file(inner_->paths.cache, hash, original_name);
}

// Walks the folders on each call; no running total is kept.
std::uint64_t Library::cache_bytes() const {
  std::uint64_t total = 0;
  for (const auto& entry : viewer::cache_files(inner_->paths.cache))
    total = cache_add_capped(total, entry.size);
  return total;
}

// Tries a present file of the library first, then the cache. A hash without a photo row gives
// nullopt even if its file is cached, because the row's original_name is needed to build the cache
// path.
Result<std::optional<fs::path>> Library::local_original(const Hash32& hash) const {
  return with_index([&](qor_library::index::Index& ix) -> Result<std::optional<fs::path>> {
    auto photo = ix.photo(hash);
    if (!photo) return std::unexpected(photo.error());
    if (!*photo) return std::nullopt;
    auto files = ix.files_by_hash(hash);
    if (!files) return std::unexpected(files.error());
    const qor_library::index::FileRow* chosen = nullptr;
    for (const auto& row : *files) {
      // A present row in a person's folder ends the search; otherwise the first present row stays
      // chosen. With rows album, album, person folder, the third is taken.
      if (row.state != qor_library::index::file_state::kPresent) continue;
      if (row.area == qor_library::index::file_area::kPersonFolder) {
        chosen = &row;
        break;
      }
      if (chosen == nullptr) chosen = &row;
    }
    // Only the chosen file: another copy may be one the scan has not
    // looked at yet.
    if (chosen != nullptr) {
      fs::path path = qor_library::scan::disk_path(folder(), *chosen);
      if (cache_regular_file_here(path)) return path;
    }
    fs::path cached = cache_path(hash, (*photo)->original_name);
    if (!cache_regular_file_here(cached)) return std::nullopt;
    // Its time is when it was last used: eviction goes by it.
    (void)safe_fs().set_modified(cached, store_parts::wall_now(inner_->config.clock));
    return cached;
  });
}

Result<fs::path> Library::store_cached_original(qor_library::incoming::Finished finished,
                                                std::string_view original_name) const {
  const qor_files::SafeFs files = safe_fs();
  fs::path target = cache_path(finished.hash, original_name);
  // Only a regular file counts as already stored. Anything else at the path gives nullopt and is
  // left for the rename to meet.
  if (const auto size = cache_regular_file_size(target)) {
    // A file cut short by a crash would otherwise answer for ever; the new
    // one was checked by size and hash.
    if (*size == finished.size) {
      // The same photo is already cached at full size, so the received file and its sidecar are
      // dropped and the cached one is answered.
      if (auto r = files.remove_file(finished.part_path); !r) return std::unexpected(r.error());
      if (auto r = files.remove_file(finished.meta_path); !r) return std::unexpected(r.error());
      return target;
    }
    // Has to go first, since the rename below does not replace a file.
    if (auto r = files.remove_file(target); !r) return std::unexpected(r.error());
  }
  if (auto r = files.create_dir_all(target.parent_path()); !r) return std::unexpected(r.error());
  if (auto r = files.rename_no_replace(finished.part_path, target); !r)
    return std::unexpected(r.error());
  // The sidecar goes last, so a failed rename leaves the received file together with its
  // description.
  if (auto r = files.remove_file(finished.meta_path); !r) return std::unexpected(r.error());
  return target;
}

// Removes originals by rising modified time, which local_original renews on use, until the total
// fits. Sizes 40, 30, 50 from the oldest and a limit of 70: 120 falls to 80, then to 50, and the
// third stays. Files in keep still count towards the total, so the cache may end above the limit.
Result<viewer::EvictReport> Library::evict_cache(std::uint64_t limit,
                                                 const std::set<Hash32>& keep) const {
  std::vector<viewer::CacheEntry> entries = viewer::cache_files(inner_->paths.cache);
  std::uint64_t total = 0;
  for (const auto& entry : entries) total = cache_add_capped(total, entry.size);
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.modified_ms < b.modified_ms; });
  viewer::EvictReport report;
  const qor_files::SafeFs files = safe_fs();
  for (const auto& entry : entries) {
    if (total <= limit) break;
    if (entry.hash && keep.contains(*entry.hash)) continue;
    // A failure leaves the total as it was, so a younger file is removed in its place if the limit
    // still asks for it.
    if (auto removed = files.remove_file(entry.path); !removed) {
      qor_applog::info(kLog, "a file of the cache of opened originals could not be removed now",
                       {qor_applog::text("error", removed.error().message())});
      continue;
    }
    files.remove_empty_dir(entry.path.parent_path());
    ++report.files;
    report.bytes = cache_add_capped(report.bytes, entry.size);
    // The total may have been capped, so the sizes can add up to more than it; min keeps it from
    // wrapping below zero.
    total -= std::min(total, entry.size);
  }
  // Previews have their own allowance of a tenth on top of the limit: 1000 bytes for originals
  // means 100 for previews. This runs even when no original had to go.
  auto trimmed = trim_made_previews(limit / 10, keep);
  if (!trimmed) return std::unexpected(trimmed.error());
  report.previews = trimmed->first;
  report.preview_bytes = trimmed->second;
  return report;
}

// Covers only previews of the large size made on demand, oldest made_ms first, and gives back the
// number removed and their bytes.
Result<std::pair<std::uint64_t, std::uint64_t>> Library::trim_made_previews(
    std::uint64_t limit, const std::set<Hash32>& keep) const {
  auto rows = with_index([](qor_library::index::Index& ix) {
    return ix.previews_of_maker(qor_library::index::preview_maker::kOnDemand,
                                qor_media::previews::kLargeSize);
  });
  if (!rows) return std::unexpected(rows.error());
  std::uint64_t total = 0;
  for (const auto& row : *rows) total = cache_add_capped(total, row.bytes);
  std::stable_sort(rows->begin(), rows->end(),
                   [](const auto& a, const auto& b) { return a.made_ms < b.made_ms; });
  std::uint64_t removed = 0, bytes = 0;
  const qor_files::SafeFs files = safe_fs();
  for (const auto& row : *rows) {
    if (total <= limit) break;
    if (keep.contains(row.hash)) continue;
    {
      // Held over both the file and its row, so whoever takes this lock does not find one without
      // the other halfway through. The index is entered while it is held; taking the two in the
      // opposite order elsewhere could deadlock.
      std::lock_guard preview_files(inner_->preview_files_lock);
      const fs::path path = qor_media::previews::preview_path(inner_->paths.previews, row.hash,
                                                              qor_media::previews::kLargeSize);
      // The file goes before its row, so a file that cannot be removed keeps its row and a later
      // call can try it again.
      if (auto gone = files.remove_file(path); !gone) {
        qor_applog::info(kLog, "a preview made on request could not be removed now",
                         {qor_applog::text("error", gone.error().message())});
        continue;
      }
      auto forgot = with_index([&](qor_library::index::Index& ix) {
        return ix.delete_preview(row.hash, qor_media::previews::kLargeSize);
      });
      // Unlike a file that will not go, an index error ends the whole call.
      if (!forgot) return std::unexpected(forgot.error());
    }
    ++removed;
    bytes = cache_add_capped(bytes, row.bytes);
    total -= std::min(total, row.bytes);
  }
  return std::pair{removed, bytes};
}

}  // namespace qor_library::core
