#pragma once
// The Mirror computer's role loop: three seconds after it starts, and then
// at each round, one pass with every Photo home the family record names,
// in the record's order. A pass exchanges the family record with the home,
// pulls the library from it under this computer's change plan, records a
// complete copy in the family record and keeps `Live` current for the
// page. Between rounds the loop holds neither the node nor the library, so
// that either can close while it waits 60 s (work left), 300 s, or until
// the wake signal of `Mirrors`.
//
// The node and the library are reached through `MirrorRound`, so that the
// loop runs on scripted pulls in tests; `node_round` is the engine's.
//
//   qor_async::spawn(ex, run_mirror(library.downgrade(), node.downgrade(), env)).detach();
//
// Log lines go to the target "qor_api::computer_mirror".

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qor/async/asio.hpp"
#include "qor/library/core/library.hpp"
#include "qor/net/node/node.hpp"
#include "qor/record/formats/body.hpp"
#include "qor/roles/mirror/mirrors.hpp"
#include "qor/roles/mirror/roles.hpp"
#include "qor/transfer/replica/files.hpp"
#include "qor/transfer/replica/pull.hpp"

namespace qor_roles::mirror {

namespace asio = qor_async::asio;
using qor_transfer::replica::PullError;

inline constexpr std::chrono::seconds kMirrorFirstWait{3};
inline constexpr std::chrono::seconds kMirrorWorkLeftWait{60};
inline constexpr std::chrono::seconds kMirrorIdleWait{300};

inline constexpr std::string_view kPassNotRun = "mirror pass did not run; asked again later";
inline constexpr std::string_view kStatusNotWritten =
    "mirror_status could not be written; written at the next complete pass";

// One pull over a replica session already dialled; run at most once.
class MirrorPull {
 public:
  virtual ~MirrorPull() = default;
  // The Mirror pass of scope 1 under this computer's change plan, with the
  // mirrors' path probe and `first_copy`; `progress` hears every report.
  virtual asio::awaitable<std::expected<PullReport, PullError>> run(
      bool first_copy, qor_transfer::replica::Progress progress) = 0;
};

// The node and the library of one round, held strongly until it ends.
class MirrorRound {
 public:
  virtual ~MirrorRound() = default;
  virtual DeviceId device() const = 0;
  // The device's role while it is a current member, read under the family
  // record's lock.
  virtual std::optional<Role> role_of(const DeviceId& device) const = 0;
  // The Photo homes to pull from, as `photo_homes` reads them.
  virtual std::vector<std::pair<DeviceId, std::string>> photo_homes() const = 0;
  // This computer's own recorded mirror status.
  virtual std::optional<RecordedStatus> own_status() const = 0;
  // One record exchange with the home, its conversation ended with it.
  virtual asio::awaitable<std::expected<void, PullError>> sync_record_with(
      const DeviceId& home) = 0;
  virtual asio::awaitable<std::expected<std::unique_ptr<MirrorPull>, PullError>> dial(
      const DeviceId& home) = 0;
  // The library's photo count and bytes; none when they cannot be read.
  virtual std::optional<std::pair<std::uint64_t, std::uint64_t>> photo_totals() const = 0;
  // Appends the entry as this computer's own; the refusal's text.
  virtual std::expected<void, std::string> append_status(
      const qor_record::body::ComputerMirrorStatus& status) = 0;
  // The node's address book into addresses.cbor of the library.
  virtual void save_addresses() = 0;
};

// A round's handles; none once the node or the library is gone.
using MirrorUpgrade = std::function<std::unique_ptr<MirrorRound>()>;
// Asked only when the timer and the wake are ready together: true lets the
// wake win.
using WakeCoin = std::function<bool()>;
WakeCoin random_coin();

enum class Woken : std::uint8_t { timer, wake };

// Waits `delay` on the clock or for the wake signal of `env.mirrors`,
// whichever comes first. When both are ready at once the coin chooses; the
// other is dropped (a stored wake-up with it).
asio::awaitable<Woken> wait_next(MirrorEnv env, std::chrono::nanoseconds delay, WakeCoin coin);

// One pass with one Photo home: true when the copy is complete, false when
// it ended without completing, or the error of the exchange, the dial or
// the pull. A home that the exchange shows to be no Photo home any more
// gives true and changes nothing.
asio::awaitable<std::expected<bool, PullError>> mirror_pass(MirrorEnv env, MirrorRound& round,
                                                            DeviceId home, std::string name);

// The loop over `upgrade`; it ends at the start of a round when the node or
// the library is gone or this computer is no current member with the role
// Mirror. The first round comes 3 s after this call. A loop that a wake-up
// found without its node leaves the wake-up for the loop of the next node.
asio::awaitable<void> run_mirror_with(MirrorUpgrade upgrade, MirrorEnv env, WakeCoin coin);

// The round over the running node and the open library.
std::unique_ptr<MirrorRound> node_round(qor_net::node::Node node, Library library, MirrorEnv env);
// The engine's loop, on weak handles and a random coin.
asio::awaitable<void> run_mirror(qor_library::core::WeakLibrary library,
                                 qor_net::node::WeakNode node, MirrorEnv env);

}  // namespace qor_roles::mirror
