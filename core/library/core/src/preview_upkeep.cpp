// Preview files and preview rows brought in line with each other and with
// the photos: rows of files that are gone are forgotten, whole files
// without a row are adopted, photos still without previews are queued, and
// on the Photo home the previews of photos that are gone are removed.
//
// Writes go in batches of at most 200 rows, each under the writer on its
// own, with a yield in between, so that stores and the screens' writes get
// the writer while a large library is brought in line.

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "inner.hpp"
#include "qor/applog/event.hpp"
#include "qor/media/previews/jobs.hpp"
#include "qor/media/previews/names.hpp"
#include "store_parts.hpp"
#include "upkeep_threads.hpp"

namespace qor_library::core {

namespace fs = std::filesystem;
namespace ix = qor_library::index;
using qor_applog::num;
using qor_applog::text;
using qor_record::ids::Hash32;

namespace {

constexpr std::size_t kBatch = 200;
constexpr std::uint64_t kVideoLimit = 2000;
// Phones send a video's preview themselves shortly after the video; only
// when none came within this time is one made here.
constexpr std::int64_t kPhoneVideoGraceMs = 600'000;

std::string preview_name(const std::string& hex, std::uint32_t px) {
  return hex + "_" + std::to_string(px) + ".jpg";
}

// The names in one folder; entries that cannot be read are passed over,
// and a folder that cannot be listed has none.
std::unordered_set<std::string> names_in(const fs::path& folder) {
  std::unordered_set<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return names;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    names.insert(it->path().filename().string());
  }
  return names;
}

// A preview sub-folder's names, and the folder held open while its files
// are checked, so that each check resolves only the file's name (400,000
// checks after a full scan of a large library).
struct ListedFolder {
  explicit ListedFolder(const fs::path& folder)
      : names(names_in(folder)),
        fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW)) {}
  ListedFolder(const ListedFolder&) = delete;
  ListedFolder& operator=(const ListedFolder&) = delete;
  ~ListedFolder() {
    if (fd >= 0) ::close(fd);
  }

  bool whole_jpeg(const std::string& name, const fs::path& path) const {
    return fd >= 0 ? qor_media::previews::is_whole_jpeg_at(fd, name.c_str())
                   : qor_media::previews::is_whole_jpeg(path);
  }

  // whole_jpeg, answered from the stamp alone for a regular file found
  // whole before (in `before`) and not written since; the stamps of the
  // files found whole now go to `after`, but only of files last changed
  // before `start`, the coarse clock the kernel dates changes by, read when
  // the pass began (whole_previews.hpp).
  bool whole_jpeg(const std::string& name, const fs::path& path, const timespec& start,
                  const WholeFileMemory::Known& before, std::vector<FileStamp>& after) const {
    struct stat st {};
    if (fd < 0 || ::fstatat(fd, name.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode))
      return whole_jpeg(name, path);
    const FileStamp stamp = stamp_of(st);
    if (!before.contains(stamp) && !whole_jpeg(name, path)) return false;
    if (changed_before(st, start)) after.push_back(stamp);
    return true;
  }

  std::unordered_set<std::string> names;
  int fd = -1;
};

// The entries of one folder, in listing order; nothing when it cannot be
// listed.
std::vector<fs::directory_entry> entries_of(const fs::path& folder, bool& listed) {
  std::vector<fs::directory_entry> entries;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  listed = !ec;
  if (ec) return entries;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    entries.push_back(*it);
  }
  return entries;
}

bool exists_now(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

bool is_folder(const fs::directory_entry& entry) {
  std::error_code ec;
  return entry.is_directory(ec) && !entry.is_symlink(ec);
}

}  // namespace

