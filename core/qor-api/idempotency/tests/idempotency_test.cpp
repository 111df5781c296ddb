/*
 * Passes chosen times to the memory and counts the operation's runs, so the number in an answer
 * tells a fresh run from a remembered one.
 */
#include <gtest/gtest.h>

#include "qor/api/idempotency/idempotency.hpp"

namespace qor_api::idempotency {
namespace {

using nlohmann::json;

TEST(Remembered, OncePerKeyForTenMinutes) {
  Remembered memory;
  int runs = 0;
  auto op = [&]() -> Remembered::Result { return json{{"run", ++runs}}; };
  const json body{{"name", "A"}};
  EXPECT_EQ(*memory.once("k", body, 1000, op), (json{{"run", 1}}));
  // At an age of 599,999 ms the entry still answers; at 600,000 the `>=` in the age check lets the
  // key run again.
  EXPECT_EQ(*memory.once("k", body, 1000 + kKeepMs - 1, op), (json{{"run", 1}}));
  // The conflict leaves the kept entry and its time as they were, so the ten minutes still count
  // from 1000.
  auto other = memory.once("k", json{{"name", "B"}}, 2000, op);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().status(), 409);
  EXPECT_EQ(other.error().message(), "this Idempotency-Key was used for another request");
  // Ten minutes on, the key is free again.
  EXPECT_EQ(*memory.once("k", json{{"name", "B"}}, 1000 + kKeepMs, op), (json{{"run", 2}}));
  // No key: always runs.
  EXPECT_EQ(*memory.once(std::nullopt, body, 5, op), (json{{"run", 3}}));
  EXPECT_EQ(*memory.once(std::nullopt, body, 5, op), (json{{"run", 4}}));
  EXPECT_EQ(runs, 4);
}

TEST(Remembered, FailuresAreNotRemembered) {
  Remembered memory;
  int runs = 0;
  auto failing = [&]() -> Remembered::Result {
    ++runs;
    return std::unexpected(ApiError::internal("no"));
  };
  EXPECT_FALSE(memory.once("k", json{}, 0, failing));
  EXPECT_FALSE(memory.once("k", json{}, 0, failing));
  EXPECT_EQ(runs, 2);
  // Two failures at time 0 stored nothing under the key, so this success runs at once.
  EXPECT_TRUE(memory.once("k", json{}, 0, [] { return Remembered::Result(json(1)); }));
}

}  // namespace
}  // namespace qor_api::idempotency
