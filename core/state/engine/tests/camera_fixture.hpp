#pragma once
// An engine state with an event bus on the hand-set clock, for the camera
// tests: the records' stages read as the camera list words them.

#include "qor/api/events/bus.hpp"
#include "state_fixture.hpp"

namespace qor_state::testing {

class CameraStateTest : public StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    bus = std::make_shared<qor_api::events::EventBus>(clock);
    state = make_camera_state();
  }
  void TearDown() override { state.reset(); }

  std::shared_ptr<EngineState> make_camera_state(StateSeams seams = {}) {
    EngineStateConfig c;
    c.clock = clock;
    c.app_data = app_data;
    c.events = bus;
    return EngineState::create(std::move(c), std::move(seams));
  }

  // The record's word, "ignored" or "removed".
  std::string stage_of(const std::string& id) {
    return state->with_cameras([&](camera::Hub& hub) -> std::string {
      const auto* c = hub.find(id);
      if (c == nullptr) return "removed";
      if (camera::is<camera::stage::Ignored>(c->stage)) return "ignored";
      return std::string(*camera::stage_word(c->stage));
    });
  }

  std::shared_ptr<qor_api::events::EventBus> bus;
  std::shared_ptr<EngineState> state;
};

}  // namespace qor_state::testing
