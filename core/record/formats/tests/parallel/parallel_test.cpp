// Running pieces of a job on the processors: every index once, the first
// failure thrown to the caller, and no more threads than the processors
// this process may use.

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "qor/record/formats/parallel.hpp"

namespace qor_record::parallel {
namespace parallel_test {
namespace {

TEST(ForEachIndex, CallsEveryIndexOnce) {
  std::vector<std::atomic<int>> calls(10'001);
  for_each_index(
      calls.size(), 64, [&](std::size_t i) { ++calls[i]; }, 4);
  for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i].load(), 1) << i;
}

TEST(ForEachIndex, ThrowsTheFailureToTheCaller) {
  EXPECT_THROW(for_each_index(
                   5'000, 16,
                   [](std::size_t i) {
                     if (i == 3'000) throw std::runtime_error("piece failed");
                   },
                   4),
               std::runtime_error);
}

// A thread limited to one processor (as `taskset` or a container limits
// a process) counts one, and its job runs on that thread alone.
TEST(MaxThreads, FollowsTheProcessorsThisThreadMayUse) {
  EXPECT_GE(max_threads(), 1u);
  std::size_t limited = 0;
  std::thread::id caller, ran_on;
  bool set = false;
  std::thread t([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(static_cast<unsigned>(::sched_getcpu()), &one);
    set = ::sched_setaffinity(0, sizeof one, &one) == 0;
    limited = max_threads();
    caller = std::this_thread::get_id();
    std::atomic<bool> others{false};
    for_each_index(1'000, 1, [&](std::size_t) {
      if (std::this_thread::get_id() != caller) others = true;
    });
    ran_on = others ? std::thread::id{} : caller;
  });
  t.join();
  if (!set) GTEST_SKIP() << "this machine does not let a thread be limited to one processor";
  EXPECT_EQ(limited, 1u);
  EXPECT_EQ(ran_on, caller);
}

}  // namespace
}  // namespace parallel_test
}  // namespace qor_record::parallel
