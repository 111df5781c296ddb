// The running node in the engine state's live handles, and the relay
// controls the run loop reaches it by.
#include <utility>

#include "qor/net/pathcount/ledger.hpp"
#include "qor/state/engine/engine_state.hpp"
#include "qor/state/engine/online.hpp"

namespace qor_state {

namespace online {

namespace {

// Keeps the running node's handles in the engine state and swaps them as nodes come and go.
// `install_node` fills them and `take_node` empties them under one lock, `inner_mu_`, so a reader
// never meets half of one node and half of another. What is displaced is moved out under the lock
// and released after it. Each install that succeeds then raises the generation its subscribers
// watch, which `take_node` does not. The run loop reaches the relay through a `NodeRelay`, which
// holds its own `Node` handle.
class NodeRelay final : public qor_engine::RelayNode {
 public:
  explicit NodeRelay(Node node) : node_(std::move(node)) {}

  std::optional<std::string> relay_address() const override { return node_.relay_url(); }
  void set_relay_address(std::string address) override {
    // A text that does not parse leaves the relay as it was, and the caller is not told.
    if (auto url = qor_quic::RelayUrl::parse(address)) node_.set_relay_url(std::move(*url));
  }
  void relay_disable() override {
    // The node's own disable never waits: run it to its end here.
    const auto& ctx = node_.ctx();
    // Taking the relay out of the context first makes a second call find nothing and do nothing.
    const auto old = ctx->relay.take();
    if (old && !ctx->endpoint.is_closed()) ctx->endpoint.remove_relay(*old);
  }
  bool insert_relay(const qor_engine::RelayAddress& relay) override {
    auto url = qor_quic::RelayUrl::parse(relay.text);
    if (!url) return false;
    return node_.insert_relay(*url);
  }
  qor_engine::RelayState relay_state() const override {
    using Kind = qor_net::relay::RelayState::Kind;
    const auto s = node_.relay_state();
    qor_engine::RelayState out;
    switch (s.kind) {
      case Kind::no_relay: out.kind = qor_engine::RelayState::Kind::none; break;
      case Kind::connecting: out.kind = qor_engine::RelayState::Kind::connecting; break;
      case Kind::connected: out.kind = qor_engine::RelayState::Kind::connected; break;
      case Kind::disconnected:
        // Refused is told apart only by the refusal text: a disconnected relay without one is
        // reported as connecting.
        if (s.refusal) {
          out.kind = qor_engine::RelayState::Kind::refused;
          out.reason = *s.refusal;
        } else {
          out.kind = qor_engine::RelayState::Kind::connecting;
        }
        break;
    }
    return out;
  }

 private:
  Node node_;
};

}  // namespace

std::shared_ptr<qor_engine::RelayNode> relay_controls(Node node) {
  return std::make_shared<NodeRelay>(std::move(node));
}

OnlineSlot::OnlineSlot()
    : parts_(online_parts()), generation(qor_async::watch::channel<std::uint64_t>(0).first) {}

void OnlineSlot::set_parts(OnlineParts parts) {
  std::lock_guard lock(mu);
  parts_ = std::move(parts);
}

// Returns a copy, so a start under way keeps the parts it read even if `set_parts` replaces them
// meanwhile.
OnlineParts OnlineSlot::parts() const {
  std::lock_guard lock(mu);
  return parts_;
}

// Hands out a fresh flag and raises the one before it, so only the newest record watch holds a
// flag that is still false.
std::shared_ptr<std::atomic<bool>> OnlineSlot::next_record_watch() {
  auto next = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> old;
  {
    std::lock_guard lock(mu);
    old = std::exchange(record_watch_ended, next);
  }
  if (old) old->store(true);
  return next;
}

std::shared_ptr<OnlineSlot> make_online_slot() { return std::make_shared<OnlineSlot>(); }

}  // namespace online

// Returns null once the node is in place. When the engine is quitting it gives the same node back
// untouched, and the caller must close it.
std::shared_ptr<qor_state::online::Installed> EngineState::install_node(
    std::shared_ptr<qor_state::online::Installed> installed) {
  const auto& ctx = installed->node.ctx();
  auto relay = qor_state::online::relay_controls(installed->node);
  camera::NodeFamily family{ctx->record, ctx->keys};
  const auto started = now_ms();
  std::shared_ptr<qor_state::online::Installed> old;
  std::shared_ptr<qor_engine::RelayNode> old_relay;
  std::optional<camera::NodeFamily> old_family;
  {
    std::lock_guard lock(inner_mu_);
    // Checked under the lock that guards the swap, so a quit cannot slip in between the check and
    // the install.
    if (inner_.quitting) return installed;
    old = std::exchange(inner_.installed, std::move(installed));
    old_relay = std::exchange(inner_.node, std::move(relay));
    old_family = std::exchange(inner_.node_family, std::move(family));
    inner_.node_started_ms = started;
    // `installed` was moved from above, but `ctx` stays valid: the `Installed` it came from did
    // not move, only the pointer to it.
    inner_.record = ctx->record;
    inner_.device = ctx->device;
    inner_.path_report = [ledger = ctx->ledger](std::uint64_t wall_ms) {
      return qor_net::pathcount::report_text(ledger, wall_ms);
    };
  }
  // The earlier node and advertiser go after the lock: the advertiser's
  // release joins its thread.
  old.reset();
  old_relay.reset();
  auto& generation = online_->generation;
  // Sent after the swap, so a receiver that wakes on it does not find the earlier node still in
  // place.
  generation.send(++online_->installs);
  return nullptr;
}

bool EngineState::quitting() const {
  std::lock_guard lock(inner_mu_);
  return inner_.quitting;
}

std::shared_ptr<qor_state::online::Installed> EngineState::take_node() {
  std::shared_ptr<qor_state::online::Installed> old;
  std::shared_ptr<qor_engine::RelayNode> old_relay;
  std::optional<camera::NodeFamily> old_family;
  {
    std::lock_guard lock(inner_mu_);
    old = std::exchange(inner_.installed, nullptr);
    // Only what this node put in place goes with it.
    if (old) {
      old_relay = std::exchange(inner_.node, nullptr);
      old_family = std::exchange(inner_.node_family, std::nullopt);
      inner_.record.reset();
      inner_.device.reset();
      inner_.path_report = nullptr;
    }
  }
  return old;
}

std::shared_ptr<qor_state::online::Installed> EngineState::installed_node() const {
  std::lock_guard lock(inner_mu_);
  return inner_.installed;
}

// `take_node` leaves this value alone, so after it the start time of the last installed node is
// still returned.
std::optional<std::int64_t> EngineState::node_started_ms() const {
  std::lock_guard lock(inner_mu_);
  return inner_.node_started_ms;
}

qor_async::watch::Receiver<std::uint64_t> EngineState::node_generation() const {
  return online_->generation.subscribe();
}

}  // namespace qor_state
