// The move pulls over the running node and the open library, and the
// reading of the family record they make.

#include <chrono>

#include "qor/net/codes/alpn.hpp"
#include "qor/net/family/membership.hpp"
#include "qor/net/node_files/node_files.hpp"
#include "qor/net/session/dial.hpp"
#include "qor/roles/move/move_pulls.hpp"
#include "qor/transfer/replica/pass.hpp"

namespace qor_roles::move {

namespace {

using qor_net::node::Node;
using qor_net::session::Session;

// A one-shot pull: run moves session_ out of the object, so one NodeMovePull serves one pass and
// the next pass needs a fresh dial.
class NodeMovePull final : public MovePull {
 public:
  NodeMovePull(Session session, Library library, qor_clock::SharedClock clock)
      : session_(std::move(session)), library_(std::move(library)), clock_(std::move(clock)) {}

  // library_ and clock_ are passed as they are, while the session and the progress callback are
  // handed over for good. The report or error of pull_with goes back to the caller unchanged.
  asio::awaitable<std::expected<PullReport, PullError>> run(
      qor_transfer::replica::Progress progress) override {
    // Options that name no files: the whole library the other home serves.
    auto pulling =
        qor_transfer::replica::pull_with(std::move(session_), qor_transfer::replica::PullOptions{},
                                         library_, clock_, std::move(progress));
    co_return co_await std::move(pulling);
  }

 private:
  Session session_;
  Library library_;
  qor_clock::SharedClock clock_;
};

// Holds strong handles to the node and the library, so both stay alive as long as the round does.
// run_pulls keeps weak ones and makes a round from them through its upgrade function.
class NodeMoveRound final : public MoveRound {
 public:
  NodeMoveRound(Node node, Library library, qor_clock::SharedClock clock)
      : node_(std::move(node)), library_(std::move(library)), clock_(std::move(clock)) {}

  DeviceId device() const override { return node_.ctx()->device; }

  // The role is worked out inside the read callback, so the record is not used outside it. An
  // empty result means the device is no member.
  std::optional<Role> role_of(const DeviceId& device) const override {
    return node_.ctx()->record.read(
        [&](const auto& record) { return qor_net::family::member_role(record, device); });
  }

  // The qualified name is needed: inside the class, the unqualified one finds this member, which
  // takes no argument.
  std::vector<std::pair<DeviceId, std::string>> other_homes() const override {
    return qor_roles::move::other_homes(node_);
  }

  // A failed exchange is wrapped as a net PullError, so the round's caller handles one error type
  // for exchanges, dials and passes.
  asio::awaitable<std::expected<void, PullError>> sync_record_with(const DeviceId& home) override {
    // One round, the conversation ended with it.
    auto syncing = node_.sync_record_with(home, std::chrono::nanoseconds::zero());
    auto synced = co_await std::move(syncing);
    if (!synced) co_return std::unexpected(PullError::net(std::move(synced.error())));
    co_return std::expected<void, PullError>{};
  }

  asio::awaitable<std::expected<std::unique_ptr<MovePull>, PullError>> dial(
      const DeviceId& home) override {
    using Out = std::expected<std::unique_ptr<MovePull>, PullError>;
    // The session is opened under the replica protocol, which is what pull_with speaks on it
    // later.
    auto dialling = qor_net::session::dial(*node_.ctx(), home, qor_net::codes::Alpn::replica);
    auto session = co_await std::move(dialling);
    if (!session) co_return Out(std::unexpect, PullError::net(std::move(session.error())));
    // The session moves into the pull, but library_ and clock_ are copied because the round may
    // dial further homes and still needs library_ in save_addresses.
    co_return Out(std::make_unique<NodeMovePull>(std::move(*session), library_, clock_));
  }

  void save_addresses() override {
    qor_net::node_files::save_addresses(library_, node_.address_book());
  }

 private:
  Node node_;
  Library library_;
  qor_clock::SharedClock clock_;
};

}  // namespace

std::vector<std::pair<DeviceId, std::string>> other_homes(const qor_record::state::State& state,
                                                          const DeviceId& me) {
  return qor_net::family::photo_homes(state, me);
}

// Reads the state and picks the homes within one record read, leaving out this device. The inner
// call has two arguments and so resolves to the overload above, not to this function again.
std::vector<std::pair<DeviceId, std::string>> other_homes(const Node& node) {
  const auto& ctx = node.ctx();
  return ctx->record.read([&](const auto& r) { return other_homes(r.state(), ctx->device); });
}

std::unique_ptr<MoveRound> node_move_round(Node node, Library library,
                                           qor_clock::SharedClock clock) {
  return std::make_unique<NodeMoveRound>(std::move(node), std::move(library), std::move(clock));
}

// Not a coroutine itself: it builds the upgrade function and the environment at the call and
// returns the awaitable of run_pulls_with. The clock is copied into the lambda because the
// environment needs it too.
asio::awaitable<void> run_pulls(qor_library::core::WeakLibrary library,
                                qor_clock::SharedClock clock, qor_net::node::WeakNode node,
                                Moves moves, std::shared_ptr<qor_api::events::EventBus> bus,
                                qor_transfer::sleep_guard::SharedGuard sleep_guard) {
  // The task keeps weak handles between rounds, so waiting for the next round does not keep a
  // closed node or library alive.
  MoveUpgrade upgrade = [library = std::move(library), node = std::move(node),
                         clock]() -> std::unique_ptr<MoveRound> {
    auto strong_node = node.upgrade();
    auto strong_library = library.upgrade();
    // A round needs both handles. If either is gone the result is null, which run_pulls_with takes
    // as the sign to end the task.
    if (!strong_node || !strong_library) return nullptr;
    return node_move_round(std::move(*strong_node), std::move(*strong_library), clock);
  };
  PullsEnv env{std::move(moves), std::move(bus), clock, std::move(sleep_guard)};
  return run_pulls_with(std::move(upgrade), std::move(env));
}

}  // namespace qor_roles::move
