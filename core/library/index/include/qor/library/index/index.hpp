#pragma once
// The photo index: one SQLite file in the library's hidden cache folder,
// derived from the photo folder and the family record. It must always open:
// a damaged or too new file is moved aside and rebuilt empty (the library's
// scan refills it), an older version-1 file is upgraded in place.
//
// The library holds one `Index` as its write handle (`Index::open`) and a
// pool of read handles (`Index::open_reader_timed`). Queries on the rows of
// each table live in files of their own and reach the database through
// `Index::conn()`; this header keeps only what every handle has.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "qor/clock/clock.hpp"
#include "qor/files/error.hpp"
#include "qor/library/index/file_rows.hpp"
#include "qor/library/index/preview_rows.hpp"
#include "qor/library/index/sqlite.hpp"
#include "qor/library/index/startup_gate.hpp"
#include "qor/library/index/unknown_files.hpp"
// Rows of the photos, reports, album links and viewer catalogue tables.
#include "qor/library/index/album_links.hpp"
#include "qor/library/index/photo_filter.hpp"
#include "qor/library/index/photo_rows.hpp"
#include "qor/library/index/reports.hpp"
#include "qor/library/index/viewer_catalogue.hpp"

namespace qor_library::index {

// What a newly created index records about its library.
struct MetaInit {
  std::string family;
  std::string device;
  std::string folder_instance;
  std::string engine_version;
};

// What `Index::open` did.
struct OpenReport {
  // Where a damaged file went and why it was judged damaged.
  std::optional<std::pair<std::filesystem::path, std::string>> moved_aside;
  // A new file was made (the first one or a rebuilt one).
  bool created = false;
};

// Seams for what a test cannot cause otherwise (the tests run as root, so
// file permissions cannot make a file unreadable).
struct Seams {
  // Asked before each named step of the open or the check (the step words
  // of their messages, e.g. "open", "quick_check", "checkpoint", "create
  // commit"); a nonzero SQLite result code makes that step fail with it.
  std::function<int(std::string_view step)> fault;

  int fault_at(std::string_view step) const { return fault ? fault(step) : 0; }
};

struct OpenOptions {
  // Times the steps for the log lines.
  qor_clock::SharedClock clock = qor_clock::SystemClock::shared();
  // The pause between attempts on a file that is not damaged; a real sleep
  // when empty.
  std::function<void(std::chrono::milliseconds)> sleep;
  Seams seams;
};

// The cost of opening one read handle.
struct ReaderOpenTimes {
  std::chrono::nanoseconds file_open{0};
  std::chrono::nanoseconds first_read{0};
};

// A change stamp of the photo and preview rows. Equal stamps (same handle
// number, same counters) mean that no such row changed in between; a
// rebuilt file, whose counters start again, comes with new handle numbers.
struct RowsStamp {
  std::uint64_t handle = 0;
  std::uint64_t rows_version = 0;
  std::uint64_t previews_version = 0;

  bool operator==(const RowsStamp&) const = default;
};

// The file's format version and the open's settings.
inline constexpr std::int64_t kSchemaVersion = 1;
inline constexpr int kWriteFlags =
    open_flags::kReadWrite | open_flags::kCreate | open_flags::kNoMutex | open_flags::kUri;
inline constexpr int kReadFlags = open_flags::kReadOnly | open_flags::kNoMutex;
inline constexpr std::chrono::milliseconds kRetryPause{300};
inline constexpr int kRetries = 4;

class Index {
 public:
  // Opens or creates the index at `path` for the write handle. `now_ms`
  // names a moved-aside file and is recorded as the creation time.
  static Result<std::pair<Index, OpenReport>> open(const std::filesystem::path& path,
                                                   const MetaInit& init, std::int64_t now_ms,
                                                   const OpenOptions& options = {});
  // A read-only handle on an existing index, with what opening it cost.
  static Result<std::pair<Index, ReaderOpenTimes>> open_reader_timed(
      const std::filesystem::path& path,
      const qor_clock::SharedClock& clock = qor_clock::SystemClock::shared());

  Index(Index&& other) noexcept;
  Index& operator=(Index&& other) noexcept;
  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;
  // Ends the upkeep (interrupting its check), then closes the connection.
  ~Index();

  const std::filesystem::path& path() const { return path_; }
  std::uint64_t handle() const { return handle_; }
  Connection& conn() { return conn_; }

