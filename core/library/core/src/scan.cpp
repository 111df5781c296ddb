// The library's scan: the order of the passes and what is kept between
// scans. Lock order: the maintenance lock for the whole scan, then the
// writer, then the deleted-here list's lock; every other lock is held only
// to copy or replace one item, and observers run with none of them but the
// maintenance lock.

#include <algorithm>
#include <future>
#include <limits>
#include <system_error>
#include <thread>

#include "inner.hpp"
#include "qor/applog/event.hpp"
#include "qor/library/core/library.hpp"
#include "qor/library/scan/compare.hpp"
#include "qor/library/scan/read.hpp"
#include "scan_parts.hpp"

namespace qor_library::core {

namespace fs = std::filesystem;
using qor_applog::num;
using qor_applog::text;

namespace {

constexpr std::size_t kMostReadThreads = 16;

std::string_view state_name(qor_library::incoming::State state) {
  switch (state) {
    case qor_library::incoming::State::Found: return "Found";
    case qor_library::incoming::State::Newer: return "Newer";
    case qor_library::incoming::State::Missing: break;
  }
  return "Missing";
}

// Whether `path` is `scope` or lies inside it, component by component.
bool lies_in(const fs::path& path, const fs::path& scope) {
  auto p = path.begin();
  for (auto s = scope.begin(); s != scope.end(); ++s, ++p) {
    if (s->empty()) continue;
    if (p == path.end() || *p != *s) return false;
  }
  return true;
}

std::uint64_t saturating_sum(std::initializer_list<std::uint64_t> values) {
  std::uint64_t sum = 0;
  for (const std::uint64_t v : values) {
    sum = v > std::numeric_limits<std::uint64_t>::max() - sum
              ? std::numeric_limits<std::uint64_t>::max()
              : sum + v;
  }
  return sum;
}

// The part of a comparison that a batch applies: only new files.
qor_library::scan::Prepared batch_of(std::vector<qor_library::scan::DiskFile>& new_files,
                                     std::size_t from, std::size_t count) {
  qor_library::scan::Prepared batch;
  batch.new_files.assign(
      std::make_move_iterator(new_files.begin() + static_cast<std::ptrdiff_t>(from)),
      std::make_move_iterator(new_files.begin() + static_cast<std::ptrdiff_t>(from + count)));
  // A batch is no whole-folder apply: the last apply marks the full scan.
  batch.scope.emplace();
  return batch;
}

// The reads of `p` on a thread of their own; on this one when no thread
// can be started.
std::future<qor_library::scan::Reads> read_ahead(const qor_library::scan::Prepared& p,
                                                 const qor_library::scan::ScanContext& ctx) {
  try {
    return std::async(std::launch::async, [&p, &ctx] { return qor_library::scan::read(p, ctx); });
  } catch (const std::system_error&) {
    std::promise<qor_library::scan::Reads> now;
    now.set_value(qor_library::scan::read(p, ctx));
    return now.get_future();
  }
}

}  // namespace

std::int64_t wall_now_ms(const qor_clock::Clock& clock) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(clock.wall_ms(), kMax));
}

qor_library::scan::ScanContext scan_context(Inner& inner,
                                            qor_library::owners::EffectiveFolders folders,
                                            std::unordered_set<std::string> origin_pending,
                                            bool with_received,
                                            std::optional<qor_library::incoming::Snapshot> snapshot,
                                            bool rebuild) {
  qor_library::scan::ScanContext ctx{.paths = inner.paths};
  ctx.folders = std::move(folders);
  ctx.zone = inner.config.zone;
  ctx.pending_full = std::move(origin_pending);
  ctx.clock = inner.config.clock;
  ctx.missing_after_min = inner.settings.missing_after_min;
  ctx.now_ms = wall_now_ms(*inner.config.clock);
  ctx.received = with_received ? inner.received_list.get() : nullptr;
  ctx.snapshot = std::move(snapshot);
  ctx.threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kMostReadThreads);
  ctx.rebuild = rebuild;
  ctx.seams = inner.config.seams.walk;
  return ctx;
}

