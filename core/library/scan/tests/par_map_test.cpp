/*
 * Checks that a list can be mapped on several threads with the results still in item order.
 * reading_threads turns a number of items and a setting into a thread count, and par_map runs the
 * mapping on that many. The mappings here record thread ids or finishing order under a mutex, and
 * some hold items back so that the outcome does not hang on scheduling luck.
 */
#include "qor/library/scan/par_map.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <numeric>
#include <set>
#include <stdexcept>
#include <thread>

namespace qor_library::scan {
namespace {

using namespace std::chrono_literals;

// Counts the distinct threads that run the mapping, holding each item until
// `expected` threads have arrived (or a generous bound passes, so that too
// few threads fail the test instead of hanging it).
class Arrivals {
 public:
  explicit Arrivals(std::size_t expected) : expected_(expected) {}
  // The id goes in before the wait, and waiting releases the mutex so that others can arrive. Ids
  // are never removed, so once enough threads have come later calls pass straight through.
  void arrive() {
    std::unique_lock lock(mu_);
    ids_.insert(std::this_thread::get_id());
    cv_.notify_all();
    cv_.wait_for(lock, 20s, [&] { return ids_.size() >= expected_; });
  }
  std::size_t threads() const {
    std::lock_guard lock(mu_);
    return ids_.size();
  }
  bool saw(std::thread::id id) const {
    std::lock_guard lock(mu_);
    return ids_.contains(id);
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::thread::id> ids_;
  std::size_t expected_;
};

// The smaller of items and setting, kept between 1 and 16: 3 items with 8 threads give 3, 0 items
// still give 1, and 100 items with 40 give 16.
TEST(ParMap, ThreadCountFollowsItemsAndSetting) {
  EXPECT_EQ(reading_threads(3, 8), 3u);
  EXPECT_EQ(reading_threads(1, 8), 1u);
  EXPECT_EQ(reading_threads(0, 8), 1u);
  EXPECT_EQ(reading_threads(100, 0), 1u);
  EXPECT_EQ(reading_threads(100, 4), 4u);
  EXPECT_EQ(reading_threads(100, 40), 16u);
}

TEST(ParMap, ThreeItemsOnEightThreadsUseThreeWorkers) {
  const std::vector<int> items = {1, 2, 3};
  Arrivals arrivals(3);
  const auto out = par_map(
      std::span<const int>(items),
      [&](int v) {
        arrivals.arrive();
        return v * 10;
      },
      reading_threads(items.size(), 8));
  EXPECT_EQ(out, (std::vector<int>{10, 20, 30}));
  EXPECT_EQ(arrivals.threads(), 3u);
  // The calling thread only waits here; the work is done by three others.
  EXPECT_FALSE(arrivals.saw(std::this_thread::get_id()));
}

TEST(ParMap, OneItemOrNoThreadsRunOnTheCallingThread) {
  for (const auto& [items, threads] : std::vector<std::pair<std::vector<int>, std::size_t>>{
           {{1}, reading_threads(1, 8)}, {{1, 2, 3, 4}, reading_threads(4, 0)}, {{1, 2}, 1}}) {
    Arrivals arrivals(1);
    const auto out = par_map(
        std::span<const int>(items),
        [&](int v) {
          arrivals.arrive();
          return v;
        },
        threads);
    EXPECT_EQ(out, items);
    EXPECT_EQ(arrivals.threads(), 1u);
    EXPECT_TRUE(arrivals.saw(std::this_thread::get_id()));
  }
}

TEST(ParMap, ResultsKeepItemOrderWhenTheFirstItemIsSlowest) {
  std::vector<int> items(40);
  std::iota(items.begin(), items.end(), 0);
  std::mutex mu;
  std::condition_variable cv;
  int done = 0;
  std::vector<int> finished;
  const auto out = par_map(
      std::span<const int>(items),
      [&](int v) {
        std::unique_lock lock(mu);
        // Item 0 holds one worker until the other 39 are done, so the rest must get through them
        // meanwhile.
        if (v == 0) cv.wait_for(lock, 20s, [&] { return done == 39; });
        ++done;
        finished.push_back(v);
        cv.notify_all();
        return std::to_string(v);
      },
      4);
  ASSERT_EQ(out.size(), items.size());
  for (int i = 0; i < 40; ++i) EXPECT_EQ(out[i], std::to_string(i));
  EXPECT_EQ(finished.back(), 0);  // it really did finish last
}

TEST(ParMap, AThrowingItemIsThrownAfterTheJoin) {
  const std::vector<int> items = {1, 2, 3, 4, 5, 6};
  // An exception that escapes a thread's own function ends the process, so this passes only if the
  // worker's exception is carried over to the caller.
  EXPECT_THROW(par_map(
                   std::span<const int>(items),
                   [](int v) {
                     if (v == 3) throw std::runtime_error("bad item");
                     return v;
                   },
                   3),
               std::runtime_error);
}

// Passes 100 directly, without reading_threads, so par_map has to apply the limit itself.
TEST(ParMap, NeverMoreThanSixteenThreads) {
  std::vector<int> items(64, 1);
  std::mutex mu;
  std::set<std::thread::id> ids;
  const auto out = par_map(
      std::span<const int>(items),
      [&](int v) {
        std::lock_guard lock(mu);
        ids.insert(std::this_thread::get_id());
        return v;
      },
      100);
  EXPECT_EQ(out.size(), 64u);
  EXPECT_LE(ids.size(), 16u);
}

}  // namespace
}  // namespace qor_library::scan
