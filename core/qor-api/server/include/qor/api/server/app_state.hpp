#pragma once
// What every API handler shares. Copies only raise reference counts; each
// request gets its own copy.

#include <memory>

namespace qor_api::state {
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
  std::shared_ptr<state::EngineState> engine;
  std::shared_ptr<events::EventBus> events;
  std::shared_ptr<jobs::JobStore> jobs;
};

}  // namespace qor_api::server
