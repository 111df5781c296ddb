// The Mirror loop's round over the running node and the open library.

#include <chrono>

#include "qor/net/codes/alpn.hpp"
#include "qor/net/family/membership.hpp"
#include "qor/net/node_files/node_files.hpp"
#include "qor/net/session/dial.hpp"
#include "qor/roles/computer_plan/changes.hpp"
#include "qor/roles/mirror/mirror_loop.hpp"
#include "qor/transfer/replica/pass.hpp"

namespace qor_roles::mirror {

namespace {

using qor_net::node::Node;
using qor_net::session::Session;

// One dialled session, good for one pull: run moves the session out, so a second call would find
// it already spent. A new pull needs a new dial.
class NodePull final : public MirrorPull {
 public:
  NodePull(Session session, Library library, MirrorEnv env)
      : session_(std::move(session)), library_(std::move(library)), env_(std::move(env)) {}

  asio::awaitable<std::expected<PullReport, PullError>> run(
      bool first_copy, qor_transfer::replica::Progress progress) override {
    qor_transfer::replica::PullOptions options;
    options.mirror = qor_roles::computer_plan::changes::ComputerMirror::make(library_, env_.clock);
    options.path_probe = env_.mirrors.path_probe();
    options.first_copy = first_copy;
    auto pulling = qor_transfer::replica::pull_with(std::move(session_), std::move(options),
                                                    library_, env_.clock, std::move(progress));
    co_return co_await std::move(pulling);
  }

 private:
  Session session_;
  Library library_;
  MirrorEnv env_;
};

// The strong side of the Mirror loop: while a round exists, node and library stay open. run_mirror
// makes one per upgrade, so between rounds the loop need not hold them.
class NodeRound final : public MirrorRound {
 public:
  NodeRound(Node node, Library library, MirrorEnv env)
      : node_(std::move(node)), library_(std::move(library)), env_(std::move(env)) {}

  DeviceId device() const override { return node_.ctx()->device; }

  // The record stays locked until the lookup returns, so the membership cannot change halfway
  // through it.
  std::optional<Role> role_of(const DeviceId& device) const override {
    const auto record = node_.ctx()->record.lock();
    return qor_net::family::member_role(*record, device);
  }

  std::vector<std::pair<DeviceId, std::string>> photo_homes() const override {
    return qor_roles::mirror::photo_homes(node_);
  }

  // Empty both when this device has no status in the record and when the one there cannot be read
  // as three numbers.
  std::optional<RecordedStatus> own_status() const override {
    return recorded_status(node_.ctx()->record, node_.ctx()->device);
  }

  // A failure to reach the home is reported as a net error; success carries no value, since what
  // was synced lands in the record.
  asio::awaitable<std::expected<void, PullError>> sync_record_with(const DeviceId& home) override {
    // One round; the conversation then stays open, so that what changes on
    // either side reaches the other at once rather than at the next round.
    auto syncing = node_.sync_record_with(home, qor_net::node::kComputerLive);
    auto synced = co_await std::move(syncing);
    if (!synced) co_return std::unexpected(PullError::net(std::move(synced.error())));
    co_return std::expected<void, PullError>{};
  }

  // The pull gets its own copies of the library handle and the environment, so it does not refer
  // back to this round. A failed dial returns before any pull object is made.
  asio::awaitable<std::expected<std::unique_ptr<MirrorPull>, PullError>> dial(
      const DeviceId& home) override {
    using Out = std::expected<std::unique_ptr<MirrorPull>, PullError>;
    auto dialling = qor_net::session::dial(*node_.ctx(), home, qor_net::codes::Alpn::replica);
    auto session = co_await std::move(dialling);
    if (!session) co_return Out(std::unexpect, PullError::net(std::move(session.error())));
    co_return Out(std::make_unique<NodePull>(std::move(*session), library_, env_));
  }

  // Count first, bytes second. The reason for a failure is dropped here: the caller learns only
  // that there are no totals.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> photo_totals() const override {
    auto totals = library_.photo_totals();
    if (!totals) return std::nullopt;
    return std::make_pair(totals->count, totals->bytes);
  }

  // Appends a single item to this node's record and reduces an error to its message text, so the
  // loop needs no knowledge of the record's error type.
  std::expected<void, std::string> append_status(
      const qor_record::body::ComputerMirrorStatus& status) override {
    const auto& ctx = *node_.ctx();
    auto appended = ctx.record.append(*ctx.keys, {status.item()}, *ctx.clock);
    if (!appended) return std::unexpected(appended.error().message());
    return {};
  }

  void save_addresses() override {
    qor_net::node_files::save_addresses(library_, node_.address_book());
  }

 private:
  Node node_;
  Library library_;
  MirrorEnv env_;
};

}  // namespace

std::unique_ptr<MirrorRound> node_round(Node node, Library library, MirrorEnv env) {
  return std::make_unique<NodeRound>(std::move(node), std::move(library), std::move(env));
}

asio::awaitable<void> run_mirror(qor_library::core::WeakLibrary library,
                                 qor_net::node::WeakNode node, MirrorEnv env) {
  // The environment is captured by copy and copied again into each round, because the closure may
  // be called many times. The weak handles stay in the closure, and a null result tells the loop
  // that the node or the library is gone.
  MirrorUpgrade upgrade = [library = std::move(library), node = std::move(node),
                           env]() -> std::unique_ptr<MirrorRound> {
    auto strong_node = node.upgrade();
    auto strong_library = library.upgrade();
    if (!strong_node || !strong_library) return nullptr;
    return node_round(std::move(*strong_node), std::move(*strong_library), env);
  };
  return run_mirror_with(std::move(upgrade), env, random_coin());
}

}  // namespace qor_roles::mirror