  // Runs `op(*this)` between "BEGIN IMMEDIATE" and "COMMIT". When the
  // operation or the commit fails, rolls back and gives that failure (a
  // failed roll-back is passed over). A failed BEGIN is given without
  // running `op`; BEGIN fails inside an open transaction, so calls never
  // nest. `op` returns a `Result`. The roll-back is `Connection::rollback`,
  // which an interrupted statement cannot refuse.
  template <class F>
  auto with_tx(F&& op) -> std::invoke_result_t<F&, Index&>;
  // Runs `op(*this)` between "BEGIN" and "ROLLBACK", so that its reads see
  // one committed state. Gives its result (or BEGIN's failure) and whether
  // the closing ROLLBACK succeeded (true when BEGIN failed): a handle that
  // could not roll back must not be used again.
  template <class F>
  auto read_tx_checked(F&& op) -> std::pair<std::invoke_result_t<F&, Index&>, bool>;

  // File rows (file_rows.hpp). Writes take part in the caller's
  // transaction when one is open.
  Result<std::int64_t> insert_file(const FileRow& row);
  Result<void> update_file(const FileRow& row);
  Result<void> delete_file(std::int64_t id);
  Result<std::optional<FileRow>> file_by_id(std::int64_t id);
  Result<std::optional<FileRow>> file_by_path(std::string_view rel_path);
  Result<std::vector<FileRow>> files_by_hash(const qor_record::ids::Hash32& hash);
  // The file named exactly `folder` and every file inside it; every row
  // when there is no folder. In no defined order.
  Result<std::vector<FileRow>> files_under(std::optional<std::string_view> folder);
  // Rewrites the paths at or inside `from` to lie at or inside `to`, after
  // dropping the rows already there; both steps or neither. Gives the
  // number of rows moved.
  Result<std::uint64_t> move_folder(std::string_view from, std::string_view to);
  Result<std::vector<FileRow>> files_gone_since(std::int64_t since_ms);
  Result<std::vector<FileRow>> files_gone_before(std::int64_t before_ms);
  // Present files in person folders and elsewhere (not "Albums") per hash;
  // hashes without one are left out.
  Result<std::vector<FileCount>> file_counts(std::span<const qor_record::ids::Hash32> hashes);
  Result<std::uint64_t> count_tracked_files();
  Result<std::vector<PersonFile>> present_person_files();
  // The same rows as they are read, each file of a hash (its oldest
  // first), for a caller that keeps its own map of them.
  Result<void> each_present_person_file(const std::function<void(PersonFile&&)>& take);
  Result<PersonFilesSignature> person_files_signature();
  Result<std::vector<PersonFileHash>> person_files_with_hash();
  Result<CameraFolderTotals> camera_folder_totals(std::string_view folder);

  // Files without a photo (unknown_files.hpp).
  Result<std::optional<UnknownFile>> unknown_file(std::int64_t id,
                                                  std::span<const std::string_view> extensions);
  Result<UnknownPage> unknown_files(std::uint64_t offset, std::uint64_t limit,
                                    std::span<const std::string_view> extensions);
  Result<UnknownOverview> unknown_files_overview(std::uint64_t offset, std::uint64_t limit,
                                                 std::span<const std::string_view> extensions);

  // Preview rows (preview_rows.hpp). The batches open their own
  // transaction and fail inside an open one.
  Result<void> upsert_preview(const PreviewRow& row);
  Result<bool> insert_preview_if_absent(const PreviewRow& row);
  Result<void> upsert_previews(std::span<const PreviewRow> rows);
  Result<std::uint64_t> insert_previews_if_absent(std::span<const PreviewRow> rows);
  Result<void> delete_preview(const qor_record::ids::Hash32& hash, std::uint32_t px);
  Result<std::vector<PreviewKind>> all_previews();
  // The same rows as they are read.
  Result<void> each_preview(const std::function<void(const PreviewKind&)>& take);
  Result<std::vector<std::uint32_t>> preview_sizes(const qor_record::ids::Hash32& hash);
  // The sizes of each of `hashes` (ascending, at the hash's place), in a few
  // statements for a whole page instead of one per photo.
  Result<std::vector<std::vector<std::uint32_t>>> preview_sizes_of(
      std::span<const qor_record::ids::Hash32> hashes);
  Result<std::vector<PreviewOfMaker>> previews_of_maker(std::uint8_t made_by, std::uint32_t px);
  // Newest capture first (none first), then hash descending; no limit.
  Result<std::vector<JpegWithoutPreviews>> jpegs_without_previews();
  // Videos here without any preview row that this computer must make:
  // camera imports, found files not from another computer, and phone
  // videos received before `cutoff_ms` (none: no phone video).
  Result<std::vector<qor_record::ids::Hash32>> videos_without_previews(
      std::uint64_t limit, std::optional<std::int64_t> cutoff_ms);

  // Starts the background check on a connection of its own, after the
  // gate opens (or after its longest wait). Failures only leave the index
  // without a check; the next open checks the file itself.
  void start_upkeep(std::shared_ptr<StartupGate> gate, Seams seams = {});
  // Ends the upkeep if one runs: opens its gate, interrupts its check when
  // `interrupt` is set, and joins its thread.
  void finish_upkeep(bool interrupt);

