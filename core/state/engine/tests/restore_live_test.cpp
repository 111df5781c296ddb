// The live restore: its JSON, its changes with their "setup.restore"
// events, and the status and cancel answers in each state.
#include <gtest/gtest.h>

#include "qor/api/events/bus.hpp"
#include "qor/async/runtime.hpp"
#include "qor/async/time.hpp"
#include "state_fixture.hpp"

namespace qor_state::testing {
namespace {

namespace change = restore_change;

// Drives an EngineState by hand: set_restore puts a waiting restore in place, restore_update
// changes it, and the tests compare the status answer with what reached the event bus. No listener
// and no phone take part. The notice in the restore shares its permit with the fixture's own
// `cancel`, which is how a test sees that a cancel got through.
class RestoreLiveTest : public StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    EngineStateConfig c;
    c.clock = clock;
    c.app_version = "1.2.3";
    c.computer_name = "Kitchen";
    c.app_data = app_data;
    c.events = bus;
    state = EngineState::create(std::move(c));
  }

  // The state word is left at its default, which the status shows as waiting_for_phone. The id
  // 0xbeef becomes "rs_beef" in the answers.
  RestoreLive waiting() const {
    RestoreLive live;
    live.restore_id = restore_id_of(0xbeef);
    live.link = "qor://link";
    live.qr_svg = "<svg/>";
    live.cancel = cancel;
    return live;
  }
  // The "setup.restore" events published since the last call.
  std::vector<nlohmann::json> events() {
    std::vector<nlohmann::json> out;
    // try_recv ends the loop as soon as nothing is queued, so a call never blocks, and events of
    // other types are dropped on the way.
    while (auto e = rx.try_recv()) {
      if ((*e)->type == "setup.restore") out.push_back((*e)->data);
    }
    return out;
  }
  // Whether the cancel notice was given: its stored permit ends a wait at
  // once (taking it); without one the wait runs out.
  bool cancelled() {
    // The limit runs on the system clock, so a missing permit costs one real second instead of
    // hanging the test.
    auto wait = qor_async::timeout(qor_clock::SystemClock::shared(), std::chrono::seconds(1),
                                   cancel.notified());
    auto r = rt.block_on(std::move(wait));
    return r && *r;
  }

  std::shared_ptr<qor_api::events::EventBus> bus =
      std::make_shared<qor_api::events::EventBus>(clock);
  // Subscribed while the fixture is built, before SetUp makes the state, so no event is missed. It
  // has to stay below `bus`, since members are initialised in the order they are declared.
  qor_api::events::Receiver rx = bus->subscribe();
  qor_async::Notify cancel;
  qor_async::Runtime rt{{.workers = 1}};
  std::shared_ptr<EngineState> state;
};

TEST(RestoreId, LowerCaseHexOfTheMillisecondsModulo65536) {
  EXPECT_EQ(restore_id_of(0), "rs_0");
  EXPECT_EQ(restore_id_of(65536ULL * 7), "rs_0");
  // 3 * 65536 falls away and 0xabc stays, written without leading zeros. The ids therefore come
  // round again every 65,536 ms.
  EXPECT_EQ(restore_id_of(65536ULL * 3 + 0xabc), "rs_abc");
  EXPECT_EQ(restore_id_of(65535), "rs_ffff");
}

TEST_F(RestoreLiveTest, NoRestoreAnswers404AndDropsChanges) {
  auto status = state->setup_restore_status();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().status(), 404);
  EXPECT_EQ(status.error().code(), "not_found");
  EXPECT_EQ(status.error().message(), "no restore");
  state->restore_update(change::PhoneAnswered{});
  EXPECT_TRUE(events().empty());
  // With no restore the answer is a plain false and no error; the 409 is kept for a restore that
  // is setting up.
  EXPECT_EQ(state->cancel_restore_wait(), false);
  state->setup_restore_cancel();
}

TEST_F(RestoreLiveTest, WaitingThenSettingUpThenDone) {
  state->set_restore(waiting());
  state->restore_update(change::WordsNotCurrent{});
  EXPECT_EQ(state->setup_restore_status().value(),
            (nlohmann::json{{"restore_id", "rs_beef"},
                            {"state", "waiting_for_phone"},
                            {"link", "qor://link"},
                            {"qr_svg", "<svg/>"},
                            {"family_name", nullptr},
                            {"phone_name", nullptr},
                            {"removed_devices", nlohmann::json::array()},
                            {"error", nullptr},
                            {"reason", "words_not_current"}}));
  // set_restore publishes nothing, so the one event is the update's. It carries no reason: that
  // has to be read from the status.
  EXPECT_EQ(events(),
            (std::vector<nlohmann::json>{
                {{"restore_id", "rs_beef"}, {"state", "waiting_for_phone"}, {"error", nullptr}}}));

  state->restore_update(change::PhoneAnswered{});
  // The phone's answer clears the reason and takes the cancel notice out of the restore, so a
  // later cancel has nothing to reach.
  EXPECT_EQ(state->setup_restore_status()->at("reason"), nullptr);
  EXPECT_FALSE(state->restore_live()->cancel);
  (void)events();

  state->restore_update(change::Done{"The Smiths", "Anna's phone", {"Old laptop"}});
  const auto done = state->setup_restore_status().value();
  EXPECT_EQ(done.at("state"), "done");
  EXPECT_EQ(done.at("family_name"), "The Smiths");
  EXPECT_EQ(done.at("phone_name"), "Anna's phone");
  EXPECT_EQ(done.at("removed_devices"), nlohmann::json::array({"Old laptop"}));
  EXPECT_EQ(events().size(), 1u);
  // Once done there is no wait to stop, and the answer is false again.
  EXPECT_EQ(state->cancel_restore_wait(), false);
}

TEST_F(RestoreLiveTest, WordsNotCurrentWhileSettingUpKeepsNoReasonButIsPublished) {
  state->set_restore(waiting());
  state->restore_update(change::PhoneAnswered{});
  (void)events();
  state->restore_update(change::WordsNotCurrent{});
  // A reason is kept only while waiting, yet the change still goes out as an event.
  EXPECT_EQ(state->restore_live()->reason, std::nullopt);
  EXPECT_EQ(events().size(), 1u);

  // Cancel changes nothing here; stopping the wait is refused.
  state->setup_restore_cancel();
  EXPECT_EQ(state->setup_restore_status()->at("state"), "setting_up");
  const auto stop = state->cancel_restore_wait();
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error().status(), 409);
  EXPECT_EQ(stop.error().code(), "conflict");
  EXPECT_EQ(stop.error().message(),
            "a family phone has answered: the family is being set up on this computer");
  EXPECT_FALSE(cancelled());

  // Back to waiting with the wait's notice: now a cancel reaches it.
  state->restore_update(change::BackToWaiting{cancel});
  state->setup_restore_cancel();
  // This takes the permit, so the second check below can only pass on a permit given by
  // cancel_restore_wait itself.
  EXPECT_TRUE(cancelled());
  EXPECT_EQ(state->cancel_restore_wait(), true);
  EXPECT_TRUE(cancelled());

  state->restore_update(change::Failed{"cancelled"});
  const auto failed = state->setup_restore_status().value();
  EXPECT_EQ(failed.at("state"), "failed");
  EXPECT_EQ(failed.at("error"), "cancelled");
  // Nothing has drained the events since the change back to waiting, so only the last one is
  // compared.
  EXPECT_EQ(
      events().back(),
      (nlohmann::json{{"restore_id", "rs_beef"}, {"state", "failed"}, {"error", "cancelled"}}));
}

}  // namespace
}  // namespace qor_state::testing
