// Files people put into the library by hand: the list, page by page, and
// taking in every one inside a person's folder as that person's photo.

#include <limits>
#include <thread>

#include <fmt/format.h>

#include "qor/api/events/bus.hpp"
#include "qor/applog/event.hpp"
#include "qor/media/metadata/listed.hpp"
#include "qor/state/engine/engine_state.hpp"

namespace qor_state {
namespace {

constexpr std::string_view kTakeInLogTarget = "qor_api::state";

// Clamped before the cast, so a clock value beyond the signed range becomes the largest one and
// not a negative time.
std::int64_t wall_ms_of(const qor_clock::SharedClock& clock) {
  return static_cast<std::int64_t>(
      std::min<std::uint64_t>(clock->wall_ms(), std::numeric_limits<std::int64_t>::max()));
}

// Without a bus the event is silently dropped, so callers need no check of their own.
void publish(const std::shared_ptr<qor_api::events::EventBus>& bus,
             const qor_clock::SharedClock& clock, std::string_view type, nlohmann::json data) {
  if (bus) bus->publish(type, wall_ms_of(clock), std::move(data));
}

// Clears the flag however the take-in ends.
struct RunningFlag {
  std::atomic<bool>& flag;
  ~RunningFlag() { flag.store(false); }
};

}  // namespace

// With 1000 files the step is 10, so 10, 20 and so on are due. Below 200 files the step is 1 and
// each count is due. The test against total makes the last count due even off the step, as with
// 1055 files.
bool take_in_progress_due(std::uint64_t done, std::uint64_t total) {
  // About one event a percent: the bus holds 256.
  const std::uint64_t step = std::max<std::uint64_t>(1, total / 100);
  return done == total || done % step == 0;
}

std::expected<nlohmann::json, ApiError> EngineState::files_not_from_a_phone(std::uint64_t cursor,
                                                                            std::uint64_t limit) {
  auto library = this->library();
  if (!library) return std::unexpected(std::move(library.error()));
  auto page =
      library->unknown_files_checked(cursor, limit, qor_media::metadata::listed_extensions());
  if (!page) return std::unexpected(ApiError::from(page.error()));
  nlohmann::json items = nlohmann::json::array();
  for (const auto& [file, media] : page->items) {
    nlohmann::json item = {
        {"id", std::to_string(file.id)}, {"path", file.rel_path}, {"size_bytes", file.size}};
    if (!media) item["not_media"] = true;
    items.push_back(std::move(item));
  }
  // From what this page holds, not the limit asked for.
  const std::uint64_t next = cursor + page->items.size();
  // The next cursor is null once the page reaches the total: cursor 100 with 20 items of 120 gives
  // 120, which is not below the total. Otherwise it is sent as text.
  return nlohmann::json{
      {"total", page->total},
      {"in_person_folders", page->in_person_folders},
      {"not_media_in_person_folders", page->not_media_in_person_folders},
      {"items", std::move(items)},
      {"next_cursor", next < page->total ? nlohmann::json(std::to_string(next)) : nullptr}};
}

std::expected<nlohmann::json, ApiError> EngineState::take_in_files_not_from_a_phone() {
  if (taking_in_.exchange(true))
    return std::unexpected(
        ApiError::conflict("files are being taken in").with_details({{"reason", "running"}}));
  // Made only after the exchange has won the flag. Placed earlier, a refused second call would
  // clear the flag of the one still running.
  RunningFlag clear{taking_in_};
  auto library = this->library();
  if (!library) return std::unexpected(std::move(library.error()));
  // Read before the take-in starts, so that previews finished while it runs still count as news
  // for announce_previews.
  const std::uint64_t finished_before = library->previews_finished();
  const auto& seam = seams_.taking_in;
  // Bus and clock are copied out of the configuration because the detached thread below goes on
  // using them after this call returns.
  const auto bus = config_.events;
  const auto clock = config_.clock;
  auto taken = library->take_in_unknown_files_with(
      qor_media::metadata::listed_extensions(), [&](std::uint64_t done, std::uint64_t total) {
        if (seam) seam();
        if (take_in_progress_due(done, total))
          publish(bus, clock, "takein.progress", {{"done", done}, {"total", total}});
      });
  if (!taken) return std::unexpected(ApiError::from(taken.error()));
  const auto& c = *taken;
  qor_applog::info(
      kTakeInLogTarget, "files not from a phone taken in",
      {qor_applog::num("taken_in", c.taken_in), qor_applog::num("already_photos", c.already_photos),
       qor_applog::num("changed_or_gone", c.changed_or_gone),
       qor_applog::num("not_photos_or_videos", c.not_photos_or_videos),
       qor_applog::num("not_in_a_person_folder", c.not_in_a_person_folder)});
  if (c.taken_in > 0) {
    publish(bus, clock, "photos.added", {{"count", c.taken_in}});
    photos_arrived();
    // Starting a thread can throw. The files are already taken in by then, so the failure costs
    // only the preview events and the answer is still given. The thread gets a weak library
    // handle, since it may outlive this call.
    try {
      std::thread([weak = library->downgrade(), bus, clock, finished_before] {
        announce_previews(weak, bus, clock, finished_before);
      }).detach();
    } catch (const std::system_error& e) {
      qor_applog::warn(kTakeInLogTarget, "the screens are not told when previews are ready",
                       {qor_applog::text("error", e.what())});
    }
  }
  // The files that stay listed are the sum of the three reasons: 2 changed or gone, 3 not media
  // and 1 outside a person's folder give 6. Those that were already photos are counted apart.
  return nlohmann::json{
      {"taken_in", c.taken_in},
      {"already_photos", c.already_photos},
      {"changed_or_gone", c.changed_or_gone},
      {"stay_listed", c.changed_or_gone + c.not_photos_or_videos + c.not_in_a_person_folder},
      {"stay_listed_because",
       {{"not_in_a_person_folder", c.not_in_a_person_folder},
        {"not_photos_or_videos", c.not_photos_or_videos},
        {"changed_or_gone", c.changed_or_gone}}}};
}

// Runs on its own detached thread until the previews are done or the library is gone. The
// parameter last is the finished count already told, and it moves forward with each event.
void EngineState::announce_previews(const qor_library::core::WeakLibrary& weak,
                                    const std::shared_ptr<qor_api::events::EventBus>& bus,
                                    const qor_clock::SharedClock& clock, std::uint64_t last) {
  pthread_setname_np(pthread_self(), "qor-previews-ready");
  for (;;) {
    bool all_done = false;
    std::uint64_t finished = 0;
    {
      // Held for one wait only: a closing library is never kept open here.
      auto library = weak.upgrade();
      if (!library) return;
      std::tie(all_done, finished) = library->wait_previews_for(std::chrono::seconds(1));
    }
    // Only the growth is sent: with last at 40 and 55 finished, the event says 15 and last becomes
    // 55. A wait that brought nothing new sends no event.
    if (finished > last) {
      publish(bus, clock, "previews.ready", {{"count", finished - last}});
      last = finished;
    }
    // Tested after the event, so that the previews finished in the final wait are still announced.
    if (all_done) return;
  }
}

}  // namespace qor_state
