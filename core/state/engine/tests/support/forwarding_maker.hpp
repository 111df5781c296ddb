/*
 * Passes each request for a handler, with its inputs, to a shared inner maker and returns that
 * maker's result unchanged, so a subclass overrides just the method whose handler a test replaces.
 */
#pragma once
// A maker of the node's protocol handlers that hands every call to another
// one, for tests that change one handler of the real parts and keep the
// rest.

#include <memory>
#include <utility>

#include "qor/state/engine/online.hpp"

namespace qor_state::testing {

// A subclass can't reach the private inner maker, but its override can call this class's version
// to get the real handler and wrap it.
class ForwardingMaker : public qor_state::online::HandlerMaker {
 public:
  // `inner` must not be null: it is not checked here, and the first forwarded call dereferences
  // it.
  explicit ForwardingMaker(std::shared_ptr<qor_state::online::HandlerMaker> inner)
      : inner_(std::move(inner)) {}

  std::shared_ptr<qor_net::node::SessionHandler> backup(
      qor_state::online::BackupInputs in) override {
    // `in` is moved from here, so an override that needs its values reads them before delegating.
    return inner_->backup(std::move(in));
  }
  std::shared_ptr<qor_net::node::SessionHandler> carrier_backup(
      qor_state::online::BackupInputs in) override {
    return inner_->carrier_backup(std::move(in));
  }
  std::shared_ptr<qor_net::node::SessionHandler> replica(
      qor_state::online::ReplicaInputs in) override {
    return inner_->replica(std::move(in));
  }
  std::shared_ptr<qor_net::node::SessionHandler> fetch(
      std::shared_ptr<EngineState> state, qor_state::online::Library library) override {
    // Moving `state` leaves no extra reference to the engine in this call.
    return inner_->fetch(std::move(state), std::move(library));
  }
  std::shared_ptr<qor_net::node::SessionHandler> diag(std::filesystem::path logs,
                                                      qor_clock::SharedClock clock) override {
    return inner_->diag(std::move(logs), std::move(clock));
  }
  std::shared_ptr<qor_net::node::DropHandler> drop_receiver(
      qor_state::online::Library library, qor_clock::SharedClock clock,
      qor_crypto::device::SharedDeviceKeys keys,
      qor_state::online::DropObserver observer) override {
    return inner_->drop_receiver(std::move(library), std::move(clock), std::move(keys),
                                 std::move(observer));
  }

 private:
  std::shared_ptr<qor_state::online::HandlerMaker> inner_;
};

}  // namespace qor_state::testing
