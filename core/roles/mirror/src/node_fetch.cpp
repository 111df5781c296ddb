// Fetching back over the running node and the open library.

#include <filesystem>
#include <system_error>

#include "qor/async/blocking.hpp"
#include "qor/net/codes/alpn.hpp"
#include "qor/net/family/membership.hpp"
#include "qor/net/session/dial.hpp"
#include "qor/roles/mirror/fetch_back.hpp"
#include "qor/transfer/replica/pass.hpp"

namespace qor_roles::mirror {

namespace {

// Holds strong handles, so node and library stay usable for as long as this object lives.
// run_fetch_back creates one on each successful upgrade and itself keeps only weak handles.
class NodeFetch final : public FetchReach {
 public:
  NodeFetch(qor_net::node::Node node, Library library, qor_clock::SharedClock clock)
      : node_(std::move(node)), library_(std::move(library)), clock_(std::move(clock)) {}

  DeviceId device() const override { return node_.ctx()->device; }

  std::optional<Role> role_of(const DeviceId& device) const override {
    const auto record = node_.ctx()->record.lock();
    return qor_net::family::member_role(*record, device);
  }

  std::vector<DeviceId> fetch_sources() const override {
    return qor_roles::mirror::fetch_sources(node_);
  }

  // The error_code form makes a missing or unreachable folder a plain false instead of an
  // exception. A library paused by a mass change is not ready either, even with its folder in
  // place.
  bool library_ready() const override {
    std::error_code ec;
    if (!std::filesystem::is_directory(library_.folder(), ec)) return false;
    return !library_.mass_change_paused();
  }

  // The library is read on the blocking pool, with its handle copied into the job. Failure comes
  // in two layers: the outer result is empty when the job itself did not finish, the inner one
  // when the library reported an error. Both must be checked before the items are touched, and
  // both end as a library PullError.
  asio::awaitable<std::expected<std::vector<Hash32>, PullError>> missing() override {
    using Out = std::expected<std::vector<Hash32>, PullError>;
    auto read = [library = library_] { return library.missing(); };
    auto reading = qor_async::run_blocking(std::move(read));
    auto items = co_await std::move(reading);
    if (!items) co_return Out(std::unexpect, PullError::library(std::string(kTaskStopped)));
    if (!*items) co_return Out(std::unexpect, PullError::library((*items).error().message()));
    std::vector<Hash32> out;
    out.reserve((*items)->size());
    for (const auto& item : **items) out.push_back(item.hash);
    co_return Out(std::move(out));
  }

  // Asks the source for just the given hashes, by the fetch_back scope. A failed dial returns a
  // net error before any pull starts. The coroutine uses this object and the source reference
  // after suspending, so both must outlive the await.
  asio::awaitable<std::expected<PullReport, PullError>> fetch(const DeviceId& source,
                                                              std::vector<Hash32> hashes) override {
    using Out = std::expected<PullReport, PullError>;
    auto dialling = qor_net::session::dial(*node_.ctx(), source, qor_net::codes::Alpn::replica);
    auto session = co_await std::move(dialling);
    if (!session) co_return Out(std::unexpect, PullError::net(std::move(session.error())));
    qor_transfer::replica_msg::ReplicaStart start;
    start.scope = qor_transfer::replica_msg::scope::fetch_back;
    start.photos = std::move(hashes);
    auto pulling = qor_transfer::replica::run_pull(std::move(*session), {}, std::move(start),
                                                   library_, clock_, nullptr);
    co_return co_await std::move(pulling);
  }

 private:
  qor_net::node::Node node_;
  Library library_;
  qor_clock::SharedClock clock_;
};

}  // namespace

std::unique_ptr<FetchReach> node_fetch(qor_net::node::Node node, Library library,
                                       qor_clock::SharedClock clock) {
  return std::make_unique<NodeFetch>(std::move(node), std::move(library), std::move(clock));
}

asio::awaitable<void> run_fetch_back(qor_library::core::WeakLibrary library,
                                     qor_net::node::WeakNode node, qor_clock::SharedClock clock,
                                     std::shared_ptr<qor_api::events::EventBus> bus) {
  // The clock is copied into the closure because the same clock is moved into the loop below.
  FetchUpgrade upgrade = [library = std::move(library), node = std::move(node),
                          clock]() -> std::unique_ptr<FetchReach> {
    auto strong_node = node.upgrade();
    auto strong_library = library.upgrade();
    // Either handle being gone yields null; a strong handle already gained for the other is
    // released on return.
    if (!strong_node || !strong_library) return nullptr;
    return node_fetch(std::move(*strong_node), std::move(*strong_library), clock);
  };
  // Not a coroutine itself: it hands back the loop's awaitable, and the loop owns all that was
  // moved into it.
  return run_fetch_back_with(std::move(upgrade), std::move(clock), std::move(bus));
}

}  // namespace qor_roles::mirror
