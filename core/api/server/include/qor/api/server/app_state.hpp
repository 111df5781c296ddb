#pragma once
// What every API handler shares. Copies only raise reference counts; each
// request gets its own copy.

#include <functional>
#include <memory>

#include <nlohmann/json.hpp>

namespace qor_state {
class EngineState;
}
namespace qor_api::events {
class EventBus;
}
namespace qor_api::jobs {
class JobStore;
}

namespace qor_api::server {

struct AppState {
  std::shared_ptr<qor_state::EngineState> engine;
  std::shared_ptr<events::EventBus> events;
  std::shared_ptr<jobs::JobStore> jobs;
  // The engine's information object ("api_version", "engine_version", …)
  // that greets each event socket; the engine start hands in its state's.
  // Unset: {}.
  std::function<nlohmann::json()> engine_info;
};

}  // namespace qor_api::server
