#pragma once
// The Viewer computer's role loop: three seconds after it starts, and then
// at every wake, one pass over the family's Photo homes in the record's
// order. A full pass runs the catalogue round with each and saves the
// address book; after an entry written here, a record-only pass just
// exchanges the record with each. Between passes the loop holds neither
// the node nor the library, so that either can close while it waits 60 s
// (after trouble), 300 s, for the wake signal of `ViewerLive`, or for
// entries of its own to settle.
//
// Log lines go to the target "qor_api::computer_viewer".

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "qor/async/asio.hpp"
#include "qor/async/broadcast.hpp"
#include "qor/net/shared/shared_record.hpp"
#include "qor/roles/viewer/live.hpp"
#include "qor/roles/viewer/viewer_round.hpp"

namespace qor_roles::viewer {

inline constexpr std::chrono::seconds kViewerFirstWait{3};
// Entries written here start a record-only pass once none came for this
// long.
inline constexpr std::chrono::seconds kOwnEntriesSettle{3};

inline constexpr std::string_view kRoundNotRun = "viewer round did not run; asked again later";

// The family record's new-entries broadcast, as one receiver hears it.
using RecordNews = qor_async::broadcast::Receiver<qor_net::shared::NewEntriesItem>;

// A round's handles; none once the node or the library is gone.
using ViewerUpgrade = std::function<std::unique_ptr<ViewerRound>()>;
// The broadcast of the node's record; none once the node is gone.
using ViewerSubscribe = std::function<std::optional<RecordNews>()>;
// Asked only when several wakes are ready together, with their number:
// the index of the one taken.
using WakePick = std::function<std::size_t(std::size_t ready)>;
WakePick random_pick();

enum class ViewerWoken : std::uint8_t { timer, wake, own_entries };

// The broadcast as the waits share it: once closed, it wakes nobody again.
struct OwnEntries {
  RecordNews news;
  bool closed = false;
};

// Waits `delay` on the clock, for the wake signal of `env.live`, or for
// entries written here to settle, whichever comes first. When several are
// ready at once `pick` chooses; the others are dropped (a stored wake-up
// and the entries seen with them).
asio::awaitable<ViewerWoken> wait_next(ViewerEnv env, OwnEntries& own,
                                       std::chrono::nanoseconds delay, WakePick pick);

// The loop over `upgrade`; it ends at the start of a pass when the node or
// the library is gone or this computer is no current member with the role
// Viewer. The first pass comes 3 s after this call.
asio::awaitable<void> run_viewer_with(ViewerUpgrade upgrade, ViewerSubscribe subscribe,
                                      ViewerEnv env, WakePick pick);

}  // namespace qor_roles::viewer
