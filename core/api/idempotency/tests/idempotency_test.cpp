/*
 * Checks the replay, conflict, expiry and locking behaviour of `Remembered::once`, and the request
 * comparison beneath it. Time is passed in as plain milliseconds, so expiry is tested without
 * waiting. The operations count their own runs, which tells a replayed answer from a second run
 * that happens to look alike. The last two tests start eight threads and hold the first edit open
 * until all have arrived, so that a missing lock would show up as a second run or an overlap.
 */
#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "qor/api/idempotency/idempotency.hpp"
#include "qor/testkit/threads.hpp"

namespace qor_api::idempotency {
namespace {

using nlohmann::json;

// The entry is stored at 1000. At 600999 its age is 599999, just under `kKeepMs`, so the answer is
// replayed; at 601000 the age is 600000 and it has expired. Neither the replay nor the conflict
// renews the stored time, otherwise the call at 601000 would still be refused.
TEST(Remembered, OncePerKeyForTenMinutes) {
  Remembered memory;
  int runs = 0;
  auto op = [&]() -> Remembered::Result { return json{{"run", ++runs}}; };
  const json body{{"name", "A"}};
  EXPECT_EQ(*memory.once("k", body, 1000, op), (json{{"run", 1}}));
  EXPECT_EQ(*memory.once("k", body, 1000 + kKeepMs - 1, op), (json{{"run", 1}}));
  auto other = memory.once("k", json{{"name", "B"}}, 2000, op);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().status(), 409);
  EXPECT_EQ(other.error().message(), "this Idempotency-Key was used for another request");
  // Ten minutes on, the key is free again.
  EXPECT_EQ(*memory.once("k", json{{"name", "B"}}, 1000 + kKeepMs, op), (json{{"run", 2}}));
  // No key: always runs.
  EXPECT_EQ(*memory.once(std::nullopt, body, 5, op), (json{{"run", 3}}));
  // Same body and time as the call before, yet a new run: without a key nothing is looked up or
  // stored.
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
  // The same key and request now succeed, which shows that the two failures left no entry behind
  // to replay.
  EXPECT_TRUE(memory.once("k", json{}, 0, [] { return Remembered::Result(json(1)); }));
}

TEST(Remembered, ARequestComparesByKindAndStructure) {
  struct Case {
    const char* first;
    const char* second;
    bool same;
  };
  // Objects of different size fail on the size check, and `n` against `m` fails on the key lookup.
  // The last pair needs the whole-or-fractional check: converted to a double, 18446744073709551615
  // rounds to the second value, so comparing by value alone could call them equal.
  const Case cases[] = {
      {R"({"n":1})", R"({"n":1.0})", false},
      {R"({"n":-1})", R"({"n":-1.0})", false},
      {R"([1,2])", R"([1,2.0])", false},
      {R"({"a":{"b":[{"c":0}]}})", R"({"a":{"b":[{"c":0.0}]}})", false},
      {R"({"n":1.5})", R"({"n":1.5})", true},
      {R"({"a":1,"b":[true,null,"x"]})", R"({"b":[true,null,"x"],"a":1})", true},
      {R"({"n":1})", R"({"n":"1"})", false},
      {R"({"n":null})", R"({"n":false})", false},
      {R"({"n":1})", R"({"n":1,"m":null})", false},
      {R"({"n":1,"m":null})", R"({"n":1})", false},
      {R"({"n":1})", R"({"m":1})", false},
      {R"([1,2])", R"([2,1])", false},
      {R"([1])", R"([1,1])", false},
      {R"({})", R"([])", false},
      {R"(18446744073709551615)", R"(1.8446744073709552e19)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " / " + c.second);
    const json a = json::parse(c.first), b = json::parse(c.second);
    EXPECT_EQ(same_request(a, b), c.same);
    // Object members are walked from the left side only, so both directions are checked to show
    // that the order of arguments does not matter.
    EXPECT_EQ(same_request(b, a), c.same);

    Remembered memory;
    int runs = 0;
    auto op = [&]() -> Remembered::Result { return json{{"run", ++runs}}; };
    ASSERT_TRUE(memory.once("k", a, 0, op));
    // One millisecond after the first call the entry is fresh, so the outcome depends on
    // `same_request` alone.
    auto second = memory.once("k", b, 1, op);
    if (c.same) {
      ASSERT_TRUE(second);
      EXPECT_EQ(*second, (json{{"run", 1}}));
    } else {
      ASSERT_FALSE(second);
      EXPECT_EQ(second.error().status(), 409);
      EXPECT_EQ(second.error().code(), "conflict");
      EXPECT_EQ(second.error().message(), "this Idempotency-Key was used for another request");
    }
    // A conflict must not run the operation either, so the count stays at 1 in both branches.
    EXPECT_EQ(runs, 1);
  }
  // A whole number the parser kept unsigned and the same one built signed
  // are one request.
  EXPECT_TRUE(same_request(json::parse(R"({"n":1})"), json{{"n", 1}}));
}

// Subtracting these times overflows 64 bits, so `fresh` decides by which time is larger. The
// second call replaces the entry with one stored at `kMax`; the third, at `kMin`, lies before that
// time and therefore gets the remembered 2.
TEST(Remembered, ClockJumpsAtTheEdgesOfTheRange) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  Remembered memory;
  int runs = 0;
  auto op = [&]() -> Remembered::Result { return json(++runs); };
  ASSERT_TRUE(memory.once("k", json(0), kMin, op));
  // Far later: stale, runs again.
  EXPECT_EQ(*memory.once("k", json(0), kMax, op), json(2));
  // Far earlier than the kept time: fresh.
  EXPECT_EQ(*memory.once("k", json(0), kMin, op), json(2));
  EXPECT_EQ(runs, 2);
}

TEST(Remembered, OneKeyFromEightThreadsRunsOnce) {
  constexpr int kThreads = 8;
  Remembered memory;
  std::atomic<int> arrived{0}, runs{0};
  // The one run lasts until every thread has come to `once`, so the others
  // are waiting on it rather than arriving after it.
  auto op = [&]() -> Remembered::Result {
    ++runs;
    // A timeout becomes a failure, and since failures are not remembered, the waiting threads
    // would run the operation again and the run count would expose it.
    if (!qor_testkit::eventually([&] { return arrived.load() == kThreads; }))
      return std::unexpected(ApiError::internal("the threads did not all arrive"));
    return json{{"id", "alb:hand:x"}, {"runs", runs.load()}};
  };
  std::vector<std::future<Remembered::Result>> calls;
  for (int i = 0; i < kThreads; ++i)
    calls.push_back(std::async(std::launch::async, [&] {
      // Counted before `once`, because the running operation holds the edit lock until it has seen
      // all eight arrivals; counting afterwards would leave it waiting for threads that it blocks
      // itself.
      ++arrived;
      return memory.once("create|k", json{{"name", "A"}}, 1000, op);
    }));
  std::vector<Remembered::Result> answers;
  for (auto& c : calls) {
    ASSERT_EQ(c.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    answers.push_back(c.get());
  }
  EXPECT_EQ(runs.load(), 1);
  for (const auto& a : answers) {
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(*a, (json{{"id", "alb:hand:x"}, {"runs", 1}}));
  }
}

TEST(Remembered, EditsNeverOverlapWithOrWithoutAKey) {
  constexpr int kThreads = 8;
  Remembered memory;
  std::atomic<int> inside{0}, most{0}, arrived{0};
  auto op = [&]() -> Remembered::Result {
    // `inside` is the number of operations running now and `most` the highest number seen. When
    // the exchange fails it reloads `seen`, so the loop ends once `most` is at least `now`.
    const int now = ++inside;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    // The first edit holds on until all have arrived, so that any overlap
    // would show.
    qor_testkit::eventually([&] { return arrived.load() == kThreads; });
    // Lowered while `once` still holds the edit lock, so the next operation starts from 0.
    --inside;
    return json(true);
  };
  std::vector<std::future<Remembered::Result>> calls;
  for (int i = 0; i < kThreads; ++i)
    calls.push_back(std::async(std::launch::async, [&, i] {
      ++arrived;
      std::optional<std::string> key;
      // Even threads use distinct keys and odd ones none, so no call is answered from memory and
      // all eight enter `op`.
      if (i % 2 == 0) key = "assign|" + std::to_string(i);
      return memory.once(key, json(i), 0, op);
    }));
  for (auto& c : calls) {
    ASSERT_EQ(c.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(c.get());
  }
  EXPECT_EQ(most.load(), 1);
}

}  // namespace
}  // namespace qor_api::idempotency