void Library::forget_previews_without_files() const {
  auto rows = with_reader([](ix::Index& ix) { return ix.all_previews(); });
  if (!rows) {
    qor_applog::warn(kLog, "the preview rows could not be listed",
                     {text("error", rows.error().message())});
    return;
  }
  const fs::path& folder = inner_->paths.previews;
  const qor_files::SafeFs files = safe_fs();
  // One sub-folder at a time: its names and its open folder are let go
  // before the next one is listed.
  std::vector<ix::PreviewKind> by_folder = std::move(*rows);
  std::ranges::stable_sort(by_folder, {}, [](const ix::PreviewKind& r) { return r.hash.bytes[0]; });
  std::optional<ListedFolder> at;
  std::string at_sub;
  std::vector<ix::PreviewKind> doomed;
  // After a pass or pages that found the files whole, the next pass opens
  // only those written since: a library in step costs a listing and a stat
  // a file.
  timespec start{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &start);
  WholeFileMemory::Known whole_before = inner_->whole_previews.known();
  std::vector<FileStamp> whole_now;
  whole_now.reserve(by_folder.size());
  for (const ix::PreviewKind& row : by_folder) {
    const std::string hex = row.hash.text();
    const std::string sub = hex.substr(0, 2);
    if (!at || at_sub != sub) {
      at.reset();
      at.emplace(folder / sub);
      at_sub = sub;
    }
    const std::string name = preview_name(hex, row.px);
    if (!at->names.contains(name)) {
      doomed.push_back(row);
      continue;
    }
    const fs::path path = qor_media::previews::preview_path(folder, row.hash, row.px);
    if (!at->whole_jpeg(name, path, start, whole_before, whole_now)) {
      // A cut file would be served as a broken picture; it is made again.
      (void)files.remove_file(path);
      doomed.push_back(row);
    }
  }
  at.reset();
  whole_before = {};
  std::ranges::sort(whole_now);
  inner_->whole_previews.replace(std::move(whole_now));

  std::uint64_t forgotten = 0;
  for (std::size_t start = 0; start < doomed.size(); start += kBatch) {
    if (inner_->config.seams.before_forget_batch) inner_->config.seams.before_forget_batch();
    const std::size_t end = std::min(doomed.size(), start + kBatch);
    std::uint64_t in_batch = 0;
    auto done = with_index([&](ix::Index& ix) {
      return ix.with_tx([&](ix::Index& tx) -> Result<void> {
        for (std::size_t i = start; i < end; ++i) {
          const ix::PreviewKind& row = doomed[i];
          // Written again since the listing: the row is right after all.
          if (exists_now(qor_media::previews::preview_path(folder, row.hash, row.px))) continue;
          if (auto gone = tx.delete_preview(row.hash, row.px); !gone) return gone;
          ++in_batch;
        }
        return {};
      });
    });
    if (!done) {
      qor_applog::warn(kLog, "preview rows without files could not be forgotten",
                       {text("error", done.error().message())});
      break;
    }
    forgotten += in_batch;
    std::this_thread::yield();
  }
  if (forgotten > 0)
    qor_applog::info(kLog, "preview rows forgotten: their files are gone",
                     {num("previews", forgotten)});
}

void Library::adopt_previews_without_rows() const {
  auto rows = with_reader([](ix::Index& ix) { return ix.all_previews(); });
  if (!rows) {
    qor_applog::warn(kLog, "the preview rows could not be listed",
                     {text("error", rows.error().message())});
    return;
  }
  std::set<std::pair<Hash32, std::uint32_t>> known;
  for (const ix::PreviewKind& row : *rows) known.emplace(row.hash, row.px);
  rows->clear();
  rows->shrink_to_fit();

  const fs::path& folder = inner_->paths.previews;
  // (hash, size) -> length; a name met in two sub-folders counts once.
  std::map<std::pair<Hash32, std::uint32_t>, std::uint64_t> found;
  bool listed = false;
  for (const fs::directory_entry& sub : entries_of(folder, listed)) {
    if (!is_folder(sub)) continue;
    bool sub_listed = false;
    for (const fs::directory_entry& entry : entries_of(sub.path(), sub_listed)) {
      const auto name = qor_media::previews::parse_preview_name(entry.path().filename().string());
      if (!name || (name->size != qor_media::previews::kSmallSize &&
                    name->size != qor_media::previews::kLargeSize))
        continue;
      const auto key = std::make_pair(name->hash, name->size);
      if (known.contains(key) || found.contains(key)) continue;
      const fs::path path = qor_media::previews::preview_path(folder, name->hash, name->size);
      if (!qor_media::previews::is_whole_jpeg(path)) continue;
      std::error_code ec;
      const std::uintmax_t length = fs::file_size(path, ec);
      if (ec) continue;
      found.emplace(key, length);
    }
  }
  if (found.empty()) return;

  std::vector<Hash32> hashes;
  for (const auto& [key, length] : found) {
    if (hashes.empty() || hashes.back() != key.first) hashes.push_back(key.first);
  }
  auto photos = with_reader([&](ix::Index& ix) { return ix.capture_times(hashes); });
  if (!photos) return;

  const std::int64_t now = store_parts::wall_now(inner_->config.clock);
  std::vector<ix::PreviewRow> adopted;
  for (const auto& [key, length] : found) {
    if (!photos->contains(key.first)) continue;
    adopted.push_back(ix::PreviewRow{key.first, key.second, length, ix::preview_maker::kHere, now});
  }
  std::uint64_t added = 0;
  for (std::size_t start = 0; start < adopted.size(); start += kBatch) {
    const std::size_t count = std::min(kBatch, adopted.size() - start);
    auto inserted = with_index([&](ix::Index& ix) {
      return ix.insert_previews_if_absent(std::span(adopted).subspan(start, count));
    });
    if (!inserted) {
      qor_applog::warn(kLog, "preview rows for whole files could not be written",
                       {text("error", inserted.error().message())});
      break;
    }
    added += *inserted;
    std::this_thread::yield();
  }
  if (added > 0) {
    qor_applog::info(kLog, "preview rows added: their files were whole but had no row",
                     {num("previews", added)});
  }
}

