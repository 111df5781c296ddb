// The answer memo through the engine state, on a hand-set clock.
#include <gtest/gtest.h>

#include "qor/clock/manual_clock.hpp"
#include "qor/state/engine/engine_state.hpp"

namespace qor_state {
namespace {

class MemoTest : public ::testing::Test {
 protected:
  // Just the clock is set; the rest of the configuration keeps its defaults.
  std::shared_ptr<EngineState> make() {
    EngineStateConfig c;
    c.clock = clock;
    return EngineState::create(std::move(c));
  }
  std::shared_ptr<qor_clock::ManualClock> clock = qor_clock::ManualClock::shared();
};

// The memo holds 64 answers. Rewriting k3 while it is full adds no key and clears nothing; k64
// would be the sixty-fifth, so the others go and it stays alone.
TEST_F(MemoTest, ASixtyFifthKeyClearsTheOthersAnExistingKeyKeepsThem) {
  auto s = make();
  for (int i = 0; i < 64; ++i) s->remember_answer("k" + std::to_string(i), i, s->memo_generation());
  s->remember_answer("k3", "again", s->memo_generation());
  for (int i = 0; i < 64; ++i)
    EXPECT_TRUE(s->recall_answer("k" + std::to_string(i), 0).has_value()) << i;
  // A maximum age of 0 is enough, because the clock stands still and the answers are 0 ms old.
  EXPECT_EQ(s->recall_answer("k3", 0), nlohmann::json("again"));
  s->remember_answer("k64", 64, s->memo_generation());
  EXPECT_EQ(s->recall_answer("k64", 0), nlohmann::json(64));
  for (int i = 0; i < 64; ++i)
    EXPECT_FALSE(s->recall_answer("k" + std::to_string(i), 0).has_value()) << i;
}

TEST_F(MemoTest, AnAnswerComputedAcrossAForgetIsNotStored) {
  auto s = make();
  s->remember_answer("status", 1, s->memo_generation());
  // Taken before the forget, as by a request that is still computing. The forget changes the
  // generation, so the 2 stored under the old one is dropped, while the 3 is kept.
  const auto started = s->memo_generation();
  s->forget_light_answers();
  EXPECT_FALSE(s->recall_answer("status", 60'000));
  s->remember_answer("status", 2, started);
  EXPECT_FALSE(s->recall_answer("status", 60'000));
  s->remember_answer("status", 3, s->memo_generation());
  EXPECT_EQ(s->recall_answer("status", 60'000), nlohmann::json(3));
}

TEST_F(MemoTest, AnAnswerExactlyAsOldAsTheMaximumIsRecalled) {
  clock->set_wall_ms(1'000'000);
  auto s = make();
  s->remember_answer("people", {{"n", 1}}, s->memo_generation());
  // 1'060'000 - 1'000'000 is an age of exactly 60'000, still recalled; one millisecond more is too
  // old.
  clock->set_wall_ms(1'060'000);
  EXPECT_EQ(s->recall_answer("people", 60'000), (nlohmann::json{{"n", 1}}));
  clock->set_wall_ms(1'060'001);
  EXPECT_FALSE(s->recall_answer("people", 60'000));
}

TEST_F(MemoTest, RunIdentitiesDifferBetweenStates) {
  // 8 random bytes each: two equal draws would point at a broken source.
  EXPECT_NE(make()->run_id(), make()->run_id());
}

}  // namespace
}  // namespace qor_state