  // Brings the pages the first screens read into this handle's cache;
  // returns the number of photos.
  Result<std::uint64_t> read_ahead();
  Result<RowsStamp> rows_stamp();

  // The meta row's value; none when there is no row.
  Result<std::optional<std::string>> meta(std::string_view key);
  // The value as a signed decimal number; 0 when there is no row or the
  // text is not such a number in range.
  Result<std::int64_t> meta_i64(std::string_view key);
  Result<void> set_meta(std::string_view key, std::string_view value);
  // The random number drawn when the file was created; other computers
  // notice a rebuilt index by it. `NotFound` when missing or malformed.
  Result<std::uint64_t> catalogue_epoch();

  // Photo rows (photo_rows.hpp). Writes take part in the caller's
  // transaction when one is open.
  // Replaces any row of the same hash as a whole.
  Result<void> upsert_photo(const PhotoRow& row);
  Result<std::optional<PhotoRow>> photo(const qor_record::ids::Hash32& hash);
  // Touches no row (and no change stamp) when the status is already that.
  Result<void> set_photo_status(const qor_record::ids::Hash32& hash, std::uint8_t status);
  Result<bool> photo_size_known(std::uint64_t size);
  Result<bool> has_any_photo();
  Result<bool> has_elsewhere_photos();
  // Photos here.
  Result<PhotoTotals> photo_totals();
  // Photos here per source device, in no defined order.
  Result<std::vector<DeviceTotal>> device_totals();
  // Hashes without a row are left out; an undated photo maps to
  // INT64_MAX - 1, after every dated one.
  Result<std::map<qor_record::ids::Hash32, std::int64_t>> capture_times(
      std::span<const qor_record::ids::Hash32> hashes);
  // Newest capture first, undated last, ties by hash descending.
  Result<std::vector<PhotoRow>> photos_with_status(std::uint8_t status);
  // Ascending, no repeats.
  Result<std::vector<qor_record::ids::Hash32>> photos_with_status_from(
      std::uint8_t status, std::span<const qor_record::ids::DeviceId> devices);
  Result<std::unordered_set<qor_record::ids::Hash32>> hashes_not_deleted_here();
  Result<std::uint64_t> count_present_with_mime(std::string_view mime);
  // The bytes of the listed photos; each photo counts once per batch of 500.
  Result<std::uint64_t> bytes_of(std::span<const qor_record::ids::Hash32> hashes);

  // Filtered photo lists (photo_filter.hpp), newest capture first, undated
  // as time 0, ties by hash descending; the totals cover the whole filter.
  // Without `count_totals` the page's totals stay zero, for a caller that
  // keeps them from an earlier count (`photo_totals`, `PhotoFilter::key`).
  Result<PhotoPage> list_photos_filtered(const PhotoFilter& filter,
                                         const std::optional<PhotoCursor>& after,
                                         std::uint64_t page_size, bool include_elsewhere,
                                         bool count_totals = true);
  Result<PhotoTotals> photo_totals(const PhotoFilter& filter, bool include_elsewhere);
  // Newest month first; undated photos and captures at or before the epoch
  // are left out.
  Result<std::vector<MonthCount>> calendar_filtered(const PhotoFilter& filter,
                                                    bool include_elsewhere);
  Result<MatchingHashes> hashes_matching(const PhotoFilter& filter, std::uint64_t limit,
                                         bool include_elsewhere);
  // The copies a clean-up of extra copies would remove, and their bytes.
  Result<PhotoTotals> extra_totals(const PhotoFilter& filter, bool include_elsewhere);
  // Photos with both coordinates, in no defined order.
  Result<std::vector<PhotoSpot>> photo_spots(bool include_elsewhere);

  // Reports (reports.hpp). An open report of the same kind, photo and path
  // is reused: its id is given and nothing is written.
  Result<std::int64_t> add_report(std::uint8_t kind,
                                  const std::optional<qor_record::ids::Hash32>& hash,
                                  std::optional<std::string_view> rel_path,
                                  std::int64_t created_ms);
  // Oldest first.
  Result<std::vector<ReportRow>> open_reports(std::uint8_t kind);
  // Answers every open report of the kind for the photo; gives how many.
  Result<std::uint64_t> close_reports(std::uint8_t kind, const qor_record::ids::Hash32& hash,
                                      std::int64_t answered_ms, std::int64_t answer);

