#pragma once
// The album watch: makes the albums again in the background when photos
// arrived that no reader asked about yet. Wake-ups are gathered for a
// quiet period, restarted by each one, so that a burst of arrivals costs
// one computation; a request to compute at once (`albums_wanted`) skips
// the quiet period; after a turn in which the album logic really ran, the
// watch rests before it looks again. A wake-up given while a turn runs or
// the watch rests is kept and starts the next wait at once.

#include <chrono>
#include <expected>
#include <functional>
#include <optional>

#include "qor/api/errors/api_error.hpp"
#include "qor/async/asio.hpp"
#include "qor/async/notify.hpp"
#include "qor/clock/clock.hpp"

namespace qor_state {
struct AlbumSet;
}

namespace qor_state::album_watch {

namespace asio = boost::asio;

using Millis = std::chrono::milliseconds;

// Takes the request to compute at once (swapping it off); none when the
// engine state is gone.
using TakeWanted = std::function<std::optional<bool>()>;
// One turn: whether the album logic ran; none when the engine state is
// gone, which ends the watch.
using Turn = std::function<asio::awaitable<std::optional<bool>>()>;

// A Viewer's kept albums following the albums they moved to: whether
// anything changed.
using FollowMoved = std::function<std::expected<bool, qor_api::errors::ApiError>(const AlbumSet&)>;

// After a turn: when the set maps earlier album ids to current ones, lets
// the kept albums follow them, and wakes the Viewer's loop when that
// changed anything. A failure of `follow` is dropped.
void follow_moved(const AlbumSet& set, const FollowMoved& follow,
                  const std::function<void()>& wake_viewer);

asio::awaitable<void> run(qor_async::Notify wake, qor_clock::SharedClock clock, Millis quiet,
                          Millis pause, TakeWanted wanted, Turn turn);

}  // namespace qor_state::album_watch