std::uint64_t Library::requeue_missing_previews() const {
  forget_previews_without_files();
  adopt_previews_without_rows();

  auto lacking = with_reader([](ix::Index& ix) { return ix.jpegs_without_previews(); });
  if (!lacking) {
    qor_applog::warn(kLog, "the photos without previews could not be listed",
                     {text("error", lacking.error().message())});
    return 0;
  }
  std::vector<std::pair<qor_media::previews::PreviewJob, std::int64_t>> jobs;
  {
    std::lock_guard lock(inner_->jpeg_queued_mu);
    for (const ix::JpegWithoutPreviews& photo : *lacking) {
      if (!inner_->jpeg_queued.insert(photo.hash).second) continue;
      jobs.emplace_back(
          qor_media::previews::JpegJob{store_parts::under(folder(), photo.rel_path), photo.hash, 0},
          photo.capture_ms);
    }
  }
  const std::uint64_t queued = jobs.size();
  if (queued > 0) {
    qor_applog::info(kLog, "previews queued again for photos that have none",
                     {num("photos", queued)});
    if (inner_->preview_worker) inner_->preview_worker->push_many_dated(std::move(jobs));
  }
  return queued;
}

Result<std::uint64_t> Library::queue_video_previews() const {
  if (role() == "viewer") return 0;
  const std::int64_t now = store_parts::wall_now(inner_->config.clock);
  const std::int64_t cutoff = now < std::numeric_limits<std::int64_t>::max()
                                  ? now - kPhoneVideoGraceMs
                                  : std::numeric_limits<std::int64_t>::max() - kPhoneVideoGraceMs;
  auto videos =
      with_index([&](ix::Index& ix) { return ix.videos_without_previews(kVideoLimit, cutoff); });
  if (!videos) return std::unexpected(videos.error());
  std::uint64_t queued = 0;
  for (const Hash32& hash : *videos) {
    {
      std::lock_guard lock(inner_->video_queued_mu);
      if (inner_->video_queued.contains(hash)) continue;
    }
    // The person-folder file; a Viewer's cached originals never get here.
    auto original = original_file(hash);
    if (!original) return std::unexpected(original.error());
    if (!*original) continue;
    queue_video_preview(hash, std::move(**original));
    ++queued;
  }
  return queued;
}

void Library::set_video_previews_observer(qor_media::previews::VideoBatchObserver observer) const {
  if (inner_->preview_worker) inner_->preview_worker->set_video_batch_observer(std::move(observer));
}

Result<std::uint64_t> Library::remove_previews_of_gone_photos(
    bool fresh_index, const std::function<bool()>& keep_going) const {
  // Elsewhere, and on an index that does not hold every photo yet, a
  // preview without a photo row may be one still needed.
  if (role() != "photo_home" || fresh_index || rebuilding()) return 0;
  auto any = with_index([](ix::Index& ix) { return ix.has_any_photo(); });
  if (!any) return std::unexpected(any.error());
  if (!*any) return 0;
  auto kept = with_index([](ix::Index& ix) { return ix.hashes_not_deleted_here(); });
  if (!kept) return std::unexpected(kept.error());

  const fs::path& folder = inner_->paths.previews;
  const qor_files::SafeFs files = safe_fs();
  bool listed = false;
  const std::vector<fs::directory_entry> subs = entries_of(folder, listed);
  std::uint64_t removed = 0;
  for (const fs::directory_entry& sub : subs) {
    if (!keep_going()) break;
    std::lock_guard preview_files(inner_->preview_files_lock);
    bool sub_listed = false;
    for (const fs::directory_entry& entry : entries_of(sub.path(), sub_listed)) {
      const auto name = qor_media::previews::parse_preview_name(entry.path().filename().string());
      if (!name || kept->contains(name->hash)) continue;
      auto row = with_index([&](ix::Index& ix) { return ix.photo(name->hash); });
      if (!row) return std::unexpected(row.error());
      if (*row && (*row)->status != ix::photo_status::kDeletedHere) continue;
      if (!files.remove_file(entry.path())) continue;
      auto forgotten =
          with_index([&](ix::Index& ix) { return ix.delete_preview(name->hash, name->size); });
      if (!forgotten) return std::unexpected(forgotten.error());
      ++removed;
    }
  }
  return removed;
}

void Library::clean_previews_in_background(bool fresh_index) const {
  WeakLibrary weak = downgrade();
  std::shared_ptr<ix::StartupGate> gate = inner_->gate;
  auto failed = start_detached(
      "qor-index-cleanup", [weak = std::move(weak), gate = std::move(gate), fresh_index] {
        gate->wait();
        std::optional<Library> library = weak.upgrade();
        if (!library) return;
        const auto& clock = library->inner_->config.clock;
        const auto start = clock->monotonic();
        // Every other holder gone means the library is closing: this thread
        // would otherwise keep it open to the end of the walk.
        const std::shared_ptr<Inner>& inner = library->inner_;
        auto removed = library->remove_previews_of_gone_photos(
            fresh_index, [&] { return inner.use_count() > 1; });
        if (removed) {
          qor_applog::info(
              kLog,
              "preview clean-up (after the start): preview files of photos deleted here or unknown "
              "removed",
              {num("removed", *removed), num("took_ms", clock->monotonic().millis_since(start))});
        } else {
          qor_applog::warn(kLog, "the preview clean-up could not finish",
                           {text("error", removed.error().message())});
        }
      });
  if (failed)
    qor_applog::warn(kLog, "the preview clean-up could not start", {text("error", *failed)});
}

}  // namespace qor_library::core