  // Album links (album_links.hpp), by album and then path.
  Result<std::vector<AlbumLinkRow>> album_links();
  // The album's link of the photo, if any.
  Result<std::optional<AlbumLinkRow>> album_link(std::string_view album,
                                                 const qor_record::ids::Hash32& hash);
  // Replaces the link of the same album and photo and the link of the same
  // path.
  Result<void> insert_album_link(const AlbumLinkRow& row);
  Result<void> delete_album_link(std::string_view album, const qor_record::ids::Hash32& hash);
  // False when `from` does not link the photo; fails with the constraint
  // error when `to` already does.
  Result<bool> rename_album_link(std::string_view from, std::string_view to,
                                 const qor_record::ids::Hash32& hash);
  // Moves the album's links strictly inside folder `from` to the same place
  // inside `to`; fails as a whole when a new path is taken. Gives how many.
  Result<std::uint64_t> move_album_links(std::string_view album, std::string_view from,
                                         std::string_view to);

  // The viewer catalogue (viewer_catalogue.hpp); these fail on an index
  // without the table.
  Result<std::optional<ViewerEntry>> viewer_entry(const qor_record::ids::Hash32& hash);
  Result<void> viewer_upsert(const ViewerEntry& entry);
  // Photos of that status with a catalogue entry, in no defined order.
  Result<std::vector<std::pair<PhotoRow, ViewerEntry>>> viewer_photos(std::uint8_t status);
  Result<ViewerCounts> viewer_counts();
  // Photos kept elsewhere whose home holds a 320 px preview that this
  // computer lacks, newest capture first, at most `limit`.
  Result<std::vector<qor_record::ids::Hash32>> viewer_wants_small_previews(std::uint64_t limit);

 private:
  struct Upkeep;
  struct UpkeepSlot;

  Index(std::filesystem::path path, Connection conn, std::uint64_t handle);

  std::filesystem::path path_;
  Connection conn_;
  std::uint64_t handle_ = 0;
  std::unique_ptr<UpkeepSlot> upkeep_;
};

template <class F>
auto Index::with_tx(F&& op) -> std::invoke_result_t<F&, Index&> {
  using R = std::invoke_result_t<F&, Index&>;
  if (auto begun = conn_.exec("BEGIN IMMEDIATE"); !begun) return R(std::unexpect, begun.error());
  R result = op(*this);
  if (!result) {
    (void)conn_.rollback();
    return result;
  }
  if (auto done = conn_.exec("COMMIT"); !done) {
    // A refused COMMIT can leave the transaction open.
    (void)conn_.rollback();
    return R(std::unexpect, done.error());
  }
  return result;
}

template <class F>
auto Index::read_tx_checked(F&& op) -> std::pair<std::invoke_result_t<F&, Index&>, bool> {
  using R = std::invoke_result_t<F&, Index&>;
  if (auto begun = conn_.exec("BEGIN"); !begun) return {R(std::unexpect, begun.error()), true};
  R result = op(*this);
  // An operation that ended the transaction itself left no one state read.
  const bool rolled_back = conn_.in_transaction() && conn_.rollback();
  return {std::move(result), rolled_back};
}

// The write handle's settings: WAL journal, a 32 MiB log kept after a
// checkpoint, NORMAL sync, no foreign keys, a 10 s busy timeout.
Result<void> configure(Connection& conn);

// The damage marker beside the index file.
std::filesystem::path damage_marker(const std::filesystem::path& index_path);

struct IndexFileSizes {
  std::uint64_t db = 0;
  std::uint64_t wal = 0;
  std::uint64_t shm = 0;
};
// Sizes of the index file and its "-wal" and "-shm" companions; 0 for a
// file that is absent or unreadable. For log lines only.
IndexFileSizes index_file_sizes(const std::filesystem::path& index_path);

// 64 random bits from the operating system, for handle numbers and epochs.
Result<std::uint64_t> random_u64();

// The number rules of the meta values: a signed decimal with an optional
// sign (anything else, or out of range, is 0), and an unsigned decimal with
// an optional "+" (anything else is none).
std::int64_t parse_meta_i64(std::string_view text);
std::optional<std::uint64_t> parse_meta_u64(std::string_view text);

// The check's background pass on its own connection; never fails, only
// logs and leaves its outcome in the meta table or the damage marker.
void upkeep(const std::filesystem::path& index_path, Connection& conn, const Seams& seams = {});

// Whether the planner's statistics, made when the photo table held
// `counted` rows (none: never made), should be made again now that it holds
// `photos`: a library of a thousand photos or more whose size is a quarter
// or more away from the count.
bool statistics_stale(std::optional<std::int64_t> counted, std::int64_t photos);
// Runs ANALYZE when the statistics are stale, or when they do not measure an
// index of the photo table (one an upgrade built); true when it ran. Every
// connection plans with the new statistics from its next statement on.
Result<bool> refresh_statistics(Connection& conn);

}  // namespace qor_library::index
