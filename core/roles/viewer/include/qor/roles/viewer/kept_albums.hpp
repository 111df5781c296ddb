#pragma once
// The kept-albums step of a Viewer's round with one Photo home: the plan
// made by the engine state, the missing copies pulled from the home
// (scope 4) under a sleep-guard hold, the home asked which of the photos
// of unwanted copies it holds, and those copies removed within the removal
// guard and the round's cap. It reports to the page only through
// `ViewerLive`: "copying_albums", "disk_full" or "paused_by_guard", the
// kept pull's report, and the copies removed and waiting.
//
// The home is reached through `KeptDial`, a new replica session for each
// use, so that tests script it; `node_kept_dial` is the engine's.
//
// Log lines go to the target "qor_api::computer_viewer".

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qor/async/asio.hpp"
#include "qor/files/error.hpp"
#include "qor/net/node/node.hpp"
#include "qor/record/formats/ids.hpp"
#include "qor/roles/viewer/live.hpp"
#include "qor/roles/viewer_kept/plan.hpp"
#include "qor/transfer/replica/files.hpp"
#include "qor/transfer/replica/pull.hpp"

namespace qor_roles::viewer {

namespace asio = qor_async::asio;
using qor_transfer::replica::PullError;

inline constexpr std::string_view kKeptNotPlanned =
    "the kept albums were not planned in this round";
inline constexpr std::string_view kGuardUndecided =
    "the removal guard could not decide; no copy is removed this round";
inline constexpr std::string_view kCopyNotRemoved =
    "a copy of a photo in an album that is not kept could not be removed";
inline constexpr std::string_view kRemovalsNotWritten =
    "the removals of this round could not be written to the guard";

// One replica session with the Photo home, used for one thing.
class KeptSession {
 public:
  virtual ~KeptSession() = default;
  // The kept copies the plan wants, for the kept albums named.
  virtual asio::awaitable<std::expected<PullReport, PullError>> pull_kept(
      std::vector<qor_roles::viewer_kept::KeptWant> wants, std::vector<std::string> albums,
      qor_transfer::replica::Progress progress) = 0;
  // Which of `hashes` the home holds.
  virtual asio::awaitable<std::expected<std::set<Hash32>, PullError>> confirm_held(
      std::vector<Hash32> hashes) = 0;
};
using KeptDial =
    std::function<asio::awaitable<std::expected<std::unique_ptr<KeptSession>, PullError>>()>;

// What the removal of one round did.
struct Removal {
  // The guard held the batch back: nothing removed.
  bool blocked = false;
  // The copies removed, or when blocked the unwanted copies.
  std::uint64_t count = 0;
  // Unwanted copies not removed this round.
  std::uint64_t left = 0;
  bool operator==(const Removal&) const = default;
};

// Removes the unwanted copies whose photo the home holds, asking the
// removal guard first and stopping at the round's cap (none while an
// approval is open). Blocks on the library and the guard file.
std::expected<Removal, qor_files::error::IndexError> remove_unwanted(
    const Library& library, const std::vector<std::pair<std::string, Hash32>>& unwanted,
    const std::set<Hash32>& held, std::uint64_t now_ms);

// The step: true when the kept album copies are complete after it, false
// when not, or the error of a step it cannot do without. Its blocking work
// holds copies of what it needs: a step dropped at shutdown leaves that
// work running on the pool.
asio::awaitable<std::expected<bool, PullError>> kept_albums(ViewerEnv env, Library library,
                                                            std::shared_ptr<ViewerEngine> engine,
                                                            KeptDial dial);

// Replica sessions with the home over the running node.
KeptDial node_kept_dial(qor_net::node::Node node, Library library, qor_clock::SharedClock clock,
                        DeviceId home);

}  // namespace qor_roles::viewer
