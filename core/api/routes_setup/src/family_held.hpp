#pragma once
// Whether this computer is in a family for the routes that would make or
// join one.

#include "qor/state/engine/engine_state.hpp"

namespace qor_api::routes_setup {

// A family exists, or its library or record is still held (a family that
// is being closed, was only half made, or whose node did not start): no
// new one on top of it.
inline bool has_family(const qor_state::EngineState& engine) {
  return engine.running_node().has_value() || engine.library().has_value() ||
         engine.record().has_value();
}

}  // namespace qor_api::routes_setup
