// The Viewer's round over the running node and the open library.

#include "qor/roles/viewer/node_viewer.hpp"

#include <chrono>

#include "qor/async/blocking.hpp"
#include "qor/net/codes/alpn.hpp"
#include "qor/net/family/membership.hpp"
#include "qor/net/node_files/node_files.hpp"
#include "qor/net/session/dial.hpp"
#include "qor/roles/carry/free_carried.hpp"
#include "qor/roles/mirror/roles.hpp"
#include "qor/roles/viewer/kept_albums.hpp"
#include "qor/roles/viewer/kept_cache.hpp"
#include "qor/roles/viewer/photo_home_source.hpp"
#include "qor/transfer/replica/viewer.hpp"

namespace qor_roles::viewer {

namespace {

using qor_net::node::Node;
using qor_net::session::Session;

// One dialled session, good for one run: run gives session_ away, so another pull needs another
// dial.
class NodeCatalogue final : public CataloguePull {
 public:
  NodeCatalogue(Session session, Library library, qor_clock::SharedClock clock)
      : session_(std::move(session)), library_(std::move(library)), clock_(std::move(clock)) {}

  asio::awaitable<std::expected<PullReport, PullError>> run(
      qor_transfer::replica::Progress progress, bool ask_previews) override {
    auto pulling = qor_transfer::replica::pull_catalogue_with(
        std::move(session_), library_, clock_, kPreviewLimit, std::move(progress), ask_previews);
    co_return co_await std::move(pulling);
  }

 private:
  Session session_;
  Library library_;
  qor_clock::SharedClock clock_;
};

// Ties each step of the round to the node and the library. It holds strong handles to both, so it
// should live no longer than the round; run_viewer makes it from weak ones. Work on the index or
// the disk goes to the blocking pool with a library handle of its own in the closure.
class NodeViewerRound final : public ViewerRound {
 public:
  NodeViewerRound(Node node, Library library, ViewerEnv env)
      : node_(std::move(node)), library_(std::move(library)), env_(std::move(env)) {}

  DeviceId device() const override { return node_.ctx()->device; }

  // The record stays locked until the role has been looked up, so the answer comes from one state
  // of the record.
  std::optional<Role> role_of(const DeviceId& device) const override {
    const auto record = node_.ctx()->record.lock();
    return qor_net::family::member_role(*record, device);
  }

  std::vector<std::pair<DeviceId, std::string>> photo_homes() const override {
    return qor_roles::viewer::photo_homes(node_);
  }

  asio::awaitable<std::expected<void, PullError>> sync_record_with(const DeviceId& home) override {
    // One round; the conversation then stays open, so that what changes on
    // either side reaches the other at once rather than at the next round.
    auto syncing = node_.sync_record_with(home, qor_net::node::kComputerLive);
    auto synced = co_await std::move(syncing);
    if (!synced) co_return std::unexpected(PullError::net(std::move(synced.error())));
    co_return std::expected<void, PullError>{};
  }

  asio::awaitable<std::expected<std::uint64_t, PullError>> free_carried(
      const DeviceId& home) override {
    auto freeing = qor_roles::carry::free_carried(node_, library_, home);
    co_return co_await std::move(freeing);
  }

  // Only a number for the round to go by: a failed worker and an unreadable index both give 0, the
  // same as nothing lacking.
  asio::awaitable<std::uint64_t> lacking_previews() override {
    auto work = [library = library_]() -> std::uint64_t {
      auto counts = library.viewer_counts();
      return counts ? counts->without_small_preview : 0;
    };
    auto counted = co_await qor_async::run_blocking(std::move(work));
    co_return counted.value_or(0);
  }

  // Opens a new session to the home for each catalogue pull. A failed dial becomes a network
  // PullError, the same error type the pull itself gives.
  asio::awaitable<std::expected<std::unique_ptr<CataloguePull>, PullError>> dial(
      const DeviceId& home) override {
    using Out = std::expected<std::unique_ptr<CataloguePull>, PullError>;
    auto dialling = qor_net::session::dial(*node_.ctx(), home, qor_net::codes::Alpn::replica);
    auto session = co_await std::move(dialling);
    if (!session) co_return Out(std::unexpect, PullError::net(std::move(session.error())));
    co_return Out(std::make_unique<NodeCatalogue>(std::move(*session), library_, env_.clock));
  }

