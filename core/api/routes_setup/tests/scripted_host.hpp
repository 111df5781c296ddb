/*
 * Stands in for the engine behind the setup routes by answering from plain fields that a test
 * fills in. The node pointer decides most of it: while it is null there is no family, finishing
 * fails and the reconnect node is an error. Finishing is the one call that changes the host.
 */
#pragma once
// A first-start host whose engine facts the test sets: the step, whether
// a node runs, the drives, the probe and the reconnect node.

#include <mutex>

#include "qor/api/routes_setup/first_start.hpp"

namespace setup_test {

using namespace qor_api;

class ScriptedNode final : public routes_setup::ReconnectNode {
 public:
  std::vector<qor_crypto::qr::SocketAddress> addrs;
  qor_record::ids::FamilyId family{};
  qor_record::ids::DeviceId device{};
  // Empty means the node reports no role at all, which differs from role 0.
  std::optional<std::uint8_t> role;

  std::vector<qor_crypto::qr::SocketAddress> announce_addrs() const override { return addrs; }
  qor_record::ids::FamilyId family_id() const override { return family; }
  qor_record::ids::DeviceId device_id() const override { return device; }
  std::optional<std::uint8_t> member_role() const override { return role; }
};

class ScriptedHost final : public routes_setup::FirstStartHost {
 public:
  // Taken by the methods that use `current` and `node`; mutable so that const ones can lock it.
  // The other fields are read without it, so set them before a request needs them.
  mutable std::mutex mu;
  qor_state::Step current = qor_state::Step::family;
  std::shared_ptr<ScriptedNode> node;
  std::optional<std::uint8_t> recovery;
  std::optional<std::string> fixed;
  std::vector<qor_library::volume::Drive> drive_list;
  routes_setup::Probe checks = routes_setup::Probe::system();

  qor_state::Step step() const override {
    std::lock_guard l(mu);
    return current;
  }
  bool family_created() const override {
    std::lock_guard l(mu);
    return node != nullptr;
  }
  std::optional<std::uint8_t> recovery_key() const override { return recovery; }
  // Any step becomes done once a node is set, including done itself; without one the step stays as
  // it was.
  bool finish_step() override {
    std::lock_guard l(mu);
    if (!node) return false;
    current = qor_state::Step::done;
    return true;
  }
  std::optional<std::string> fixed_folder() const override { return fixed; }
  std::vector<qor_library::volume::Drive> drives() const override { return drive_list; }
  const routes_setup::Probe& probe() const override { return checks; }
  std::expected<std::shared_ptr<const routes_setup::ReconnectNode>, errors::ApiError>
  reconnect_node() const override {
    std::lock_guard l(mu);
    if (!node)
      return std::unexpected(
          errors::ApiError::precondition_failed("no family yet: finish first start"));
    return node;
  }
};

}  // namespace setup_test
