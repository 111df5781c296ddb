/*
 * Checks which slot an enter evicts, and when an open place can be taken or comes back. Eviction
 * is observed through coroutines on a TestLoop: a task awaits a slot's evicted() and then sets a
 * shared flag, and the loop is drained before the flag is read. The OpenCount tests need no loop,
 * since try_take answers at once; one of them races real threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "qor/async/task.hpp"
#include "qor/async/test_loop.hpp"
#include "qor/net/limits/limits.hpp"

namespace qor_net::limits {
namespace {

// Watches whether each slot's `evicted` has completed, each in its own task
// started when the slot is entered.
struct Watched {
  qor_async::TestLoop& loop;
  std::vector<std::optional<Slot>> slots;
  std::vector<std::shared_ptr<bool>> done;
  std::vector<qor_async::JoinHandle<void>> tasks;

  std::size_t enter(const std::shared_ptr<Evicting>& set) {
    slots.emplace_back(set->enter());
    // Shared between the task and `done`, so the task's write stays valid when the vectors grow.
    auto flag = std::make_shared<bool>(false);
    done.push_back(flag);
    tasks.push_back(qor_async::spawn(loop.ex(), wait(&*slots.back(), flag)));
    // Must run before the next enter: the task holds a pointer into `slots`, which growth would
    // move. Once drained, evicted() has copied the signal and no longer needs the slot's address.
    loop.drain();
    return slots.size() - 1;
  }
  static qor_async::asio::awaitable<void> wait(const Slot* slot, std::shared_ptr<bool> flag) {
    co_await slot->evicted();
    *flag = true;
  }
  // Indexes of the slots whose `evicted` completed, in index order.
  std::vector<std::size_t> evicted() {
    loop.drain();
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < done.size(); ++i) {
      if (*done[i]) out.push_back(i);
    }
    return out;
  }
};

// Starts a fresh wait on each call, so it also tests a waiter that arrives after the eviction;
// such a wait finds `fired` already set.
bool evicted_now(qor_async::TestLoop& loop, const Slot& slot) {
  auto flag = std::make_shared<bool>(false);
  auto task = qor_async::spawn(loop.ex(), Watched::wait(&slot, flag));
  loop.drain();
  return *flag;
}

TEST(Evicting, FullSetEvictsTheOldestOnly) {
  qor_async::TestLoop loop;
  auto set = Evicting::make(64);
  std::vector<Slot> slots;
  for (int i = 0; i < 64; ++i) slots.push_back(set->enter());
  EXPECT_EQ(set->size(), 64u);
  for (const Slot& s : slots) EXPECT_FALSE(evicted_now(loop, s));

  slots.push_back(set->enter());
  EXPECT_EQ(set->size(), 64u);
  // Awaited only now, after the eviction happened.
  EXPECT_TRUE(evicted_now(loop, slots[0]));
  // And a second time still.
  EXPECT_TRUE(evicted_now(loop, slots[0]));
  // Runs up to index 64, so the newcomer that caused the eviction is checked as well.
  for (std::size_t i = 1; i < slots.size(); ++i) EXPECT_FALSE(evicted_now(loop, slots[i])) << i;
}

TEST(Evicting, EvictionsComeInEntryOrder) {
  qor_async::TestLoop loop;
  auto set = Evicting::make(8);
  Watched w{loop, {}, {}, {}};
  w.enter(set);
  w.enter(set);
  for (int i = 2; i < 8; ++i) w.enter(set);
  EXPECT_TRUE(w.evicted().empty());
  w.enter(set);  // the 9th
  EXPECT_EQ(w.evicted(), (std::vector<std::size_t>{0}));
  w.enter(set);  // the 10th
  EXPECT_EQ(w.evicted(), (std::vector<std::size_t>{0, 1}));
  // Ids are handed out in order and never twice.
  for (std::size_t i = 0; i < w.slots.size(); ++i) EXPECT_EQ(w.slots[i]->id(), i + 1);
}

TEST(Evicting, DroppedSlotFreesItsRoom) {
  qor_async::TestLoop loop;
  auto set = Evicting::make(2);
  Watched w{loop, {}, {}, {}};
  const auto a = w.enter(set);
  const auto b = w.enter(set);
  // Leaving by drop erases the entry without firing its signal, so this slot's waiter must not
  // report an eviction.
  w.slots[a].reset();
  EXPECT_EQ(set->size(), 1u);
  // One of two places is free, so C enters beside B and nobody is evicted. D then finds the set
  // full and pushes out B, now the oldest.
  const auto c = w.enter(set);
  EXPECT_TRUE(w.evicted().empty());
  const auto d = w.enter(set);
  EXPECT_EQ(w.evicted(), (std::vector<std::size_t>{b}));
  // Dropping the evicted slot changes nothing: C and D stay inside.
  w.slots[b].reset();
  EXPECT_EQ(set->size(), 2u);
  w.slots[c].reset();
  w.slots[d].reset();
  EXPECT_EQ(set->size(), 0u);
}

TEST(Evicting, SlotKeepsTheSetAlive) {
  qor_async::TestLoop loop;
  std::optional<Slot> slot;
  {
    auto set = Evicting::make(1);
    slot.emplace(set->enter());
  }
  // The set's last outside handle is gone, but the slot's own shared_ptr holds it, and losing the
  // handle fires no signal.
  EXPECT_FALSE(evicted_now(loop, *slot));
  slot.reset();  // removes its entry from a set only it kept
}

TEST(OpenCount, CeilingsAndGivingBack) {
  struct Case {
    std::uint64_t held;
    std::uint64_t ceiling;
    bool gives;
  };
  // The pairs 64/64 and 64/72 show that the ceiling belongs to the call and not to the count; a
  // ceiling of 0 gives nothing, even on an empty count.
  const Case cases[] = {
      {256, 256, false}, {255, 256, true}, {64, 64, false}, {64, 72, true},
      {0, 0, false},     {3, 0, false},    {71, 72, true},  {72, 72, false},
  };
  for (const Case& c : cases) {
    auto count = OpenCount::make();
    std::vector<OpenPlace> places;
    // With the ceiling set to `held`, take number i sees i places taken, which is below it, so
    // each of these succeeds.
    for (std::uint64_t i = 0; i < c.held; ++i) places.push_back(*count->try_take(c.held));
    auto place = count->try_take(c.ceiling);
    EXPECT_EQ(place.has_value(), c.gives) << c.held << " held, ceiling " << c.ceiling;
    // `place` is still alive here, so a successful take is included in the count.
    EXPECT_EQ(count->taken(), c.held + (c.gives ? 1 : 0));
  }
}

TEST(OpenCount, DroppedPlaceMakesRoom) {
  auto count = OpenCount::make();
  std::vector<std::optional<OpenPlace>> places;
  for (int i = 0; i < 256; ++i) places.push_back(count->try_take(256));
  EXPECT_FALSE(count->try_take(256));
  places[17].reset();
  EXPECT_EQ(count->taken(), 255u);
  auto again = count->try_take(256);
  EXPECT_TRUE(again);
  EXPECT_FALSE(count->try_take(256));
  // A moved-from place gives nothing back twice.
  OpenPlace moved = std::move(*again);
  // The optional still contains the moved-from place, so this runs its destructor. Its count_ is
  // null by then, and the total stays at 256: 255 in `places` and one in `moved`.
  again.reset();
  EXPECT_EQ(count->taken(), 256u);
}

TEST(OpenCount, RacingThreadsTakeExactlyTheCeiling) {
  auto count = OpenCount::make();
  std::atomic<int> taken{0};
  // Sized before the threads start, so each thread appends only to its own inner vector and the
  // outer one never reallocates.
  std::vector<std::vector<OpenPlace>> held(16);
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      // 16 threads make 800 attempts at 100 places. Nothing is given back during the race, so the
      // successes must add up to exactly 100.
      for (int i = 0; i < 50; ++i) {
        if (auto p = count->try_take(100)) {
          held[t].push_back(std::move(*p));
          ++taken;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(taken.load(), 100);
  EXPECT_EQ(count->taken(), 100u);
  held.clear();
  EXPECT_EQ(count->taken(), 0u);
}

}  // namespace
}  // namespace qor_net::limits
