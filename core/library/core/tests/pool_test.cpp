/*
 * Checks the pool of read handles beside the one writer handle of the index: how many reads run at
 * once, how many handles are kept, and what happens when a read fails or is slow. Callbacks given
 * to `with_reader` block on latches to hold handles in use, or compare `handle()` with the
 * writer's to see where they run. The last tests let the library warm its pool at opening, which
 * the others turn off.
 */
#include <latch>
#include <thread>

#include "library_fixture.hpp"

using namespace library_test;
using qor_library::index::Index;

namespace {

class PoolTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    auto c = config();
    // Keeps the warm-up from adding handles, so the pool starts empty and the counts below come
    // from the test's own reads.
    c.seams.warm_readers = false;
    auto r = open(std::move(c));
    ASSERT_TRUE(r.has_value()) << r.error().debug();
    lib.emplace(std::move(r->library));
    // The temporary lock is released at the end of this statement; just the number is kept, to
    // recognise the writer inside callbacks.
    writer_handle = lib->lock_index()->handle();
    qor_testkit::LogCapture::get().clear();
  }
  std::optional<Library> lib;
  std::uint64_t writer_handle = 0;
};

// There is no time limit, so the condition must be one that another thread will bring about.
template <class P>
void wait_until(P pred) {
  while (!pred()) std::this_thread::yield();
}

}  // namespace

// Sixteen reads may run together. They stay inside until the latch opens, so the seventeenth has
// to queue.
TEST_F(PoolTest, SeventeenthReadWaitsForASlot) {
  std::latch release(1);
  std::atomic<int> entered{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 17; ++i) {
    threads.emplace_back([&] {
      auto r = lib->with_reader([&](Index&) -> Result<int> {
        ++entered;
        release.wait();
        return 1;
      });
      EXPECT_TRUE(r.has_value());
    });
  }
  // Waits for both facts, as sixteen entered does not yet mean that the last thread has reached
  // the queue.
  wait_until([&] { return entered.load() == 16 && lib->reader_counts().waiting == 1; });
  EXPECT_EQ(lib->reader_counts().in_use, 16u);
  EXPECT_EQ(entered.load(), 16);
  release.count_down();
  for (auto& t : threads) t.join();
  EXPECT_EQ(entered.load(), 17);
  EXPECT_EQ(lib->reader_counts().in_use, 0u);
  // Sixteen handles were open, yet no more than eight are kept for later reads.
  EXPECT_EQ(lib->reader_counts().idle, 8u);
}

