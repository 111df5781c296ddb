// The ways to the index: the writer through its waiters' count, and the
// pool of read handles with its warm-up thread.

#include <future>
#include <limits>

#include "inner.hpp"
#include "qor/applog/event.hpp"
#include "qor/library/qordir/app_config.hpp"
#include "qor/text/utf8.hpp"

namespace qor_library::core {

using qor_applog::flag;
using qor_applog::num;
using qor_applog::text;

// Gives out the ways into the index. Writes queue on one mutex, with a count of the threads in the
// queue, while reads borrow one of a limited number of slots: take_reader gets an idle handle from
// the pool or opens a new one, give_back returns it, and report logs the read if it was slow. A
// background thread started by warm_readers fills the pool early and reads index pages ahead,
// sharing the pool, a stop flag and a row count with the library. The rest are short accessors on
// the shared inner state, some of which take a mutex because their value can change while the
// library is open.
std::uint64_t whole_ms(std::chrono::nanoseconds d) {
  // A negative span would turn into a huge number in the unsigned cast, so it becomes 0. Parts of
  // a millisecond are cut off: 1,999,999 ns gives 1.
  if (d.count() <= 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

namespace waiters {
// The count goes up before the thread can block and comes down once it owns the mutex, so the
// holder itself is not part of `waiting()`. A long run of batches that looks at the count between
// turns therefore sees just the threads it holds up.
WriterGuard Waiters::lock(std::shared_ptr<Writer> writer) {
  count_.fetch_add(1, std::memory_order_acq_rel);
  std::unique_lock lock(writer->mu);
  count_.fetch_sub(1, std::memory_order_acq_rel);
  // The lock points at the mutex inside the writer, so the guard takes over both. It declares the
  // writer first and the lock second, which makes the mutex unlock before the writer can go.
  return WriterGuard(std::move(writer), std::move(lock));
}

WriterGuard Waiters::lock_uncounted(std::shared_ptr<Writer> writer) {
  std::unique_lock lock(writer->mu);
  return WriterGuard(std::move(writer), std::move(lock));
}
}  // namespace waiters

// Blocks until a slot is free, then returns an idle handle if there is one, and the number of
// slots in use including this one. An empty handle still means that a slot was taken: the caller
// opens its own handle and must call `give_back` in either case, or the slot is lost to later
// readers.
std::pair<std::optional<qor_library::index::Index>, std::uint64_t> ReaderPool::take() {
  std::unique_lock lock(mu);
  ++waiting;
  freed.wait(lock, [&] { return in_use < kReadersInUse; });
  --waiting;
  ++in_use;
  std::optional<qor_library::index::Index> handle;
  if (!handles.empty()) {
    // The handle given back last goes out first.
    handle.emplace(std::move(handles.back()));
    handles.pop_back();
  }
  return {std::move(handle), in_use};
}

// Frees one slot and keeps the handle if the pool has room. Call it once per `take`, with an empty
// handle when there is none to return.
void ReaderPool::give_back(std::optional<qor_library::index::Index> handle) {
  // Declared outside the locked block so that a surplus handle is closed after the mutex is
  // released; closing a database can touch files, and other readers should not wait for that.
  std::optional<qor_library::index::Index> extra;
  {
    std::lock_guard lock(mu);
    if (in_use > 0) --in_use;
    if (handle && handles.size() < kIdleReaders) {
      handles.push_back(std::move(*handle));
    } else {
      extra = std::move(handle);
    }
  }
  freed.notify_one();
  // `extra` closes here, outside the pool's mutex.
}

ReaderPool::Counts ReaderPool::counts() {
  std::lock_guard lock(mu);
  return {handles.size(), in_use, waiting};
}

void note_reader_fallback(std::string_view why) {
  // One flag for the whole process: the first caller finds false and logs, later ones find true
  // and return, so a lasting failure does not fill the log with a line per read.
  static std::atomic<bool> noted{false};
  if (noted.exchange(true, std::memory_order_acq_rel)) return;
  qor_applog::warn(kLog, "index read: using the shared handle", {text("why", why)});
}

void ReadParts::report(const std::filesystem::path& index_path, std::chrono::nanoseconds total,
                       bool fell_back) const {
  // The file sizes are looked up after this test, so a fast read pays nothing for the report.
  if (total < kSlowRead) return;
  const auto sizes = qor_library::index::index_file_sizes(index_path);
  qor_applog::warn(
      kLog, "slow index read",
      {num("file_open_ms", whole_ms(file_open)), num("first_read_ms", whole_ms(first_read)),
       num("db_bytes", sizes.db), num("wal_bytes", sizes.wal), num("shm_bytes", sizes.shm),
       num("total_ms", whole_ms(total)), num("slot_wait_ms", whole_ms(slot_wait)),
       num("handles_in_use", handles_in_use), num("open_ms", whole_ms(open)),
       flag("opened_new_handle", opened_new_handle), num("read_ms", whole_ms(read)),
       num("shared_handle_wait_ms", whole_ms(shared_handle_wait)), flag("fell_back", fell_back)});
}

qor_clock::MonoTime Library::now() const { return inner_->config.clock->monotonic(); }

waiters::WriterGuard Library::lock_index() const { return inner_->waiters->lock(inner_->writer); }

waiters::WriterGuard Library::lock_index_uncounted() const {
  return waiters::Waiters::lock_uncounted(inner_->writer);
}

// Fills a slot with a handle and with the times each step took, for `report`. A slot that comes
// back without a handle has already been returned to the pool; giving it back again would count
// down a slot that another reader still uses.
Library::Slot Library::take_reader() const {
  Slot slot;
  // Taken before the pool is asked, so the total in `report` includes the wait for a slot.
  slot.t0 = now();
  auto [handle, in_use] = inner_->readers->take();
  slot.parts.handles_in_use = in_use;
  slot.parts.slot_wait = now().saturating_since(slot.t0);
  if (handle) {
    slot.handle = std::move(handle);
    return slot;
  }
  const auto open_start = now();
  auto opened =
      qor_library::index::Index::open_reader_timed(inner_->index_path, inner_->config.clock);
  slot.parts.open = now().saturating_since(open_start);
  if (!opened) {
    // The slot is freed at once, as the caller will not read through a pool handle and others may
    // be waiting for one.
    give_back(std::nullopt);
    note_reader_fallback("the read handle did not open: " + opened.error().message());
    return slot;
  }
  slot.parts.opened_new_handle = true;
  slot.parts.file_open = opened->second.file_open;
  slot.parts.first_read = opened->second.first_read;
  slot.handle.emplace(std::move(opened->first));
  return slot;
}

void Library::give_back(std::optional<qor_library::index::Index> handle) const {
  if (!handle) {
    inner_->readers->give_back(std::nullopt);
    return;
  }
  inner_->readers->give_back(std::move(handle));
}

void Library::report(const Slot& slot, bool fell_back) const {
  slot.parts.report(inner_->index_path, now().saturating_since(slot.t0), fell_back);
}

// Runs a stamped read whose body reads nothing, and keeps just the stamp.
Result<qor_library::index::RowsStamp> Library::read_stamp() const {
  auto stamped = read_stamped([](qor_library::index::Index&) -> Result<bool> { return true; });
  if (!stamped) return std::unexpected(stamped.error());
  return stamped->first;
}

namespace {

// The warm-up thread's body. It holds only the pool's own shared parts,
// never the library.
void warm_up(std::filesystem::path index_path, qor_clock::SharedClock clock,
             std::shared_ptr<ReaderPool> pool, std::shared_ptr<std::atomic<bool>> stop,
             std::shared_ptr<std::atomic<std::uint64_t>> read_ahead_rows,
             std::function<void(const std::atomic<bool>&)> before_pool) {
  const auto t0 = clock->monotonic();
  // The tasks hold references to `index_path` and `clock`. That works because a future from
  // `std::async` waits for its task when it is destroyed, and this vector goes before the
  // parameters do.
  std::vector<std::future<qor_library::index::Result<
      std::pair<qor_library::index::Index, qor_library::index::ReaderOpenTimes>>>>
      opening;
  try {
    for (std::size_t i = 0; i < kIdleReaders; ++i) {
      opening.push_back(std::async(std::launch::async, [&index_path, &clock] {
        return qor_library::index::Index::open_reader_timed(index_path, clock);
      }));
    }
  } catch (const std::system_error&) {
    // The ones started still finish before their futures go.
    return;
  }
  std::vector<qor_library::index::Index> opened;
  std::chrono::nanoseconds slowest_open{0};
  std::chrono::nanoseconds slowest_first{0};
  for (auto& f : opening) {
    auto r = f.get();
    // A handle that did not open is skipped; the pool then starts with fewer, and reads open the
    // rest themselves.
    if (!r) continue;
    slowest_open = std::max(slowest_open, r->second.file_open);
    slowest_first = std::max(slowest_first, r->second.first_read);
    opened.push_back(std::move(r->first));
  }
  // Measured before the hook runs, so time spent in the hook does not make the start look slow.
  const auto took = clock->monotonic().saturating_since(t0);
  if (before_pool) before_pool(*stop);
  const std::size_t count = opened.size();
  {
    std::lock_guard lock(pool->mu);
    // Tested under the pool's mutex. Once someone has set the flag and then held this mutex, no
    // handle from this thread can enter the pool any more.
    if (stop->load(std::memory_order_acquire)) {
      opened.clear();
      return;
    }
    for (auto& ix : opened) {
      // Reads that ran in the meantime may have returned handles of their own, so the limit is
      // tested for each one. With one place left and three opened, one goes in and two are closed
      // below, after the mutex is released.
      if (pool->handles.size() < kIdleReaders) pool->handles.push_back(std::move(ix));
    }
  }
  opened.clear();
  pool->freed.notify_all();
  if (took < kSlowWarmUp) {
    qor_applog::info(kLog, "index read handles ready",
                     {num("handles", count), num("total_ms", whole_ms(took))});
  } else {
    const auto sizes = qor_library::index::index_file_sizes(index_path);
    qor_applog::warn(
        kLog, "slow start of the index read handles",
        {num("handles", count), num("total_ms", whole_ms(took)),
         num("slowest_file_open_ms", whole_ms(slowest_open)),
         num("slowest_first_read_ms", whole_ms(slowest_first)), num("db_bytes", sizes.db),
         num("wal_bytes", sizes.wal), num("shm_bytes", sizes.shm)});
  }
  // Asked again before the read-ahead, so that a stop during the opening does not have to wait for
  // that work too.
  if (stop->load(std::memory_order_acquire)) return;
  const auto t1 = clock->monotonic();
  std::uint64_t rows = 0;
  // Uses a handle of its own, closed at the end of this statement, so the pooled ones stay free
  // for reads. If opening or reading fails, `rows` stays 0.
  if (auto reader = qor_library::index::Index::open_reader_timed(index_path, clock)) {
    if (auto n = reader->first.read_ahead()) rows = *n;
  }
  qor_applog::info(kLog, "index pages read ahead for the first Library screens",
                   {num("photo_rows", rows),
                    num("total_ms", whole_ms(clock->monotonic().saturating_since(t1)))});
  // Stores at least 1, so that 0 keeps the meaning "not finished yet": an index without photo rows
  // gives 1. A stopped warm-up leaves the 0.
  read_ahead_rows->store(std::max<std::uint64_t>(rows, 1), std::memory_order_release);
}

}  // namespace

// Starts a warm-up thread and then ends the one before it, if there was one. The thread gets
// copies of the shared parts it needs, so it does not keep the library alive.
void Library::warm_readers() const {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::thread thread;
  try {
    thread = std::thread([path = inner_->index_path, clock = inner_->config.clock,
                          pool = inner_->readers, stop, rows = inner_->read_ahead_rows,
                          hook = inner_->config.seams.before_warm_pool]() mutable {
      pthread_setname_np(pthread_self(), "qor-index-warm");
      warm_up(std::move(path), std::move(clock), std::move(pool), std::move(stop), std::move(rows),
              std::move(hook));
    });
  } catch (const std::system_error& e) {
    qor_applog::warn(kLog, "the index read handles are opened on the first reads instead",
                     {qor_applog::err("error", e.code())});
    return;
  }
  std::optional<WarmTask> previous;
  {
    std::lock_guard lock(inner_->warm_mu);
    // The old task is moved out before the new one is stored, because assigning over a
    // `std::thread` that is still joinable ends the program.
    previous = std::move(inner_->warm);
    inner_->warm = WarmTask{std::move(stop), std::move(thread)};
  }
  // Stopped and joined outside `warm_mu`, so nobody else who needs that mutex waits for the old
  // thread. A thread that has already finished is still joinable and joins at once.
  if (previous && previous->thread.joinable()) {
    previous->stop->store(true);
    previous->thread.join();
  }
}

// The handle and its accessors.

WeakLibrary Library::downgrade() const { return WeakLibrary(inner_, inner_->closed); }

// Empty once the last strong handle is gone. A returned library keeps the inner state alive for as
// long as the caller holds it.
std::optional<Library> WeakLibrary::upgrade() const {
  if (auto strong = inner_.lock()) return Library(std::move(strong));
  return std::nullopt;
}

Result<qor_library::diskguard::DiskStatus> Library::disk_status() const {
  return inner_->disk_guard.status();
}

bool Library::has_recycle_bin() const {
  return inner_->config.trash->available(inner_->config.photo_folder);
}

void Library::set_scan_observer(ScanObserver observer) const {
  // The old observer is destroyed after the mutex is released, since the destructors of what it
  // captured may run code that needs the same mutex.
  ScanObserver previous;
  {
    std::lock_guard lock(inner_->scan_observer_mu);
    previous = std::exchange(inner_->scan_observer, std::move(observer));
  }
}

std::uint64_t Library::files_waiting() const {
  std::lock_guard lock(inner_->waiting_files_mu);
  return inner_->waiting_files.size();
}

bool Library::rebuilding() const {
  std::lock_guard lock(inner_->rebuilding_mu);
  return inner_->rebuilding;
}

// Reads the settings file afresh under its lock instead of using the copy that `settings()`
// returns. Settings that are absent give an empty mark, while a failed read is an error.
Result<std::optional<qor_library::qordir::RecoveryWordsMark>> Library::recovery_words_mark() const {
  std::lock_guard lock(inner_->settings_lock);
  auto settings =
      qor_library::qordir::read_json<qor_library::qordir::Settings>(inner_->paths.settings_json);
  if (!settings) return std::unexpected(settings.error());
  if (!*settings) return std::nullopt;
  return (*settings)->recovery_words;
}

Result<void> Library::remember_in(const std::filesystem::path& app_data) const {
  qor_library::qordir::AppConfig config;
  config.main_folder = qor_text::to_valid_utf8(inner_->config.photo_folder.native());
  config.device = inner_->config.device.text();
  config.folder_instance = inner_->family_info.folder_instance;
  // The new config is built from scratch, so the accepted terms must be copied over from the old
  // one or they would be lost. If the old config is missing or unreadable, they keep their
  // defaults.
  if (auto old = qor_library::qordir::read_app_config(app_data); old && *old) {
    config.terms_version = (*old)->terms_version;
    config.terms_accepted_ms = (*old)->terms_accepted_ms;
  }
  return qor_library::qordir::write_app_config(app_data, config,
                                               qor_files::SafeFs(inner_->own_changes));
}

// The accessors that return a reference point into the inner state, so the reference is valid only
// while a library handle keeps that state alive.
const std::filesystem::path& Library::folder() const { return inner_->config.photo_folder; }
const qor_library::qordir::QorPaths& Library::paths() const { return inner_->paths; }
const qor_library::qordir::FamilyJson& Library::family_info() const { return inner_->family_info; }
const std::filesystem::path& Library::index_path() const { return inner_->index_path; }
std::uint64_t Library::index_number() const { return inner_->index_number; }
bool Library::viewer() const { return inner_->viewer.load(); }
std::string Library::role() const {
  // A role noted since the open is this computer's role now.
  std::lock_guard lock(inner_->role_mu);
  return inner_->role_noted.value_or(inner_->family_info.role);
}
std::string Library::album_folders() const { return inner_->family_info.album_folders; }
const qor_library::qordir::Settings& Library::settings() const { return inner_->settings; }
const std::shared_ptr<qor_library::index::StartupGate>& Library::gate() const {
  return inner_->gate;
}
const qor_clock::SharedClock& Library::clock() const { return inner_->config.clock; }
const qor_media::metadata::SharedZone& Library::zone() const { return inner_->config.zone; }
bool Library::rename_waiting() const { return inner_->rename_waiting.load(); }
bool Library::mass_guard_tripped() const {
  std::lock_guard lock(inner_->mass_guard_mu);
  return inner_->mass_guard.tripped;
}
std::uint64_t Library::read_ahead_rows() const { return inner_->read_ahead_rows->load(); }
ReaderPool::Counts Library::reader_counts() const { return inner_->readers->counts(); }
std::uint64_t Library::writer_waiters() const { return inner_->waiters->waiting(); }

}  // namespace qor_library::core