Result<void> take_back_deleted(const Library& library, Inner& inner,
                               std::span<const qor_record::ids::Hash32> taken_back) {
  if (taken_back.empty()) return {};
  // The applied index no longer counts these photos as deleted here, so the
  // list in memory follows it even when the save below fails; the next save
  // writes it.
  for (const auto& hash : taken_back) inner.deleted_list.remove(hash);
  return inner.deleted_list.save(inner.paths.deleted_here, library.safe_fs());
}

Result<qor_library::scan::ScanReport> apply_and_save(
    const Library& library, Inner& inner, const qor_library::scan::ScanContext& ctx,
    qor_library::scan::Prepared prepared, qor_library::scan::Reads reads,
    const std::optional<std::unordered_set<std::string>>& new_paths) {
  auto writer = library.lock_index();
  std::lock_guard deleted_lock(inner.deleted_mu);
  auto report = qor_library::scan::apply_with(*writer, ctx, std::move(prepared), std::move(reads),
                                              inner.deleted_list, new_paths);
  if (!report) return report;
  if (auto saved = take_back_deleted(library, inner, report->taken_back); !saved) {
    return std::unexpected(saved.error());
  }
  return report;
}

void Library::set_scan_progress_observer(ScanProgressObserver observer) const {
  ScanProgressObserver previous;
  {
    std::lock_guard lock(inner_->scan_progress_observer_mu);
    previous = std::exchange(inner_->scan_progress_observer, std::move(observer));
  }
}

