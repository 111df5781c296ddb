// The cache of network answers on a manual clock, with its reads counted
// and the background refresh's thread handed to the test to run.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "qor/clock/manual_clock.hpp"
#include "qor/net/check/slow_cache.hpp"
#include "qor/testkit/threads.hpp"

namespace qor_net::check {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using qor_testkit::eventually;

// Age from which a stored answer is stale: at 14.9 s it is returned with no refresh, at 15 s it is
// still returned but a refresh starts.
constexpr Duration kMaxAge = 15s;

// Holds reads until the test opens it.
class Gate {
 public:
  // The flag is set under the mutex so that a thread between its check and its wait cannot miss
  // it. It stays set, so reads that arrive later go straight through.
  void open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void pass() {
    std::unique_lock lock(mu_);
    // The predicate covers both a gate opened before the wait began and a spurious wake-up.
    cv_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

class CacheTest : public ::testing::Test {
 protected:
  // A read that counts itself and gives `answer`.
  SlowCache::Read read(json answer, Gate* gate = nullptr) {
    // The answer is copied into the read, but the gate is held by pointer, so it must outlive
    // every read that uses it.
    return [this, answer, gate] {
      // Counting comes before the gate, so a test that sees `calls == 1` knows the read has begun
      // and is being held.
      ++calls;
      if (gate) gate->pass();
      return answer;
    };
  }
  json get(std::uint16_t key, const SlowCache::Read& r, bool force = false) {
    return cache->get(key, force, kMaxAge, r);
  }
  std::size_t jobs() {
    std::lock_guard lock(mu);
    return started.size();
  }
  void run_job(std::size_t i) {
    // The job is copied under the lock and run outside it, because the launcher takes the same
    // mutex when a refresh is started. The entry stays in `started`, so job numbers never shift.
    std::function<void()> job;
    {
      std::lock_guard lock(mu);
      job = started.at(i);
    }
    job();
  }
  std::optional<json> stored(std::uint16_t key) {
    auto k = cache->kept(key, kMaxAge);
    if (!k) return std::nullopt;
    // `kept` gives a pair of age and answer; only the answer matters here.
    return k->second;
  }

  std::shared_ptr<qor_clock::ManualClock> clock = qor_clock::ManualClock::shared();
  std::mutex mu;
  std::vector<std::function<void()>> started;
  // The launcher only records the job. A refresh therefore stays pending, and `refreshing()` true,
  // until the test calls `run_job`. The mutex and the list are declared before the cache because
  // the launcher uses them.
  std::shared_ptr<SlowCache> cache = SlowCache::create(clock, [this](std::function<void()> job) {
    std::lock_guard lock(mu);
    started.push_back(std::move(job));
  });
  // Atomic because reads run on the tests' own threads while the main thread polls the count.
  std::atomic<int> calls{0};
};

TEST_F(CacheTest, AnEmptyCacheMakesOneReadForConcurrentCallers) {
  EXPECT_EQ(cache->reads(), 0u);
  EXPECT_FALSE(cache->refreshing());
  Gate gate;
  std::vector<json> got(5);
  std::vector<std::thread> callers;
  // Each thread writes its own element, and the vector is never resized while they run.
  for (auto& g : got) callers.emplace_back([&] { g = get(7, read("A", &gate)); });
  // One leads the read; the four others wait for it on the clock.
  ASSERT_TRUE(eventually([&] { return calls == 1 && clock->listener_count() == 4; }));
  gate.open();
  for (auto& t : callers) t.join();
  for (const auto& g : got) EXPECT_EQ(g, "A");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(cache->reads(), 1u);
  // With nothing stored, the read runs on a caller's thread, not as a background job.
  EXPECT_EQ(jobs(), 0u);
}

TEST_F(CacheTest, TheBandsByAge) {
  EXPECT_EQ(get(7, read("A")), "A");
  // 100 ms short of the limit: the read for "B" must not run and no job may appear.
  clock->advance(14'900ms);
  EXPECT_EQ(get(7, read("B")), "A");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(jobs(), 0u);

  // At 15 s both callers get the stored answer; one refresh is started.
  clock->advance(100ms);
  EXPECT_EQ(get(7, read("B")), "A");
  EXPECT_TRUE(cache->refreshing());
  // The refresh is still pending, so this second stale request starts no other and its read is
  // dropped.
  EXPECT_EQ(get(7, read("C")), "A");
  EXPECT_EQ(jobs(), 1u);
  EXPECT_EQ(calls, 1);
  run_job(0);
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(cache->refreshing());
  // "B" and not "C": the job runs the read of the request that started it.
  EXPECT_EQ(stored(7), json("B"));
  const auto age = cache->kept(7, kMaxAge);
  ASSERT_TRUE(age);
  // The age restarts with the refresh. The clock has not moved since, so it is exactly zero.
  EXPECT_EQ(age->first, Duration::zero());
}

struct AgeCase {
  Duration age;
  std::uint16_t key;
  bool waited;  // false: the stored answer, refreshed in the background
};

class Bands : public CacheTest, public ::testing::WithParamInterface<AgeCase> {};

// At 119.999 s the caller gets "A" and one job is queued; at 120 s it waits for "B" and no job is
// queued. Port 8 after 1 s also waits, because an answer for port 7 is no use to it however fresh
// it is.
TEST_P(Bands, OldOrOtherPortAnswersAreWaitedFor) {
  const auto& c = GetParam();
  get(7, read("A"));
  clock->advance(c.age);
  const auto answer = get(c.key, read("B"));
  EXPECT_EQ(answer, c.waited ? "B" : "A");
  EXPECT_EQ(calls, c.waited ? 2 : 1);
  EXPECT_EQ(jobs(), c.waited ? 0u : 1u);
  // Only one answer is kept, whatever its port.
  if (c.key != 7) {
    // The read for the other port has replaced the answer for port 7.
    EXPECT_FALSE(stored(7));
  }
}

INSTANTIATE_TEST_SUITE_P(Ages, Bands,
                         ::testing::Values(AgeCase{119'999ms, 7, false}, AgeCase{120s, 7, true},
                                           AgeCase{3600s, 7, true}, AgeCase{1s, 8, true},
                                           AgeCase{0s, 0, true}));

TEST_F(CacheTest, AForcedReadRunsBesideAFreshAnswerAndReplacesIt) {
  get(7, read("A"));
  // "A" has age zero here, so only the force flag can cause this read.
  EXPECT_EQ(get(7, read("B"), true), "B");
  EXPECT_EQ(calls, 2);
  // The forced answer is now the stored one and fresh, so the read for "C" does not run.
  EXPECT_EQ(get(7, read("C")), "B");
  EXPECT_EQ(calls, 2);
}

TEST_F(CacheTest, TheLaterStartedOfTwoReadsStaysWhicheverEndsFirst) {
  Gate slow;
  json first;
  // Forced and held at the gate, this read starts first and ends last.
  std::thread early([&] { first = get(7, read("early", &slow), true); });
  ASSERT_TRUE(eventually([&] { return calls == 1; }));
  // A forced read must not join the one already running: the gate opens only after this call
  // returns, so joining would hang the test.
  EXPECT_EQ(get(7, read("late"), true), "late");
  slow.open();
  early.join();
  EXPECT_EQ(first, "early");  // its caller still gets what it read
  EXPECT_EQ(stored(7), json("late"));
}

// Generation 3 loses to 5, while an equal 5 replaces the answer. Port 8 is accepted with
// generation 1, so generations are compared only within one key.
TEST_F(CacheTest, StoreKeepsTheNewerGenerationPerKey) {
  cache->store(7, 5, "five");
  cache->store(7, 3, "three");
  EXPECT_EQ(stored(7), json("five"));
  cache->store(7, 5, "five again");
  EXPECT_EQ(stored(7), json("five again"));
  cache->store(8, 1, "other port");
  EXPECT_EQ(stored(8), json("other port"));
}

TEST_F(CacheTest, AFollowerWaitsFortySecondsThenReadsItself) {
  Gate slow;
  json leader;
  std::thread lead([&] { leader = get(7, read("leader", &slow)); });
  ASSERT_TRUE(eventually([&] { return calls == 1; }));
  json follower;
  std::thread follow([&] { follower = get(7, read("follower")); });
  // The clock may move only once the follower is waiting on it; otherwise its forty seconds would
  // start later and the steps below would fall short.
  ASSERT_TRUE(eventually([&] { return clock->listener_count() == 1; }));
  clock->advance(39s);
  EXPECT_EQ(calls, 1);
  clock->advance(1s);
  // Joined before the gate opens, which shows that the follower finished without the leader.
  follow.join();
  EXPECT_EQ(follower, "follower");
  EXPECT_EQ(calls, 2);
  slow.open();
  lead.join();
  EXPECT_EQ(leader, "leader");
  // The leader's read started first: the follower's stays.
  EXPECT_EQ(stored(7), json("follower"));
}

TEST_F(CacheTest, AThrowingLeaderWakesItsFollowersWhoReadThemselves) {
  Gate slow;
  std::thread lead([&] {
    SlowCache::Read boom = [&]() -> json {
      ++calls;
      slow.pass();
      throw std::runtime_error("tool failed");
    };
    // The leader's own caller receives the exception.
    EXPECT_THROW(get(7, boom), std::runtime_error);
  });
  ASSERT_TRUE(eventually([&] { return calls == 1; }));
  json follower;
  std::thread follow([&] { follower = get(7, read("follower")); });
  // The clock never moves in this test, so what wakes the follower is the leader's failure and not
  // the forty-second limit.
  ASSERT_TRUE(eventually([&] { return clock->listener_count() == 1; }));
  slow.open();
  lead.join();
  follow.join();
  EXPECT_EQ(follower, "follower");
  EXPECT_EQ(calls, 2);
}

TEST_F(CacheTest, AThrowingBackgroundReadKeepsTheAnswerAndClearsRefreshing) {
  get(7, read("A"));
  // Between 15 s and 120 s, so the stored answer is returned and the read that throws goes to the
  // background.
  clock->advance(20s);
  SlowCache::Read boom = [&]() -> json {
    ++calls;
    throw std::runtime_error("tool failed");
  };
  EXPECT_EQ(get(7, boom), "A");
  // The exception must stay inside the job; if it escaped, it would fail the test here.
  run_job(0);
  EXPECT_FALSE(cache->refreshing());
  EXPECT_EQ(stored(7), json("A"));
  // The next stale request may refresh again.
  EXPECT_EQ(get(7, read("B")), "A");
  EXPECT_EQ(jobs(), 2u);
}

TEST_F(CacheTest, ARefreshThreadThatCannotStartClearsRefreshing) {
  int tries = 0;
  auto failing = SlowCache::create(clock, [&](std::function<void()>) {
    ++tries;
    // Stands in for a thread that cannot be created: the launcher throws instead of taking the
    // job.
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  failing->get(7, false, kMaxAge, read("A"));
  clock->advance(15s);
  EXPECT_EQ(failing->get(7, false, kMaxAge, read("B")), "A");
  EXPECT_FALSE(failing->refreshing());
  EXPECT_EQ(failing->get(7, false, kMaxAge, read("B")), "A");
  // The second try shows that the flag was cleared; had it stayed set, the second stale request
  // would have launched nothing.
  EXPECT_EQ(tries, 2);
  // Only the first read ran, on the caller's thread; neither refresh got as far as reading.
  EXPECT_EQ(calls, 1);
}

TEST_F(CacheTest, TheDefaultRefreshRunsOnAThreadOfItsOwn) {
  auto real = SlowCache::create(clock);
  real->get(7, false, kMaxAge, read("A"));
  clock->advance(15s);
  EXPECT_EQ(real->get(7, false, kMaxAge, read("B")), "A");
  // This wait is in real time, as the refresh has a real thread. It also keeps the fixture alive
  // until the read, which uses its counter, is over.
  ASSERT_TRUE(eventually([&] { return !real->refreshing(); }));
  EXPECT_EQ(real->kept(7, kMaxAge)->second, "B");
  EXPECT_EQ(real->reads(), 2u);
}

TEST_F(CacheTest, WarmReadsOnlyWhenNothingIsStoredForTheKey) {
  cache->warm(7, read("A"));
  EXPECT_EQ(calls, 1);
  // Far past the 120 s at which `get` would wait for a new read, yet `warm` leaves the stored
  // answer alone.
  clock->advance(600s);  // any age will do
  cache->warm(7, read("B"));
  EXPECT_EQ(calls, 1);
  cache->warm(8, read("C"));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(stored(8), json("C"));
}

TEST_F(CacheTest, AWarmUpDuringAReadWaitsForItInsteadOfReadingAgain) {
  Gate slow;
  std::thread lead([&] { get(7, read("A", &slow)); });
  ASSERT_TRUE(eventually([&] { return calls == 1; }));
  std::thread warm([&] { cache->warm(7, read("B")); });
  // The warm-up is now waiting behind the held read. Opening the gate earlier could let it arrive
  // after the end and prove nothing about waiting.
  ASSERT_TRUE(eventually([&] { return clock->listener_count() == 1; }));
  slow.open();
  lead.join();
  warm.join();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(stored(7), json("A"));
}

}  // namespace
}  // namespace qor_net::check
