#pragma once
// An engine state over a test's library, with the node's parts of one
// family computer in place, as the state's operations find them once the
// node runs; the node itself does nothing with its relay.

#include <filesystem>
#include <memory>
#include <optional>

#include "family_parts.hpp"
#include "qor/api/events/bus.hpp"
#include "qor/clock/manual_clock.hpp"
#include "qor/net/testfamily/test_family.hpp"
#include "qor/state/engine/engine_state.hpp"

namespace qor_state::testing {

// Without `library` none is open; without `as` no node runs; events go to
// `bus` when given.
inline std::shared_ptr<EngineState> engine_over(
    std::shared_ptr<qor_clock::ManualClock> clock, const std::filesystem::path& app_data,
    const std::optional<qor_library::core::Library>& library,
    const qor_net::testfamily::TestFamily& family, std::optional<qor_record::ids::DeviceId> as,
    std::shared_ptr<qor_api::events::EventBus> bus = nullptr) {
  EngineStateConfig c;
  c.clock = std::move(clock);
  c.events = std::move(bus);
  c.app_version = "1.2.3";
  c.computer_name = "Study";
  c.app_data = app_data;
  auto state = EngineState::create(std::move(c));
  if (library) state->set_library(*library);
  if (as) {
    state->set_node(NodeParts{std::make_shared<IdleRelay>(),
                              qor_net::shared::SharedRecord{family.record_for(*as)}, *as, nullptr});
  }
  return state;
}

}  // namespace qor_state::testing
