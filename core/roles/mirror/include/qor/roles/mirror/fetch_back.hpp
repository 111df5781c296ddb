#pragma once
// Photos the Photo home's index lists but whose files are gone come back
// from the family's other full copies (the Mirrors and any other Photo
// home) over the replica protocol: `ask_sources` asks them one after the
// other for a list and keeps in it only what is still missing after each;
// `run_fetch_back` is the Photo home's task that asks, every 300 s (60 s
// after a round that could not run), for at most 500 of its missing photos
// and tells the page through "missing.changed" when some came back.
//
// The node and the library are reached through `FetchReach`, so that the
// task runs on scripted pulls in tests; `node_fetch` is the engine's.
//
// Log lines go to the target "qor_api::computer_mirror".

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "qor/api/events/bus.hpp"
#include "qor/record/family/state/state.hpp"
#include "qor/roles/mirror/mirror_loop.hpp"

namespace qor_roles::mirror {

using qor_record::ids::Hash32;

// The most photos one round, and one source, is asked for.
inline constexpr std::size_t kFetchAskMost = 500;
inline constexpr std::chrono::seconds kFetchFirstWait{3};
inline constexpr std::chrono::seconds kFetchNotRunWait{60};
inline constexpr std::chrono::seconds kFetchIdleWait{300};

inline constexpr std::string_view kFetchNotRun =
    "fetching back missing photos did not run; asked again later";
inline constexpr std::string_view kTaskStopped = "a library task stopped";

struct AskOutcome {
  // The last source's dial or pull error; a refusal is not kept here.
  std::optional<PullError> last_error;
  // Photos received by every pull of the call.
  std::uint64_t fetched = 0;
  // Complete and clean, or not asked since nothing was left to ask.
  std::uint64_t sources_done = 0;
  std::uint64_t sources_failed = 0;

  bool operator==(const AskOutcome&) const = default;
};

// The node and the library as fetching back reaches them.
class FetchReach {
 public:
  virtual ~FetchReach() = default;
  virtual DeviceId device() const = 0;
  // The device's role while it is a current member.
  virtual std::optional<Role> role_of(const DeviceId& device) const = 0;
  // The sources, as `fetch_sources` reads them.
  virtual std::vector<DeviceId> fetch_sources() const = 0;
  // False while the library's folder is no directory or its mass-change
  // guard waits for the user.
  virtual bool library_ready() const = 0;
  // The hashes of the library's missing photos in its order, read on the
  // blocking pool; a failed or stopped read is the library variant.
  virtual asio::awaitable<std::expected<std::vector<Hash32>, PullError>> missing() = 0;
  // Dials the source and pulls `hashes` from it in the fetch-back scope; a
  // failed dial is the network variant.
  virtual asio::awaitable<std::expected<PullReport, PullError>> fetch(
      const DeviceId& source, std::vector<Hash32> hashes) = 0;
};

// Every current member of the family state, in its order, with the role
// Photo home or Mirror, other than `me`.
std::vector<DeviceId> fetch_sources(const qor_record::state::State& state, const DeviceId& me);
std::vector<DeviceId> fetch_sources(const qor_net::node::Node& node);
bool has_fetch_sources(const qor_net::node::Node& node);

// Asks the sources in turn for the first 500 of `wanted`; after each pull
// `wanted` keeps only what the library still misses, in its order.
asio::awaitable<AskOutcome> ask_sources(FetchReach& reach, std::vector<Hash32>& wanted);

using FetchUpgrade = std::function<std::unique_ptr<FetchReach>()>;

// The task over `upgrade`; it ends at the start of a round when the node or
// the library is gone or this computer is no current member with the role
// Photo home.
asio::awaitable<void> run_fetch_back_with(FetchUpgrade upgrade, qor_clock::SharedClock clock,
                                          std::shared_ptr<qor_api::events::EventBus> bus);

// Fetching back over the running node and the open library.
std::unique_ptr<FetchReach> node_fetch(qor_net::node::Node node, Library library,
                                       qor_clock::SharedClock clock);
asio::awaitable<void> run_fetch_back(qor_library::core::WeakLibrary library,
                                     qor_net::node::WeakNode node, qor_clock::SharedClock clock,
                                     std::shared_ptr<qor_api::events::EventBus> bus);

}  // namespace qor_roles::mirror
