#pragma once
// The pulls of a Photo home from the family's other Photo homes: one
// background task that copies the whole library of every other home into
// this one, until each copy is complete or the other computer is no Photo
// home any more. While the role moves to a new computer the family has
// two homes: on the new one this is how the library arrives, and the old
// one leaves once it sees the complete copy (`Moves::observer`).
//
// A round begins 3 s after the start, then 60 s after a round with a
// failure or a pull left "waiting", else 300 s after. A pull exchanges the
// family record, checks the home's role, dials the replica protocol, runs
// the full-copy pass with the computer kept awake, and exchanges the
// record again. A pull that is "done" is not run again while the process
// runs. Between rounds the task holds neither the node nor the library.
//
// The node and the library are reached through `MoveRound`, so that the
// task runs on scripted pulls in tests; `node_move_round` is the engine's.
//
//   qor_async::spawn(ex, run_pulls(library.downgrade(), clock, node.downgrade(),
//                                  moves, bus, sleep_guard)).detach();
//
// Log lines go to the target "qor_api::moving".

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qor/api/events/bus.hpp"
#include "qor/async/asio.hpp"
#include "qor/library/core/library.hpp"
#include "qor/net/node/node.hpp"
#include "qor/record/family/state/state.hpp"
#include "qor/roles/move/moves.hpp"
#include "qor/transfer/replica/files.hpp"
#include "qor/transfer/replica/pull.hpp"
#include "qor/transfer/sleep_guard/sleep_guard.hpp"

namespace qor_roles::move {

namespace asio = qor_async::asio;
using qor_record::state::Role;
using qor_transfer::replica::PullError;

inline constexpr std::chrono::seconds kPullsFirstWait{3};
inline constexpr std::chrono::seconds kPullsRetryWait{60};
inline constexpr std::chrono::seconds kPullsIdleWait{300};

inline constexpr std::string_view kCopyChanged = "copy.changed";
inline constexpr std::string_view kPullNotRun = "replica pass did not run; asked again later";

// One full-copy pull over a replica session already dialled; run at most
// once.
class MovePull {
 public:
  virtual ~MovePull() = default;
  // The pass over the whole library the other home serves; `progress`
  // hears every report.
  virtual asio::awaitable<std::expected<PullReport, PullError>> run(
      qor_transfer::replica::Progress progress) = 0;
};

// The node and the library of one round, held strongly until it ends.
class MoveRound {
 public:
  virtual ~MoveRound() = default;
  virtual DeviceId device() const = 0;
  // The device's role while it is a current member, read under the family
  // record's lock.
  virtual std::optional<Role> role_of(const DeviceId& device) const = 0;
  // The other Photo homes, as `other_homes` reads them.
  virtual std::vector<std::pair<DeviceId, std::string>> other_homes() const = 0;
  // One record exchange with the home.
  virtual asio::awaitable<std::expected<void, PullError>> sync_record_with(
      const DeviceId& home) = 0;
  virtual asio::awaitable<std::expected<std::unique_ptr<MovePull>, PullError>> dial(
      const DeviceId& home) = 0;
  // The node's address book into addresses.cbor of the library.
  virtual void save_addresses() = 0;
};

// A round's handles; none once the node or the library is gone.
using MoveUpgrade = std::function<std::unique_ptr<MoveRound>()>;

// What the pulls share with the engine.
struct PullsEnv {
  Moves moves;
  std::shared_ptr<qor_api::events::EventBus> bus;
  qor_clock::SharedClock clock;
  qor_transfer::sleep_guard::SharedGuard sleep_guard;
};

// "copy.changed" with {"from_id": the home's id text}.
void publish_copy(const PullsEnv& env, const DeviceId& home);

// One pull from one home; its entry in `env.moves` follows it. A home that
// the first exchange shows to be no Photo home member any more is "done"
// without a dial.
asio::awaitable<std::expected<void, PullError>> pull_once(const PullsEnv& env, MoveRound& round,
                                                          DeviceId home, std::string name);

// The task over `upgrade`. Its first round comes 3 s after this call; it
// ends at a round when the node or the library is gone or this computer is
// no current member with the role Photo home.
asio::awaitable<void> run_pulls_with(MoveUpgrade upgrade, PullsEnv env);

// ---- over the running node and the open library ----

// The current member Photo homes other than `me`, in the order of the
// state's device list, each with its name ("" without one).
std::vector<std::pair<DeviceId, std::string>> other_homes(const qor_record::state::State& state,
                                                          const DeviceId& me);
std::vector<std::pair<DeviceId, std::string>> other_homes(const qor_net::node::Node& node);

// The round over the running node and the open library; pulls store with
// `clock`.
std::unique_ptr<MoveRound> node_move_round(qor_net::node::Node node,
                                           qor_library::core::Library library,
                                           qor_clock::SharedClock clock);
// The engine's task, on weak handles: spawned at node start on a Photo
// home.
asio::awaitable<void> run_pulls(qor_library::core::WeakLibrary library,
                                qor_clock::SharedClock clock, qor_net::node::WeakNode node,
                                Moves moves, std::shared_ptr<qor_api::events::EventBus> bus,
                                qor_transfer::sleep_guard::SharedGuard sleep_guard);

}  // namespace qor_roles::move
