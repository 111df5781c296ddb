// The joining computer's role choice against its live join state.

#include <gtest/gtest.h>

#include <vector>

#include "qor/api/state_second_computer/join_role.hpp"
#include "qor/clock/manual_clock.hpp"

namespace {

using namespace qor_api::state::second_computer;

// Typed as 64 bits because the sizes below pass 32 bits: 5 GiB is already more than the 4 GiB that
// 32 bits can count.
constexpr std::uint64_t kJoinGiB = std::uint64_t{1} << 30;

class JoinRole : public ::testing::Test {
 protected:
  // Replaces the whole live join, so a role chosen earlier, or a FAT32 flag or offer set by an
  // earlier call, does not carry over into the next step of a test.
  void start_join(std::string state, bool fat32 = false, bool with_options = true) {
    JoinLive live;
    live.state = std::move(state);
    live.fat32 = fat32;
    // Room for a Viewer, not for a Mirror.
    if (with_options)
      live.role_options = qor_roles::computer::suggest::suggest(100 * kJoinGiB, 11 * kJoinGiB, true,
                                                                5 * kJoinGiB, {});
    // Records the role before answering, so `sent` grows even while `open` is false and the answer
    // says that nobody listens.
    live.commands = [this](JoinCommand c) {
      sent.push_back(c.role);
      return open;
    };
    slot.live = std::move(live);
  }
  std::expected<nlohmann::json, ApiError> choose(std::string_view role) {
    return setup_join_role(slot, events, 1'700'000'000'000, {{"role", role}});
  }
  // The data of every "setup.join" event so far.
  std::vector<nlohmann::json> published() {
    // Reading takes the events off the receiver, so a second call returns only what was published
    // after the first.
    std::vector<nlohmann::json> out;
    while (auto e = rx.try_recv()) {
      if ((*e)->type == "setup.join") out.push_back((*e)->data);
    }
    return out;
  }

  JoinSlot slot;
  qor_api::events::EventBus events{qor_clock::ManualClock::shared()};
  // Must stay declared after `events`, which its initializer uses. It subscribes before any test
  // body runs, so no event is missed.
  qor_api::events::Receiver rx = events.subscribe();
  std::vector<Role> sent;
  bool open = true;
};

TEST_F(JoinRole, RefusalsInTheirOrder) {
  auto none = choose("viewer");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().status(), 404);
  EXPECT_EQ(none.error().message(), "no join");

  // The FAT32 refusal comes before the state check: in "connecting" a Mirror gets 422, while a
  // Viewer on the same join gets 409.
  start_join("connecting", true);
  auto fat = choose("mirror");
  ASSERT_FALSE(fat.has_value());
  EXPECT_EQ(fat.error().status(), 422);
  EXPECT_EQ(fat.error().details()->at("reason"), "fat32_4gb_limit");
  auto early = choose("viewer");
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().status(), 409);
  EXPECT_EQ(early.error().message(), "no role to choose now");

  // The right state alone is not enough: without role options there is still nothing to choose.
  start_join("choose_role", false, false);
  EXPECT_EQ(choose("viewer").error().status(), 409);

  start_join("choose_role");
  auto too_big = choose("mirror");
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error().status(), 422);
  EXPECT_EQ(*too_big.error().details(),
            (nlohmann::json{{"reason", "does_not_fit"}, {"needs_bytes", 15 * kJoinGiB}}));
  // Role names are case-sensitive.
  EXPECT_EQ(choose("Viewer").error().status(), 422);
  // No refusal may leave a trace: no command, no event, no change of state.
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(published().empty());
  EXPECT_EQ(slot.live->state, "choose_role");
}

TEST_F(JoinRole, ALaterChoiceReplacesTheFirst) {
  start_join("choose_role");
  // The Mirror's option is made to fit by hand, or the second choice would end in the
  // "does_not_fit" refusal.
  slot.live->role_options->options[1].fits = true;
  auto first = choose("viewer");
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ((*first)["state"], "waiting_for_photo_home");
  EXPECT_EQ((*first)["role"], "viewer");
  // Made from "waiting_for_photo_home", so a choice stays open after the first one.
  auto second = choose("mirror");
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ((*second)["role"], "mirror");
  EXPECT_EQ(slot.live->chosen, Role::mirror);
  EXPECT_EQ(sent, (std::vector<Role>{Role::viewer, Role::mirror}));
  EXPECT_EQ(published(), (std::vector<nlohmann::json>{*first, *second}));
  EXPECT_EQ((*second)["role_options"]["options"].size(), 3u);

  // A join task no longer listening is no error.
  open = false;
  EXPECT_TRUE(choose("viewer").has_value());
  slot.live->commands = nullptr;
  EXPECT_TRUE(choose("viewer").has_value());
}

}  // namespace