TEST_F(PoolTest, NinthHandleIsClosedOnReturn) {
  std::latch all_in(9);
  std::vector<std::thread> threads;
  for (int i = 0; i < 9; ++i) {
    threads.emplace_back([&] {
      (void)lib->with_reader([&](Index&) -> Result<int> {
        // No read returns until nine are inside, which forces nine handles; otherwise an early one
        // could be reused and the limit of eight never reached.
        all_in.arrive_and_wait();
        return 1;
      });
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(lib->reader_counts().idle, 8u);
  EXPECT_EQ(lib->reader_counts().in_use, 0u);
}

TEST_F(PoolTest, FailedReadIsRepeatedOnTheWriterAndWarnedOnce) {
  const auto fails_off_writer = [&](Index& ix) -> Result<std::uint64_t> {
    // Fails on a pool handle and succeeds on the writer, so a good answer proves the second
    // attempt ran there.
    if (ix.handle() != writer_handle)
      return std::unexpected(IndexError(IndexError::Invalid{"forced"}));
    return ix.handle();
  };
  for (int i = 0; i < 2; ++i) {
    auto r = lib->with_reader(fails_off_writer);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, writer_handle);
  }
  // Once per process: another test may have taken the one line already.
  EXPECT_LE(logged("index read: using the shared handle").size(), 1u);
  // A handle whose read failed does not go back among the idle ones.
  EXPECT_EQ(lib->reader_counts().idle, 0u);
  EXPECT_EQ(lib->reader_counts().in_use, 0u);
}

TEST_F(PoolTest, SlowReadsAreLoggedFromThreeHundredMilliseconds) {
  struct Case {
    std::chrono::milliseconds spent;
    bool on_writer;
    std::size_t lines;
  };
  for (const Case c : {Case{std::chrono::milliseconds(299), false, 0},
                       Case{std::chrono::milliseconds(300), false, 1},
                       Case{std::chrono::milliseconds(300), true, 1}}) {
    SCOPED_TRACE(c.spent.count());
    qor_testkit::LogCapture::get().clear();
    auto r = lib->with_reader([&](Index& ix) -> Result<int> {
      // The failed first attempt leaves the manual clock alone, so the total stays at exactly 300
      // ms when the read is repeated on the writer.
      if (c.on_writer && ix.handle() != writer_handle)
        return std::unexpected(IndexError(IndexError::Invalid{"x"}));
      clock->advance(c.spent);
      return 1;
    });
    ASSERT_TRUE(r.has_value());
    const auto lines = logged("slow index read");
    ASSERT_EQ(lines.size(), c.lines);
    if (c.lines == 1) {
      EXPECT_EQ(lines[0].fields.at("fell_back"), c.on_writer ? "true" : "false");
      EXPECT_EQ(lines[0].fields.at("total_ms"), "300");
    }
  }
}

TEST_F(PoolTest, StampsOfDifferentHandlesAreEqualWhileNothingChanged) {
  std::latch both(2);
  std::vector<std::uint64_t> handles(2);
  std::vector<qor_library::index::RowsStamp> stamps(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      auto r = lib->read_stamped([&](Index& ix) -> Result<std::uint64_t> {
        // Holds both reads inside together, so they cannot share one handle.
        both.arrive_and_wait();
        return ix.handle();
      });
      ASSERT_TRUE(r.has_value());
      stamps[i] = r->first;
      handles[i] = r->second;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_NE(handles[0], handles[1]);
  EXPECT_EQ(stamps[0], stamps[1]);
  // The stamp carries the number of the index, not that of the read handle; otherwise the two
  // could not be equal.
  EXPECT_EQ(stamps[0].handle, lib->index_number());
}

TEST_F(PoolTest, WriterWaitersAreCounted) {
  auto held = lib->lock_index();
  std::thread t([&] { auto g = lib->lock_index(); });
  // The lock must stay held until the thread is counted, and be let go before the join, which
  // would otherwise never return.
  wait_until([&] { return lib->writer_waiters() == 1; });
  { auto drop = std::move(held); }
  t.join();
  EXPECT_EQ(lib->writer_waiters(), 0u);
}

TEST_F(LibraryTest, WarmUpFillsThePoolAndReadsAhead) {
  auto r = open();
  ASSERT_TRUE(r.has_value());
  // The read-ahead is awaited because the pool is full and both log lines are written by the time
  // its rows show.
  wait_until([&] { return r->library.read_ahead_rows() != 0; });
  EXPECT_EQ(r->library.reader_counts().idle, 8u);
  EXPECT_EQ(logged("index read handles ready").size(), 1u);
  EXPECT_EQ(logged("index pages read ahead for the first Library screens").size(), 1u);
}

TEST_F(LibraryTest, LibraryClosedDuringTheWarmUpAddsNoHandle) {
  std::atomic<bool> reached{false};
  auto c = config();
  // Stops the warm-up at its start until the closing library sets `stop`.
  c.seams.before_warm_pool = [&](const std::atomic<bool>& stop) {
    reached = true;
    wait_until([&] { return stop.load(); });
  };
  {
    auto r = open(std::move(c));
    ASSERT_TRUE(r.has_value());
    // The library may close once the warm-up has reached the hook; closing earlier could miss the
    // case under test.
    wait_until([&] { return reached.load(); });
  }
  EXPECT_TRUE(logged("index read handles ready").empty());
  EXPECT_TRUE(logged("slow start of the index read handles").empty());
  EXPECT_TRUE(logged("index pages read ahead for the first Library screens").empty());
}
