/*
 * Connects first start to the live engine: most calls go straight to the engine state, while
 * folder checks use a system probe kept with the host. For the reconnect code it hands out a view
 * of the running node, either a wrapper around the installed peer node or the running node itself
 * when that already offers the needed interface.
 */
#include <utility>

#include "qor/api/routes_setup/first_start.hpp"
#include "qor/net/family/membership.hpp"
#include "qor/state/engine/online.hpp"

namespace qor_api::routes_setup {
namespace {

// The running peer node as the reconnect code reads it.
class PeerReconnect final : public ReconnectNode {
 public:
  explicit PeerReconnect(qor_net::node::Node node) : node_(std::move(node)) {}

  std::vector<qor_crypto::qr::SocketAddress> announce_addrs() const override {
    std::vector<qor_crypto::qr::SocketAddress> out;
    for (const auto& a : node_.announce_addrs()) {
      qor_crypto::qr::SocketAddress s;
      // Every address that is not v4 is passed on as v6.
      s.family = a.is_v4() ? qor_crypto::qr::SocketAddress::Family::v4
                           : qor_crypto::qr::SocketAddress::Family::v6;
      s.ip = a.ip;
      s.port = a.port;
      out.push_back(s);
    }
    return out;
  }
  qor_record::ids::FamilyId family_id() const override { return node_.ctx()->family; }
  qor_record::ids::DeviceId device_id() const override { return node_.ctx()->device; }
  // The role is looked up inside the record's read call, so the answer reflects membership at that
  // moment and not when this object was made.
  std::optional<std::uint8_t> member_role() const override {
    const auto& device = node_.ctx()->device;
    const auto role = node_.ctx()->record.read(
        [&](const auto& record) { return qor_net::family::member_role(record, device); });
    if (!role) return std::nullopt;
    // Roles in the record count from 1 and the interface counts from 0, so 1 becomes 0, the Photo
    // home. The outer cast is needed because the subtraction yields an int.
    return static_cast<std::uint8_t>(static_cast<std::uint8_t>(*role) - 1);
  }

 private:
  qor_net::node::Node node_;
};

class EngineHost final : public FirstStartHost {
 public:
  explicit EngineHost(std::shared_ptr<qor_state::EngineState> engine)
      : engine_(std::move(engine)), probe_(Probe::system()) {}

  qor_state::Step step() const override { return engine_->step(); }
  bool family_created() const override { return engine_->running_node().has_value(); }
  std::optional<std::uint8_t> recovery_key() const override {
    return engine_->recovery_key_state();
  }
  bool finish_step() override { return engine_->finish_first_start(); }
  // The desktop start fixes no library folder.
  std::optional<std::string> fixed_folder() const override { return std::nullopt; }
  std::vector<qor_library::volume::Drive> drives() const override {
    return qor_library::volume::drives();
  }
  // The reference points into this host, so a caller must keep the host alive while using it, as a
  // blocking folder check on another thread does.
  const Probe& probe() const override { return probe_; }

  // The running node is asked for first, so its absence returns the engine's own error before
  // addresses matter. The installed node is preferred; the cast is tried only without one, and a
  // failed cast ends in the conflict answer.
  std::expected<std::shared_ptr<const ReconnectNode>, ApiError> reconnect_node() const override {
    auto node = engine_->running_node();
    if (!node) return std::unexpected(node.error());
    if (auto installed = engine_->installed_node()) {
      return std::make_shared<const PeerReconnect>(installed->node);
    }
    // A node that cannot tell its addresses has none a phone could dial.
    if (auto dialable = std::dynamic_pointer_cast<const ReconnectNode>(*node)) return dialable;
    return std::unexpected(ApiError::conflict("this computer has no address a phone could dial")
                               .with_details(nlohmann::json{{"reason", "no_address"}}));
  }

 private:
  // Shared ownership keeps the engine state alive for as long as a request holds this host.
  std::shared_ptr<qor_state::EngineState> engine_;
  Probe probe_;
};

}  // namespace

std::shared_ptr<FirstStartHost> engine_host(std::shared_ptr<qor_state::EngineState> engine) {
  return std::make_shared<EngineHost>(std::move(engine));
}

}  // namespace qor_api::routes_setup
