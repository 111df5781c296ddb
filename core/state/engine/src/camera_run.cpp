// One camera import on its "camera-import" thread: the library copies the
// planned items, the record follows its progress at most four times a
// second, and the way the import ended becomes the record's next stage.
// The record is found again by id and generation, so a record replaced or
// removed meanwhile is left alone.
#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "qor/api/events/bus.hpp"
#include "qor/applog/event.hpp"
#include "qor/state/albums/album_list.hpp"
#include "qor/state/engine/engine_state.hpp"

namespace qor_state {
namespace {

constexpr std::string_view kRunTarget = "qor_api::state::camera";
constexpr std::uint64_t kProgressEveryMs = 250;

}  // namespace

namespace camera {

bool progress_due(std::uint64_t now_ms, std::uint64_t last_applied_ms, const Progress& report) {
  const std::uint64_t since = now_ms > last_applied_ms ? now_ms - last_applied_ms : 0;
  return since >= kProgressEveryMs || report.items_done >= report.items_total;
}

std::uint64_t bytes_from(const std::vector<CardItem>& items, const std::vector<std::size_t>& fresh,
                         std::uint64_t from) {
  std::uint64_t sum = 0;
  for (std::uint64_t i = from; i < fresh.size(); ++i) {
    if (fresh[i] < items.size()) {
      const std::uint64_t size = items[fresh[i]].size;
      sum = size > std::numeric_limits<std::uint64_t>::max() - sum
                ? std::numeric_limits<std::uint64_t>::max()
                : sum + size;
    }
  }
  return sum;
}

std::optional<std::pair<std::string, std::string>> camera_album_of(
    std::span<const qor_album::rows::AlbumRow> rows,
    std::span<const qor_record::ids::Hash32> hashes) {
  const std::unordered_set<qor_record::ids::Hash32> fresh(hashes.begin(), hashes.end());
  const qor_album::rows::AlbumRow* best = nullptr;
  std::uint64_t best_count = 0;
  for (const auto& row : rows) {
    std::uint64_t count = 0;
    for (const auto& [hash, estimated] : row.photos) count += fresh.contains(hash) ? 1 : 0;
    if (count == 0) continue;
    // A later row holding as many wins.
    if (best == nullptr || count >= best_count) {
      best = &row;
      best_count = count;
    }
  }
  if (best == nullptr) return std::nullopt;
  return std::pair{best->id, best->name};
}

}  // namespace camera

std::optional<std::pair<std::string, std::string>> EngineState::camera_album(
    std::span<const qor_record::ids::Hash32> hashes) {
  // An import acts on the albums: it waits for the list made with its photos.
  auto set = albums_of(false);
  if (!set) return std::nullopt;
  return camera::camera_album_of((*set)->rows, hashes);
}

void EngineState::camera_run(
    const std::string& id, std::uint64_t generation, const camera::SharedStorage& storage,
    const std::shared_ptr<const std::vector<qor_media::camera::CardItem>>& items,
    const std::vector<std::size_t>& fresh, const qor_media::camera::CameraTarget& target,
    bool use_seen, const camera::Flag& stop) {
  using How = camera::RunEnd::How;
  const std::uint64_t planned = fresh.size();
  auto wall = [this] { return static_cast<std::uint64_t>(std::max<std::int64_t>(0, now_ms())); };
  // Sets the record's end and tells the page, when it is still this run's.
  auto end_with = [&](const camera::RunEnd& end) {
    bool changed = false;
    {
      std::lock_guard lock(camera_mu_);
      changed = camera_hub_.ended(id, generation, end);
    }
    if (changed) camera_changed(id);
  };

  auto library = this->library();
  if (!library || !items || !storage) {
    // Left `Running`, the record would wait for a run that never comes.
    camera::RunEnd end;
    end.how = How::Failed;
    end.planned = planned;
    end_with(end);
    return;
  }

  std::uint64_t last_applied = 0;
  const qor_media::camera::ProgressFn on_progress = [&](const qor_media::camera::Progress& report) {
    const std::uint64_t now = wall();
    if (!camera::progress_due(now, last_applied, report)) return;
    last_applied = now;
    bool matched = false;
    {
      std::lock_guard lock(camera_mu_);
      matched = camera_hub_.progress(id, generation, report, now);
    }
    if (matched) camera_changed(id);
  };
  const auto report =
      library->import_camera(storage, *items, fresh, target, use_seen, *stop, on_progress);
  qor_applog::info(
      kRunTarget, "an import from a camera ended",
      {qor_applog::text("ending", qor_media::camera::to_string(report.ending)),
       qor_applog::num("safe", report.imported), qor_applog::num("copied", report.stored),
       qor_applog::num("planned", report.planned)});

  if (report.stored > 0) {
    if (config_.events)
      config_.events->publish("photos.added", now_ms(), {{"count", report.stored}});
    photos_arrived();
  }

  bool gone = false;
  {
    std::lock_guard lock(camera_mu_);
    gone = std::ranges::any_of(camera_hub_.conns(),
                               [&](const camera::Conn& c) { return c.id == id && c.gone; });
  }

  camera::RunEnd end;
  end.safe = report.imported;
  end.planned = report.planned;
  using qor_media::camera::Ending;
  if (report.ending == Ending::Done) {
    end.how = How::Done;
    if (!report.stored_hashes.empty()) end.done.album = camera_album(report.stored_hashes);
    end.done.items = report.imported;
    end.done.photos = report.photos;
    end.done.videos = report.videos;
    end.done.unreadable = report.failed;
  } else if (gone || report.ending == Ending::Disconnected) {
    end.how = How::Disconnected;
  } else if (report.ending == Ending::Stopped) {
    end.how = How::Stopped;
    // What is still new: the seen list now holds what this run copied.
    std::optional<qor_media::camera::Seen> seen;
    if (use_seen) seen = library->camera_seen(target.source);
    auto plan = library->plan_camera_import(*items, seen ? &*seen : nullptr, false);
    if (plan) end.plan = std::move(*plan);
  } else if (report.ending == Ending::Stalled) {
    end.how = How::Stalled;
  } else {
    end.how = How::DiskFull;
    // The item that did not fit and every one after it.
    end.needed_bytes = camera::bytes_from(*items, fresh, report.imported + report.skipped);
    auto status = library->disk_status();
    const std::uint64_t room = status ? status->room : 0;
    end.short_by_bytes = end.needed_bytes > room ? end.needed_bytes - room : 0;
  }
  end_with(end);
}

}  // namespace qor_state
