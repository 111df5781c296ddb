// The device changes over the engine state: its running node's record and
// signing key, its library's folders, its phones' live state and its
// registry of the computers that pull from it.

#include "qor/roles/mirror/mirrors.hpp"
#include "qor/state/devices/device_edits.hpp"
#include "qor/state/devices/devices.hpp"
#include "qor/state/engine/engine_state.hpp"
#include "qor/state/engine/online.hpp"
#include "qor/state/engine/own_mirrors.hpp"

namespace qor_state::devices {

namespace {

// Gathers what a device change needs from the running engine and passes it to the overloads that
// work on EditParts. Both operations call this first, so without a node, a family or its signing
// key they answer 412 before the id or the body is looked at. Two of the callbacks hold the engine
// by reference, so the parts must not outlive it; here they last for one call.
std::expected<EditParts, qor_api::errors::ApiError> parts_of(EngineState& engine) {
  const auto installed = engine.installed_node();
  auto family = engine.node_family();
  if (!installed || !family || !family->signer) {
    return std::unexpected(
        qor_api::errors::ApiError::precondition_failed("no family yet: finish first start"));
  }
  EditParts parts{.record = installed->node.ctx()->record,
                  .signer = family->signer,
                  .me = installed->node.ctx()->device,
                  .clock = engine.config().clock,
                  .refresh_folders = [&engine] { return engine.refresh_folders(); },
                  .device_list = [&engine] { return devices(engine); },
                  .forget = {}};
  // This callback owns its handles on the phones and the mirrors, taken now and not when it runs.
  // It is mutable because forget is called on the captured objects themselves. Both are told of
  // each removed device, whatever its kind.
  parts.forget = [phones = engine.phones(), mirrors = qor_state::online::own_mirrors(engine)](
                     const qor_record::ids::DeviceId& device) mutable {
    phones.forget(device);
    mirrors.forget(device);
  };
  return parts;
}

}  // namespace

std::expected<nlohmann::json, qor_api::errors::ApiError> update_device(EngineState& engine,
                                                                       std::string_view id,
                                                                       const nlohmann::json& body) {
  auto parts = parts_of(engine);
  if (!parts) return std::unexpected(std::move(parts.error()));
  // Dereferencing the parts selects the EditParts overload, which does the checking and writing;
  // passing the engine again would call this function itself.
  return update_device(*parts, id, body);
}

std::expected<nlohmann::json, qor_api::errors::ApiError> remove_device(EngineState& engine,
                                                                       std::string_view id,
                                                                       std::string_view reason) {
  auto parts = parts_of(engine);
  if (!parts) return std::unexpected(std::move(parts.error()));
  return remove_device(*parts, id, reason);
}

}  // namespace qor_state::devices
