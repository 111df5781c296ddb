// The small notices of the engine state.
#include <gtest/gtest.h>

#include "qor/api/events/bus.hpp"
#include "qor/clock/manual_clock.hpp"
#include "qor/state/engine/engine_state.hpp"

namespace qor_state {
namespace {

using nlohmann::json;

// A missing type, or one that is not text, gives false instead of throwing. A type not held back,
// such as photos.added, gives true.
TEST(Checks, StatusMayChange) {
  EXPECT_FALSE(EngineState::status_may_change(json::object()));
  EXPECT_FALSE(EngineState::status_may_change(json{{"type", 3}}));
  EXPECT_FALSE(EngineState::status_may_change(json{{"type", "status.changed"}}));
  EXPECT_FALSE(EngineState::status_may_change(json{{"type", "job.progress"}}));
  EXPECT_TRUE(EngineState::status_may_change(json{{"type", "photos.added"}}));
  // A drive copy under way stays quiet; its other changes do not.
  struct Case {
    json data;
    bool may_change;
  };
  // Only an object whose state is the text "copying" is quiet. A number, null or an array cannot
  // be read as a copy under way, so the answer leans towards a change.
  for (const Case& c : std::vector<Case>{{{{"state", "copying"}, {"id", "d1"}}, false},
                                         {{{"state", "done"}}, true},
                                         {{{"state", 3}}, true},
                                         {json(), true},
                                         {json::array({"copying"}), true}}) {
    EXPECT_EQ(EngineState::status_may_change(json{{"type", "mirror.changed"}, {"data", c.data}}),
              c.may_change)
        << c.data;
    // The form that takes type and data apart has to agree with the one that takes the whole
    // event.
    EXPECT_EQ(EngineState::status_may_change("mirror.changed", c.data), c.may_change) << c.data;
  }
  // The same data under another type is not quiet: "copying" matters for mirror.changed alone.
  EXPECT_TRUE(EngineState::status_may_change("photos.added", json{{"state", "copying"}}));
}

TEST(Checks, PhotosChangedIsPublishedAndNoFamilyIs412) {
  auto clock = qor_clock::ManualClock::shared();
  clock->set_wall_ms(5'000);
  EngineStateConfig c;
  c.clock = clock;
  c.events = std::make_shared<qor_api::events::EventBus>(clock);
  // Subscribed before the config is moved away and before the announcement. try_recv does not
  // wait, so the event has to be there when the call returns.
  auto rx = c.events->subscribe();
  auto s = EngineState::create(std::move(c));
  s->announce_photos_changed(3, 1);
  auto ev = rx.try_recv();
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)->type, "photos.changed");
  EXPECT_EQ((*ev)->at_ms, 5000);
  // Only added and gone were passed; the other two fields are still sent, with their defaults.
  EXPECT_EQ((*ev)->data, (json{{"added", 3}, {"gone", 1}, {"changed", 0}, {"rebuild", false}}));

  for (auto e : {s->library().error(), s->running_node().error()}) {
    EXPECT_EQ(e.status(), 412);
    EXPECT_EQ(e.message(), "no family yet: finish first start");
  }
  // With no library there is nothing to refresh, and that counts as success, not as another 412.
  EXPECT_TRUE(s->refresh_folders());
  EXPECT_EQ(s->node(), nullptr);
}

}  // namespace
}  // namespace qor_state
