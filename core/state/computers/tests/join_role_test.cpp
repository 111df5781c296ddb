// The joining computer's role choice against the engine state's live join.

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "qor/clock/manual_clock.hpp"
#include "qor/state/computers/join_role.hpp"

namespace join_role_test {
namespace {

using namespace qor_state::computers;
using qor_state::EngineState;
using qor_state::EngineStateConfig;
using qor_state::JoinLive;

// Puts a hand-made live join into a real EngineState and calls setup_join_role on it. A choice
// shows in three places: the returned status or error, the role number on the pairing's channel,
// and a "setup.join" event. start_join sets up the join and keeps the receiving end of its
// channel, while sent() and published() drain what has arrived, so a second call tells only what
// came since the first.
constexpr std::uint64_t kJoinGiB = std::uint64_t{1} << 30;

class JoinRole : public ::testing::Test {
 protected:
  void SetUp() override {
    EngineStateConfig c;
    c.clock = clock;
    c.computer_name = "Study";
    c.events = events;
    state = EngineState::create(std::move(c));
  }
  // Each call also replaces the receiver, so numbers sent to an earlier join can no longer be read
  // through sent().
  void start_join(std::string state_word, bool fat32 = false, bool with_options = true) {
    JoinLive live;
    live.join_id = "jn_1";
    live.state = std::move(state_word);
    live.fat32 = fat32;
    // Room for a Viewer, not for a Mirror.
    if (with_options)
      live.role_options = qor_roles::computer_plan::suggest::suggest(100 * kJoinGiB, 11 * kJoinGiB,
                                                                     true, 5 * kJoinGiB, {});
    // A capacity this large means no send is held back or turned away for want of room.
    auto [tx, rx] =
        qor_async::mpsc::channel<std::uint8_t>(std::numeric_limits<std::size_t>::max() / 2);
    live.commands = std::move(tx);
    commands.emplace(std::move(rx));
    state->set_join(std::move(live));
  }
  std::expected<nlohmann::json, ApiError> choose(std::string_view role) {
    return setup_join_role(*state, {{"role", role}});
  }
  // The role numbers the pairing was sent so far.
  std::vector<std::uint8_t> sent() {
    std::vector<std::uint8_t> out;
    // Before the first start_join there is no receiver, and the answer is simply an empty list.
    while (commands) {
      auto c = commands->try_recv();
      if (!c) break;
      out.push_back(*c);
    }
    return out;
  }
  // The data of every "setup.join" event so far.
  std::vector<nlohmann::json> published() {
    std::vector<nlohmann::json> out;
    while (auto e = rx.try_recv()) {
      if ((*e)->type == "setup.join") out.push_back((*e)->data);
    }
    return out;
  }

  // The order of these fields matters: the bus takes the clock, and rx subscribes before SetUp
  // creates the state, so no event of the state is missed.
  std::shared_ptr<qor_clock::ManualClock> clock = qor_clock::ManualClock::shared();
  std::shared_ptr<qor_api::events::EventBus> events =
      std::make_shared<qor_api::events::EventBus>(clock);
  qor_api::events::Receiver rx = events->subscribe();
  std::shared_ptr<EngineState> state;
  std::optional<qor_async::mpsc::Receiver<std::uint8_t>> commands;
};

TEST_F(JoinRole, RefusalsInTheirOrder) {
  auto none = choose("viewer");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().status(), 404);
  EXPECT_EQ(none.error().message(), "no join");

  // The disk's format is checked before the join's state: "connecting" alone would give 409, yet a
  // Mirror on FAT32 gets 422. A Viewer passes the format check and meets the 409.
  start_join("connecting", true);
  auto fat = choose("mirror");
  ASSERT_FALSE(fat.has_value());
  EXPECT_EQ(fat.error().status(), 422);
  EXPECT_EQ(fat.error().details()->at("reason"), "fat32_4gb_limit");
  auto early = choose("viewer");
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().status(), 409);
  EXPECT_EQ(early.error().message(), "no role to choose now");

  // The right state is not enough: without role options there is nothing to choose from.
  start_join("choose_role", false, false);
  EXPECT_EQ(choose("viewer").error().status(), 409);

  start_join("choose_role");
  auto too_big = choose("mirror");
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error().status(), 422);
  EXPECT_EQ(*too_big.error().details(),
            (nlohmann::json{{"reason", "does_not_fit"}, {"needs_bytes", 15 * kJoinGiB}}));
  EXPECT_EQ(choose("Viewer").error().status(), 422);
  // This covers the channel of the latest join only; the event check below covers every join of
  // the test so far.
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(published().empty());
  EXPECT_EQ(state->join_live()->state, "choose_role");

  // A join that ended takes no role.
  start_join("failed");
  EXPECT_EQ(choose("viewer").error().status(), 409);
}

TEST_F(JoinRole, ALaterChoiceReplacesTheFirst) {
  start_join("choose_role");
  // This is a copy, so marking the Mirror's option as fitting takes effect only with set_join.
  auto live = *state->join_live();
  live.role_options->options[1].fits = true;
  state->set_join(live);
  auto first = choose("viewer");
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ((*first)["state"], "waiting_for_photo_home");
  EXPECT_EQ((*first)["proposed_role"], "viewer");
  // The given role shows only once the join is done.
  EXPECT_EQ((*first)["role"], nullptr);
  auto second = choose("mirror");
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ((*second)["proposed_role"], "mirror");
  EXPECT_EQ(state->join_live()->proposed_role, 1);
  // Role numbers: Viewer 2, Mirror 1.
  EXPECT_EQ(sent(), (std::vector<std::uint8_t>{2, 1}));
  EXPECT_EQ(published(), (std::vector<nlohmann::json>{*first, *second}));
  EXPECT_EQ(*state->setup_join_status(), *second);
  EXPECT_EQ((*second)["role_options"]["options"].size(), 3u);

  // A pairing no longer listening is no error.
  commands.reset();
  EXPECT_TRUE(choose("viewer").has_value());
  // Read again, since the older copy would put back the join as it was before the choices. Now
  // there is no sender at all, where above only the receiver was gone.
  live = *state->join_live();
  live.commands.reset();
  state->set_join(live);
  EXPECT_TRUE(choose("viewer").has_value());
}

}  // namespace
}  // namespace join_role_test
