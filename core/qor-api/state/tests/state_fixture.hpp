/*
 * Tests derive from StateTest, build engine states with make() and pass the result of
 * open_library() to set_library() when they need one. Both use the same manual clock, so time
 * moves only when a test moves it.
 */
#pragma once
// An engine state on a hand-set clock with an app-data folder, and a real
// library created in a temporary folder when a test needs one open.

#include <gtest/gtest.h>

#include "qor/api/state/engine_state.hpp"
#include "qor/clock/manual_clock.hpp"
#include "qor/index/library/create.hpp"
#include "qor/testkit/files.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace qor_api::state::testing {

namespace fs = std::filesystem;

class StateTest : public ::testing::Test {
 protected:
  void SetUp() override { clock->set_wall_ms(1'790'000'000'123); }

  // No event bus is configured, so announce_photos_changed() does nothing on this state.
  std::shared_ptr<EngineState> make(StateSeams seams = {}) {
    EngineStateConfig c;
    c.clock = clock;
    c.app_version = "1.2.3";
    c.computer_name = "Kitchen";
    c.app_data = app_data;
    return EngineState::create(std::move(c), std::move(seams));
  }

  Library open_library() {
    qor_index::library::LibraryConfig c;
    c.photo_folder = photos;
    c.engine_version = "test";
    c.clock = clock;
    c.host = "test-host";
    qor_index::library::NewFamily f;
    f.family = "fmzxw6ytboi4dqnrrgq3tonjzga";
    f.genesis = "9f2c";
    f.root_key = "rk-1";
    f.family_name = "The Family";
    f.role = "photo_home";
    f.key_ref = nlohmann::json{{"store", "file"}, {"id", 7}};
    auto r = Library::create(std::move(c), f, {});
    // Throws because ASSERT macros need a function returning void; gtest reports the exception as
    // a failure.
    if (!r) throw std::runtime_error(std::string(r.error().message()));
    return std::move(r->library);
  }

  fs::path config_json() const { return app_data / "config.json"; }

  // Must stay declared above app_data and photos, whose initializers call dir.path().
  qor_testkit::TempDir dir{"qor-state"};
  std::shared_ptr<qor_clock::ManualClock> clock = qor_clock::ManualClock::shared();
  fs::path app_data = dir.path() / "app";
  fs::path photos = dir.path() / "Photos";
};

}  // namespace qor_api::state::testing
