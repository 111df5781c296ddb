// The limit on wrong recovery words: five counted tries in ten minutes.
#include "qor/state/engine/restore_tries.hpp"

#include <gtest/gtest.h>

namespace {

using qor_state::WrongTries;

TEST(WrongTries, FiveTriesThenAWaitUntilTheOldestAgesOut) {
  WrongTries tries;
  for (std::uint64_t at : {0u, 1'000u, 2'000u, 3'000u, 4'000u}) {
    EXPECT_TRUE(tries.try_at(at)) << at;
  }
  const auto sixth = tries.try_at(5'000);
  ASSERT_FALSE(sixth);
  EXPECT_EQ(sixth.error().status(), 429);
  EXPECT_EQ(sixth.error().code(), "busy");
  EXPECT_EQ(sixth.error().message(), "too many wrong recovery words; wait");
  EXPECT_EQ(sixth.error().retry_after_ms(), 595'000u);
  // A refused try is not recorded: at 600,000 only the try at 0 aged out.
  EXPECT_TRUE(tries.try_at(600'000));
  const auto again = tries.try_at(600'001);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().retry_after_ms(), 999u);
}

TEST(WrongTries, ATryTakenBackDoesNotCount) {
  WrongTries tries;
  for (std::uint64_t at : {0u, 1'000u, 2'000u, 3'000u, 4'000u}) ASSERT_TRUE(tries.try_at(at));
  tries.not_counted(2'000);
  tries.not_counted(77);  // never recorded: nothing happens
  EXPECT_TRUE(tries.try_at(5'000));
  EXPECT_FALSE(tries.try_at(5'001));
}

TEST(WrongTries, ATimeAfterNowHasAgeZeroAndStays) {
  WrongTries tries;
  // The clock went back by an hour after these five.
  for (std::uint64_t at : {3'600'000u, 3'600'001u, 3'600'002u, 3'600'003u, 3'600'004u}) {
    ASSERT_TRUE(tries.try_at(at));
  }
  const auto refused = tries.try_at(10'000);
  ASSERT_FALSE(refused);
  // The oldest counted try plus the window, from now.
  EXPECT_EQ(refused.error().retry_after_ms(), 3'600'000u + 600'000u - 10'000u);
}

}  // namespace
