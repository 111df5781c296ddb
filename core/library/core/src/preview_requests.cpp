// Which previews are asked for and when, the phone's own previews, and
// what the library answers about finished previews.

#include "preview_requests.hpp"

#include <limits>

#include "qor/media/previews/jobs.hpp"
#include "qor/media/previews/names.hpp"
#include "store_parts.hpp"

namespace qor_library::core {

namespace fs = std::filesystem;
namespace ix = qor_library::index;
using qor_record::ids::Hash32;

// What the function needs is copied out of inner, so it holds no reference to it. The writer is
// held weakly so that a stored copy of the function cannot keep it open; it is locked only for the
// length of one write.
PreviewRecording::Write preview_rows_write(Inner& inner) {
  std::weak_ptr<waiters::Writer> writer = inner.writer;
  std::shared_ptr<waiters::Waiters> waiting = inner.waiters;
  return [writer, waiting](std::span<const ix::PreviewRow> rows) -> Result<void> {
    auto held = writer.lock();
    if (!held) return std::unexpected(IndexError(IndexError::Invalid{"the library is closed"}));
    auto guard = waiting->lock(std::move(held));
    return guard->upsert_previews(rows);
  };
}

// Inserting into jpeg_queued decides who queues a photo: a hash already in the set is dropped,
// whether it came earlier in this span or in another call. Hashes are marked even when there is no
// worker.
void Library::queue_jpeg_previews(std::span<const JpegRequest> items) const {
  std::vector<const JpegRequest*> kept;
  {
    std::lock_guard lock(inner_->jpeg_queued_mu);
    for (const auto& item : items) {
      if (inner_->jpeg_queued.insert(item.hash).second) kept.push_back(&item);
    }
  }
  if (kept.empty() || !inner_->preview_worker) return;
  std::vector<Hash32> hashes;
  hashes.reserve(kept.size());
  for (const auto* item : kept) hashes.push_back(item->hash);
  std::map<Hash32, std::int64_t> dates;
  // A failed read is not an error here: dates stays empty and each job gets kDateCap, the same as
  // a photo without a known capture time. Known times above the cap are lowered to it.
  if (auto read = with_reader([&](ix::Index& ix) { return ix.capture_times(hashes); }))
    dates = std::move(*read);
  std::vector<std::pair<qor_media::previews::PreviewJob, std::int64_t>> jobs;
  jobs.reserve(kept.size());
  for (const auto* item : kept) {
    const auto found = dates.find(item->hash);
    const std::int64_t date = found == dates.end()
                                  ? qor_media::previews::kDateCap
                                  : std::min(found->second, qor_media::previews::kDateCap);
    jobs.emplace_back(qor_media::previews::JpegJob{item->path, item->hash, item->orientation},
                      date);
  }
  inner_->preview_worker->push_many_dated(std::move(jobs));
}

void Library::queue_video_preview(const Hash32& hash, fs::path path) const {
  {
    std::lock_guard lock(inner_->video_queued_mu);
    if (!inner_->video_queued.insert(hash).second) return;
  }
  if (inner_->preview_worker)
    inner_->preview_worker->push_dated(qor_media::previews::VideoJob{std::move(path), hash},
                                       qor_media::previews::kNewest);
}

// The order matters: the file is in place before its row is written, and the row exists before the
// small preview is queued, which is made from this large one. The first step that fails ends the
// call, and the later ones are not run.
Result<void> Library::store_phone_preview(qor_library::incoming::Finished finished,
                                          const Hash32& hash) const {
  const qor_files::SafeFs sfs(inner_->own_changes);
  const fs::path target = qor_media::previews::preview_path(inner_->paths.previews, hash, 1600);
  if (auto r = sfs.create_dir_all(target.parent_path()); !r) return r;
  // The rename refuses to replace a file, so an earlier preview at the target has to go first.
  if (auto r = sfs.remove_file(target); !r) return r;
  if (auto r = sfs.rename_no_replace(finished.part_path, target); !r) return r;
  if (auto r = sfs.remove_file(finished.meta_path); !r) return r;
  const ix::PreviewRow row{hash, 1600, finished.size, 2,
                           store_parts::wall_now(inner_->config.clock)};
  if (auto r = with_index([&](ix::Index& ix) { return ix.upsert_preview(row); }); !r) return r;
  if (inner_->preview_worker)
    inner_->preview_worker->push_dated(qor_media::previews::SmallFromLargeJob{hash},
                                       qor_media::previews::kNewest);
  return {};
}

std::optional<fs::path> Library::preview_file(const Hash32& hash, std::uint32_t px) const {
  fs::path path = qor_media::previews::preview_path(inner_->paths.previews, hash, px);
  if (!qor_media::previews::is_whole_jpeg(path)) return std::nullopt;
  return path;
}

namespace {

// Tests before adding, so the sum cannot wrap: with a at the maximum and b = 1, a is greater than
// maximum - 1 and the maximum is returned instead of 0.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

}  // namespace

std::uint64_t Library::previews_finished() const {
  // The empty duration is a limit of zero: only the count is wanted, not the wait.
  const std::uint64_t made =
      inner_->preview_worker ? inner_->preview_worker->wait_idle_for({}).second : 0;
  return saturating_add(made, inner_->previews_made_elsewhere.load());
}

std::pair<bool, std::uint64_t> Library::wait_previews_for(std::chrono::nanoseconds limit) const {
  // Without a worker there is nothing to wait for, so this reports idle at once with the previews
  // made elsewhere.
  if (!inner_->preview_worker) return {true, previews_finished()};
  auto [idle, made] = inner_->preview_worker->wait_idle_for(limit);
  return {idle, saturating_add(made, inner_->previews_made_elsewhere.load())};
}

}  // namespace qor_library::core