  // Hands over a dial function rather than an open session, since a kept session is used up by one
  // request and the step may need one for pulling and one for confirming.
  asio::awaitable<std::expected<bool, PullError>> kept_albums(
      const DeviceId& home, std::shared_ptr<ViewerEngine> engine) override {
    auto step = qor_roles::viewer::kept_albums(env_, library_, std::move(engine),
                                               node_kept_dial(node_, library_, env_.clock, home));
    co_return co_await std::move(step);
  }

  // A failed worker gives an empty list, so the round then has nothing to fetch.
  asio::awaitable<std::vector<Hash32>> kept_to_fetch() override {
    auto work = [library = library_] { return kept_without_original(library); };
    auto selected = co_await qor_async::run_blocking(std::move(work));
    co_return selected.value_or(std::vector<Hash32>{});
  }

  // Goes through env_.live, so it takes the same per-photo lock as a page request made with that
  // live state, and the two do not download one photo side by side. The path is dropped; only
  // success or the error matters to the round.
  asio::awaitable<std::expected<void, OnDemandError>> fetch_original(const Hash32& hash) override {
    auto fetching = qor_roles::viewer::fetch_original(
        node_on_demand(node_, library_, env_.live, env_.clock), hash);
    auto fetched = co_await std::move(fetching);
    if (!fetched) co_return std::unexpected(std::move(fetched.error()));
    co_return std::expected<void, OnDemandError>{};
  }

  asio::awaitable<std::optional<CacheCut>> cut_cache() override {
    auto work = [library = library_] { return cut_cache_to_limit(library); };
    auto cut = co_await qor_async::run_blocking(std::move(work));
    // Two layers become one: the outer failure is the worker's, the inner nullopt is an eviction
    // that failed. Both come out as nullopt.
    co_return cut ? *cut : std::nullopt;
  }

  void save_addresses() override {
    qor_net::node_files::save_addresses(library_, node_.address_book());
  }

 private:
  Node node_;
  Library library_;
  ViewerEnv env_;
};

}  // namespace

// The order matters: the library is copied into handles and the device is read before node and
// library are moved into the closures below.
OnDemand node_on_demand(Node node, Library library, ViewerLive live, qor_clock::SharedClock clock) {
  OnDemand handles(library);
  handles.device = node.ctx()->device;
  // The node is moved in, but the clock is copied, because it is still needed for handles.clock.
  // The source is made anew on each call, so it reflects the node at the time of the fetch.
  handles.photo_home_source = [node = std::move(node), clock] {
    return photo_home_source(node, clock);
  };
  handles.live = std::move(live);
  handles.clock = std::move(clock);
  handles.kept_photos = [library = std::move(library)] { return kept_photo_hashes(library); };
  return handles;
}

std::vector<std::pair<DeviceId, std::string>> photo_homes(const Node& node) {
  return qor_roles::mirror::photo_homes(node);
}

std::unique_ptr<ViewerRound> node_viewer_round(Node node, Library library, ViewerEnv env) {
  return std::make_unique<NodeViewerRound>(std::move(node), std::move(library), std::move(env));
}

// Holds only weak handles between rounds, so that the waiting loop does not keep a closed node or
// library alive.
asio::awaitable<void> run_viewer(qor_net::node::WeakNode node,
                                 qor_library::core::WeakLibrary library, ViewerEnv env) {
  ViewerUpgrade upgrade = [node, library = std::move(library),
                           env]() -> std::unique_ptr<ViewerRound> {
    auto strong_node = node.upgrade();
    auto strong_library = library.upgrade();
    // Both are needed; if either is gone there is no round, and nullptr says so. The strong
    // handles made here live on only in the round object.
    if (!strong_node || !strong_library) return nullptr;
    return node_viewer_round(std::move(*strong_node), std::move(*strong_library), env);
  };
  // Upgrades the node only long enough to subscribe; nullopt means the node is gone.
  ViewerSubscribe subscribe = [node]() -> std::optional<RecordNews> {
    auto strong = node.upgrade();
    if (!strong) return std::nullopt;
    return strong->ctx()->record.subscribe();
  };
  return run_viewer_with(std::move(upgrade), std::move(subscribe), std::move(env), random_pick());
}

}  // namespace qor_roles::viewer
