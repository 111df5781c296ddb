#pragma once
// The Photo home's carry pulls: one background task that takes the photos
// the family's Viewers carry for the phones. It never asks whether a Viewer
// carries anything: it runs the carry pull against each Viewer that is due
// and one that carries nothing gives a short pull with nothing copied.
//
// A Viewer is due when it has just opened a session with this computer,
// when its last pull must be tried again (the next round comes at the
// latest 60 s later), at each 600-s timer while it was seen in the last two
// hours, and every Viewer at once at a take-now. Pulls run one after
// another, only between waits; between rounds the task holds neither the
// node nor the library.
//
// The node and the library are reached through `CarryRound`, so that the
// task runs on scripted pulls in tests; `node_carry_round` is the engine's.
//
//   qor_async::spawn(ex, run_carry_pulls(library.downgrade(), node.downgrade(), env)).detach();
//
// Log lines go to the target "qor_api::computer_carry".

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qor/async/asio.hpp"
#include "qor/async/broadcast.hpp"
#include "qor/library/core/library.hpp"
#include "qor/net/node/node.hpp"
#include "qor/net/shared/shared_record.hpp"
#include "qor/record/family/state/state.hpp"
#include "qor/roles/carry/carriers.hpp"
#include "qor/transfer/replica/files.hpp"
#include "qor/transfer/replica/pull.hpp"

namespace qor_roles::carry {

namespace asio = qor_async::asio;
using qor_record::state::Role;
using qor_transfer::replica::PullError;

inline constexpr std::chrono::seconds kCarryFirstWait{3};
inline constexpr std::chrono::seconds kCarryRetryWait{60};
inline constexpr std::chrono::seconds kCarryIdleWait{600};
// A peer seen this long ago or earlier is no longer pulled at the timer.
inline constexpr std::chrono::seconds kCarrySeenFor{7200};

inline constexpr std::string_view kTaken = "photos were taken from a travel carrier";
inline constexpr std::string_view kNotTaken =
    "a travel carrier could not be taken from; tried again later";

// One carry pull over a replica session already dialled; run at most once.
class CarryPull {
 public:
  virtual ~CarryPull() = default;
  // The carry pull (scope 2), each photo stored under its phone's person;
  // `progress` hears every report.
  virtual asio::awaitable<std::expected<PullReport, PullError>> run(
      qor_transfer::replica::Progress progress) = 0;
};

// The node and the library of one round, held strongly until it ends.
class CarryRound {
 public:
  virtual ~CarryRound() = default;
  // This computer's role while it is a current member, read under the
  // family record's lock.
  virtual std::optional<Role> own_role() const = 0;
  // The family's Viewers to pull from, as `viewers` reads them.
  virtual std::vector<std::pair<DeviceId, std::string>> viewers() const = 0;
  // The peers that open a session with this computer from now on.
  virtual qor_async::broadcast::Receiver<DeviceId> subscribe_peers() const = 0;
  virtual asio::awaitable<std::expected<std::unique_ptr<CarryPull>, PullError>> dial(
      const DeviceId& viewer) = 0;
  // The node's address book into addresses.cbor of the library.
  virtual void save_addresses() = 0;
};

// A round's handles; none once the node or the library is gone.
using CarryUpgrade = std::function<std::unique_ptr<CarryRound>()>;

// One carry pull from one Viewer: its outcome goes into `env.carriers`,
// the events and the log, and the Viewer into `retry` when the pull failed
// for any reason but the Viewer's refusal, or ended not complete.
asio::awaitable<void> pull_viewer(const CarryEnv& env, CarryRound& round, DeviceId viewer,
                                  std::string name, std::set<DeviceId>& retry);

// The task over `upgrade`. Its first round comes 3 s after this call; it
// ends at a round when the node or the library is gone or this computer is
// no current member with the role Photo home, and when the peers'
// broadcast closes.
asio::awaitable<void> run_carry_pulls_with(CarryUpgrade upgrade, CarryEnv env);

// ---- over the running node and the open library ----

// The current member Viewers other than `me`, in the order of the state's
// device list, each with its name ("" without one).
std::vector<std::pair<DeviceId, std::string>> viewers(const qor_record::state::State& state,
                                                      const DeviceId& me);
std::vector<std::pair<DeviceId, std::string>> viewers(const qor_net::node::Node& node);

// The person of a phone that is a current member, read from the record
// under its lock at each call; none for any other device.
qor_transfer::replica::PhoneHook phone_person(qor_net::shared::SharedRecord record);

// The round over the running node and the open library; pulls store with
// `clock`.
std::unique_ptr<CarryRound> node_carry_round(qor_net::node::Node node,
                                             qor_library::core::Library library,
                                             qor_clock::SharedClock clock);
// The engine's task, on weak handles: spawned at node start on a Photo
// home.
asio::awaitable<void> run_carry_pulls(qor_library::core::WeakLibrary library,
                                      qor_net::node::WeakNode node, CarryEnv env);

}  // namespace qor_roles::carry