Result<qor_library::scan::ScanReport> Library::scan(qor_library::scan::Scope scope) const {
  Inner& in = *inner_;
  const qor_clock::Clock& clock = *in.config.clock;
  ScanState& state = in.scan_state;
  const bool full = !scope.paths.has_value();

  // 1-3.
  std::lock_guard maintenance(in.maintenance_lock);
  if (take_list_repair()) repair_pass([] { return true; });
  apply_folders(true);

  // 4-7.
  bool rebuild = false;
  {
    std::lock_guard lock(in.rebuilding_mu);
    rebuild = in.rebuilding && full;
  }
  qor_library::owners::EffectiveFolders owners = folders();
  std::unordered_set<std::string> origin_pending;
  {
    std::lock_guard lock(state.origin_pending_mu);
    origin_pending = state.origin_pending;
  }
  std::optional<qor_library::incoming::Snapshot> snapshot;
  bool snapshot_failed = false;
  if ((!origin_pending.empty() || rebuild) && in.received_list) {
    auto snap = in.received_list->snapshot();
    if (snap) {
      snapshot.emplace(std::move(*snap));
    } else {
      in.received_list->note_failure(snap.error());
      snapshot_failed = true;
    }
  }
  if (rebuild) {
    qor_applog::info(kLog, "rebuild: the list of what was received",
                     {text("state", state_name(snapshot ? snapshot->state()
                                                        : qor_library::incoming::State::Missing)),
                      num("records", snapshot ? snapshot->records().size() : 0),
                      num("lines_ignored", snapshot ? snapshot->bad_lines() : 0)});
  }
  bool list_unusable = false;
  if (rebuild) {
    list_unusable = !snapshot || snapshot->state() != qor_library::incoming::State::Found;
    // A rebuild that began without a usable list writes one as it goes (and
    // the opening may start one); if it is cut short, that partial list
    // would make the rest of the folder look as if no phone had sent it.
    // The index remembers how the rebuild began, so that a resumed one
    // decides as the first attempt did.
    auto began = with_index([&](qor_library::index::Index& ix) -> Result<bool> {
      auto mark = ix.meta(kRebuildListMark);
      if (!mark) return std::unexpected(mark.error());
      if (*mark && **mark == "1") return true;
      if (!list_unusable) return false;
      if (auto set = ix.set_meta(kRebuildListMark, "1"); !set) return std::unexpected(set.error());
      return true;
    });
    if (!began) return std::unexpected(began.error());
    list_unusable = *began;
  } else {
    std::lock_guard lock(state.list_unusable_mu);
    list_unusable = state.list_unusable_since_rebuild;
  }
  const bool hand_on =
      snapshot && snapshot->state() == qor_library::incoming::State::Found && !list_unusable;
  if (!hand_on) snapshot.reset();

  // 8, 9.
  const qor_library::scan::ScanContext ctx =
      scan_context(in, std::move(owners), std::move(origin_pending), !snapshot_failed,
                   std::move(snapshot), rebuild);
  const qor_clock::MonoTime t0 = clock.monotonic();
  qor_library::scan::Listing listing = qor_library::scan::list(ctx, scope);
  const qor_clock::MonoTime t1 = clock.monotonic();

  // 10. Files inside an unreadable folder would count as gone.
  if (!listing.complete) {
    qor_library::scan::ScanReport empty;
    empty.incomplete = true;
    return empty;
  }

  if (!listing.too_long.empty()) {
    qor_applog::warn(kLog, "scan: paths too long to open were left out",
                     {num("count", listing.too_long.size())});
  }

  // 11.
  const auto kept = clear_leftovers(*this, in, std::move(listing.leftovers), full);
  listing.leftovers.clear();
  listing.put_back(kept);
  const qor_clock::MonoTime t2 = clock.monotonic();

  // 12.
  auto compared = with_index([&](qor_library::index::Index& ix) {
    return qor_library::scan::compare(ix, std::move(listing));
  });
  if (!compared) return std::unexpected(compared.error());
  qor_library::scan::Prepared prepared = std::move(*compared);
  const qor_clock::MonoTime t3 = clock.monotonic();

  // 13, 14.
  std::pair<std::uint64_t, std::uint64_t> batching;
  {
    std::lock_guard lock(in.scan_batch_mu);
    batching = in.scan_batch;
  }
  ScanProgressObserver progress;
  {
    std::lock_guard lock(in.scan_progress_observer_mu);
    progress = in.scan_progress_observer;
  }
  const auto [batch_size, progress_gap_ms] = batching;
  qor_library::scan::ScanReport total;
  std::optional<std::unordered_set<std::string>> new_paths;
  // Reads of the next batch run while this one is applied: the index
  // takes one writer, the disk and the hashing many threads.
  std::vector<qor_library::scan::Prepared> batches;
  std::future<qor_library::scan::Reads> ahead;
  if (batch_size != 0 && full && !prepared.scope && prepared.changed.empty() &&
      prepared.gone.empty() && prepared.new_files.size() > batch_size) {
    new_paths = ctx.snapshot ? prepared.new_paths() : std::unordered_set<std::string>{};
    std::size_t done = 0;
    while (prepared.new_files.size() - done > batch_size) {
      batches.push_back(batch_of(prepared.new_files, done, batch_size));
      done += batch_size;
    }
    prepared.new_files.erase(prepared.new_files.begin(),
                             prepared.new_files.begin() + static_cast<std::ptrdiff_t>(done));
    std::uint64_t unreported = 0;
    qor_clock::MonoTime last_progress = t0;
    ahead = read_ahead(batches.front(), ctx);
    for (std::size_t k = 0; k < batches.size(); ++k) {
      qor_library::scan::Reads reads = ahead.get();
      // The rest after the last batch: what is left of the comparison.
      ahead = read_ahead(k + 1 < batches.size() ? batches[k + 1] : prepared, ctx);
      auto applied =
          apply_and_save(*this, in, ctx, std::move(batches[k]), std::move(reads), new_paths);
      if (!applied) return std::unexpected(applied.error());
      unreported = saturating_sum({unreported, applied->photos_added});
      total.merge(std::move(*applied));
      const qor_clock::MonoTime now = clock.monotonic();
      if (unreported != 0 && now.millis_since(last_progress) >= progress_gap_ms) {
        last_progress = now;
        if (progress) (*progress)(std::exchange(unreported, 0), rebuild);
      }
    }
  }

  // 15, 16.
  qor_library::scan::Reads reads =
      ahead.valid() ? ahead.get() : qor_library::scan::read(prepared, ctx);
  const qor_clock::MonoTime t4 = clock.monotonic();
  auto applied = apply_and_save(*this, in, ctx, std::move(prepared), std::move(reads), new_paths);
  if (!applied) return std::unexpected(applied.error());
  const qor_clock::MonoTime t5 = clock.monotonic();

  // 17.
  total.list_ms = t2.millis_since(t0);
  total.compare_ms = t3.millis_since(t2);
  total.read_ms = t4.millis_since(t3);
  total.apply_ms = t5.millis_since(t4);
  qor_applog::info(kLog, "scan: where the time went",
                   {num("walk_ms", t1.millis_since(t0)), num("leftovers_ms", t2.millis_since(t1)),
                    num("compare_ms", total.compare_ms), num("read_ms", total.read_ms),
                    num("apply_ms", total.apply_ms), num("files", applied->files),
                    num("unchanged", applied->unchanged)});
  total.merge(std::move(*applied));

  // 18. Until this is written, the next open rebuilds again.
  if (rebuild) {
    auto marked = with_index([](qor_library::index::Index& ix) {
      return ix.with_tx([](qor_library::index::Index& tx) -> Result<void> {
        if (auto r = tx.set_meta(kRebuildListMark, "0"); !r) return r;
        return tx.set_meta("rebuild_unfinished", "0");
      });
    });
    if (!marked) return std::unexpected(marked.error());
    {
      std::lock_guard lock(in.rebuilding_mu);
      in.rebuilding = false;
    }
    std::lock_guard lock(state.list_unusable_mu);
    state.list_unusable_since_rebuild = list_unusable;
  }

  // 19.
  if (in.received_list && in.received_list->take_started_new()) {
    if (auto r = reconcile_list(std::nullopt, [] { return true; }); !r)
      in.received_list->note_failure(r.error());
  }

  // 20, 21.
  {
    std::lock_guard lock(state.origin_pending_mu);
    if (full) state.origin_pending.clear();
    for (const std::string& done : total.pending_done) state.origin_pending.erase(done);
    for (const qor_library::scan::Deferred& d : total.deferred) {
      if (d.full) state.origin_pending.insert(d.rel_path);
    }
  }
  {
    std::lock_guard lock(in.waiting_files_mu);
    if (full) {
      in.waiting_files.clear();
    } else {
      std::erase_if(in.waiting_files, [&](const fs::path& waiting) {
        return std::any_of(scope.paths->begin(), scope.paths->end(),
                           [&](const fs::path& p) { return lies_in(waiting, p); });
      });
    }
    for (const qor_library::scan::Deferred& d : total.deferred) in.waiting_files.insert(d.path);
  }

  // 22.
  queue_found_previews(*this, total);
  if (full) {
    requeue_missing_previews();
    if (auto asked = queue_video_previews(); !asked) {
      qor_applog::warn(kLog, "the previews of videos could not be asked for",
                       {text("error", asked.error().message())});
    }
  }

  // 23.
  if (auto noted =
          note_changes(saturating_sum({total.content_changed, total.gone}), total.examples);
      !noted) {
    return std::unexpected(noted.error());
  }

  // 24.
  if (rebuild ||
      saturating_sum({total.photos_added, total.content_changed, total.gone, total.missing}) != 0) {
    ScanObserver observer;
    {
      std::lock_guard lock(in.scan_observer_mu);
      observer = in.scan_observer;
    }
    if (observer) (*observer)(total, rebuild);
  }

  // A first scan of a large folder leaves the planner's statistics far
  // behind. Last, so that neither the scan's marks nor its observers wait for
  // it; a failure here only leaves the plans as they were.
  if (total.photos_added > 0) {
    auto renewed = with_index([](qor_library::index::Index& ix) {
      return qor_library::index::refresh_statistics(ix.conn());
    });
    if (!renewed) {
      qor_applog::warn(kLog, "scan: the index's statistics could not be renewed",
                       {text("code", renewed.error().code())});
    } else if (*renewed) {
      qor_applog::info(kLog, "scan: the index's statistics were renewed", {});
    }
  }
  return total;
}

void queue_found_previews(const Library& library, const qor_library::scan::ScanReport& report) {
  std::vector<JpegRequest> jpegs;
  jpegs.reserve(report.jpeg_previews.size());
  for (const auto& job : report.jpeg_previews)
    jpegs.push_back({job.hash, job.path, job.orientation});
  if (!jpegs.empty()) library.queue_jpeg_previews(jpegs);
  for (const auto& job : report.video_previews) library.queue_video_preview(job.hash, job.path);
}

}  // namespace qor_library::core
