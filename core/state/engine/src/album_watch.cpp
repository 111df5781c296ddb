// The album watch's loop, and the engine state's watch, turn and
// photos-arrived call over it. Turns run on the blocking pool; the task
// keeps only a weak reference to the engine state between them.
#include "qor/state/engine/album_watch.hpp"

#include <memory>

#include "qor/applog/event.hpp"
#include "qor/async/blocking.hpp"
#include "qor/async/select.hpp"
#include "qor/async/time.hpp"
#include "qor/state/albums/album_list.hpp"
#include "qor/state/engine/engine_state.hpp"

namespace qor_state {
namespace album_watch {

void follow_moved(const AlbumSet& set, const FollowMoved& follow,
                  const std::function<void()>& wake_viewer) {
  if (set.moved.empty() || !follow) return;
  auto changed = follow(set);
  if (changed && *changed && wake_viewer) wake_viewer();
}

boost::asio::awaitable<void> run(qor_async::Notify wake, qor_clock::SharedClock clock, Millis quiet,
                                 Millis pause, TakeWanted wanted, Turn turn) {
  for (;;) {
    co_await wake.notified();
    for (;;) {
      const auto now_wanted = wanted();
      // Wanted: at once; the engine state gone: the turn below ends it.
      if (!now_wanted || *now_wanted) break;
      const auto deadline = clock->monotonic().saturating_add(quiet);
      auto r = co_await qor_async::select(qor_async::sleep_until(clock, deadline), wake.notified());
      if (r.index() == 0) break;
    }
    const auto ran = co_await turn();
    if (!ran) co_return;
    if (*ran) co_await qor_async::sleep_until(clock, clock->monotonic().saturating_add(pause));
  }
}

}  // namespace album_watch

boost::asio::awaitable<void> EngineState::watch_albums(qor_engine::Millis quiet,
                                                       qor_engine::Millis pause) {
  // The phones' album service reaches the albums from the watch's start.
  link_fetch();
  std::weak_ptr<EngineState> weak = weak_from_this();
  qor_async::Notify wake = album_list_->albums_wake();
  if (library()) {
    album_list_->albums_wanted().store(true);
    wake.notify_one();
  }
  album_watch::TakeWanted wanted = [weak]() -> std::optional<bool> {
    auto s = weak.lock();
    if (!s) return std::nullopt;
    return s->album_list_->albums_wanted().exchange(false);
  };
  album_watch::Turn turn = [weak]() -> boost::asio::awaitable<std::optional<bool>> {
    auto s = weak.lock();
    if (!s) co_return std::nullopt;
    // Made outside the co_await: g++ 12 destroys captures made in its
    // operand twice.
    auto step = [s = std::move(s)] { return s->album_turn(); };
    auto r = co_await qor_async::run_blocking(std::move(step));
    // A turn that threw is dropped; the watch waits for the next wake-up.
    co_return r ? *r : false;
  };
  return album_watch::run(std::move(wake), config_.clock, quiet, pause, std::move(wanted),
                          std::move(turn));
}

bool EngineState::album_turn() {
  const std::uint64_t runs = album_list_->album_runs();
  auto set = albums_of(true);
  if (set) {
    ViewerFollow viewer;
    {
      std::lock_guard lock(viewer_follow_mu_);
      viewer = viewer_follow_;
    }
    album_watch::follow_moved(**set, viewer.follow_moved, viewer.wake_loop);
  } else {
    qor_applog::warn("qor_api::state::album_watch", "the albums were not made again after a backup",
                     {qor_applog::text("error", std::string(set.error().message()))});
  }
  return album_list_->album_runs() != runs;
}

void EngineState::set_viewer_follow(ViewerFollow follow) {
  std::lock_guard lock(viewer_follow_mu_);
  viewer_follow_ = std::move(follow);
}

std::shared_ptr<qor_roles::viewer::ViewerEngine> EngineState::viewer_rounds() const {
  std::function<std::shared_ptr<qor_roles::viewer::ViewerEngine>()> rounds;
  {
    std::lock_guard lock(viewer_follow_mu_);
    rounds = viewer_follow_.rounds;
  }
  return rounds ? rounds() : nullptr;
}

void EngineState::photos_arrived() {
  if (auto open = library(); open && open->is_viewer() && !open->catalogue_store_running()) {
    // A Viewer that shows no album yet: albums soon, without the quiet
    // period.
    auto cached = album_list_->cached();
    if (!cached || cached->rows.empty()) album_list_->albums_wanted().store(true);
  }
  album_list_->albums_wake().notify_one();
}

}  // namespace qor_state
