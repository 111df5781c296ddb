// Part files while they are written: the per-transfer locks, the shared
// part, the chunk writer and the session's disk jobs on the blocking pool.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "computer_fixture.hpp"
#include "qor/library/incoming/transfer_id.hpp"

namespace computer_test {
namespace {

using namespace std::chrono_literals;
using Chunk = std::vector<std::uint8_t>;

// The fixture adds a hand-turned loop to the library fixture. The tests build up from the lock
// table to a part joined with its guard, then to the writer that fills such a part, and last to
// the counted disk jobs.
class Parts : public ComputerTest {
 protected:
  // Takes the lock before beginning the part, then joins both in one PartInHand, so that a single
  // take() yields the transfer together with its guard.
  std::shared_ptr<PartInHand> begun(Shared& s, const std::string& id, std::uint64_t size) {
    std::optional<TransferGuard> guard;
    auto h = qa::spawn(loop.ex(), take_lock(s.transfers, id, guard));
    loop.drain();
    EXPECT_TRUE(guard);
    auto t = begin_part(s, msg::FileHeader{id, 1, 0, size, std::nullopt});
    EXPECT_TRUE(t.has_value());
    return PartInHand::make(std::move(*t), GuardHold::make(std::move(*guard)));
  }

  qa::TestLoop loop;
};

TEST_F(Parts, TransferLocksAreTakenInTurnAndTheirEntryGoesWithTheLast) {
  std::optional<TransferGuard> first, second;
  auto h1 = qa::spawn(loop.ex(), take_lock(table, "t1", first));
  loop.drain();
  ASSERT_TRUE(first);
  auto h2 = qa::spawn(loop.ex(), take_lock(table, "t1", second));
  loop.drain();
  EXPECT_FALSE(second);
  // Releasing the guard does not fill second by itself; the waiting coroutine gets the lock when
  // the loop runs next.
  first.reset();
  loop.drain();
  ASSERT_TRUE(second);
  // Holder and waiters of one id share a single entry, which must outlive the first guard while
  // somebody still waits.
  EXPECT_EQ(table->locks.size(), 1u);
  second.reset();
  loop.drain();
  EXPECT_TRUE(table->locks.empty());
}

TEST_F(Parts, APartWhoseGuardWentElsewhereIsNotTaken) {
  auto s = session();
  std::optional<TransferGuard> guard;
  auto h = qa::spawn(loop.ex(), take_lock(table, "x", guard));
  loop.drain();
  auto hold = GuardHold::make(std::move(*guard));
  auto t = begin_part(*s, msg::FileHeader{"x", 1, 0, 10, std::nullopt});
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->write(std::string("abc")));
  // The test keeps its own handle on the same GuardHold, so it can pull the guard out from under
  // the part.
  auto part = PartInHand::make(std::move(*t), hold);
  EXPECT_EQ(part->offset(), 3u);
  EXPECT_FALSE(part->transfer_id().empty());
  auto elsewhere = hold->take();
  ASSERT_TRUE(elsewhere);
  // Without its guard the part gives nothing out, and the attempt also lets go of the transfer:
  // the offset falls from 3 to 0.
  EXPECT_FALSE(part->take());
  EXPECT_EQ(part->offset(), 0u);
  EXPECT_FALSE(part->take());
  // The part file stays for a later resume.
  const auto id = qor_library::incoming::item_transfer_id(1, "x");
  EXPECT_TRUE(fs::exists(lib->incoming().paths(phone, id).first));
}

TEST_F(Parts, TheWriterWritesWhatIsQueuedAndStopsWhenThePartIsTaken) {
  qa::configure_blocking_pool(loop.context(), 2);
  auto s = session();
  {
    auto part = begun(*s, "w1", 9);
    // Three chunks of three bytes fit into the eight places, so all are queued before the writer
    // starts. The sender is then dropped, which ends the queue and lets the writer finish.
    auto [tx, rx] = qa::mpsc::channel<Chunk>(8);
    for (int i = 0; i < 3; ++i)
      ASSERT_TRUE(tx.try_send(Chunk(3, static_cast<std::uint8_t>('a' + i))));
    { auto gone_sender = std::move(tx); }
    // The outer optional tells that the coroutine ended, the inner expected how the writing went.
    std::optional<std::expected<void, IndexError>> result;
    auto h =
        qa::spawn(loop.ex(), [](auto part, auto rx, auto& result) -> qa::asio::awaitable<void> {
          result = co_await write_part(part, std::nullopt, std::move(rx));
        }(part, std::move(rx), result));
    run_until(loop, [&] { return result.has_value(); });
    EXPECT_TRUE(*result);
    EXPECT_EQ(part->offset(), 9u);
    auto taken = part->take();
    ASSERT_TRUE(taken);
    // The chunks were "aaa", "bbb" and "ccc", so the hash over "aaabbbccc" also proves that they
    // were written in order.
    auto done = finalize(*s, std::move(taken->first), std::nullopt,
                         msg::FileDone{"w1", 1, qor_record::crypto::blake3_256("aaabbbccc"), 9});
    EXPECT_TRUE(std::holds_alternative<FileOutcome::Stored>(done.value));
  }
  {
    auto part = begun(*s, "w2", 9);
    auto [tx, rx] = qa::mpsc::channel<Chunk>(8);
    ASSERT_TRUE(tx.try_send(Chunk(3, 'x')));
    auto taken = part->take();  // the session gave the part up meanwhile
    ASSERT_TRUE(taken);
    std::optional<std::expected<void, IndexError>> result;
    auto h =
        qa::spawn(loop.ex(), [](auto part, auto rx, auto& result) -> qa::asio::awaitable<void> {
          result = co_await write_part(part, std::nullopt, std::move(rx));
        }(part, std::move(rx), result));
    // tx is still open here, so the writer cannot end by running out of chunks; it ends because
    // the part is no longer there.
    run_until(loop, [&] { return result.has_value(); });
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().message(), "write failed: the disk work did not finish");
    EXPECT_EQ(taken->first.len(), 0u);
  }
}

TEST_F(Parts, BeginningAgainResumesAndAFailedDiscardIsSilent) {
  auto s = session();
  const msg::FileHeader h{"r", 1, 0, 100, std::nullopt};
  {
    auto t = begin_part(*s, h);
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->write(std::string(40, 'r')));
  }
  auto again = begin_part(*s, h);
  ASSERT_TRUE(again);
  // The header says offset 0, yet begin_part hands back the part with the 40 bytes of the first
  // transfer, which closed with its scope.
  EXPECT_EQ(again->len(), 40u);
  const auto id = qor_library::incoming::item_transfer_id(1, "r");
  const auto [part_path, meta_path] = lib->incoming().paths(phone, id);
  // A folder that refuses the removal: the files stay, nothing is thrown.
  fs::permissions(part_path.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
  discard_part(*s, id);
  fs::permissions(part_path.parent_path(), fs::perms::owner_all);
  // Root is not bound by permission bits, so for it the first discard may already have removed the
  // file.
  if (::geteuid() != 0) {
    EXPECT_TRUE(fs::exists(part_path));
  }
  discard_part(*s, id);
  EXPECT_FALSE(fs::exists(part_path));
  EXPECT_FALSE(fs::exists(meta_path));
}

TEST_F(Parts, DiskJobsAreCountedAndALongWaitForAThreadIsLoggedOnce) {
  // With a single thread the blocker fills the whole pool, so the measured job has to queue.
  qa::configure_blocking_pool(loop.context(), 1);
  // Copies of DiskJobs share one count: the coroutines work on their own copies and the test reads
  // the sum here.
  DiskJobs jobs;
  // No job: idle at once.
  bool idle = false;
  auto i0 = qa::spawn(loop.ex(), [](DiskJobs jobs, bool& idle) -> qa::asio::awaitable<void> {
    co_await jobs.idle();
    idle = true;
  }(jobs, idle));
  loop.drain();
  EXPECT_TRUE(idle);

  // The limit is inclusive: a wait of 4999 ms logs nothing, one of 5000 ms logs one line.
  for (const auto& [wait_ms, logs] : {std::pair{4999, 0}, std::pair{5000, 1}}) {
    qor_testkit::LogCapture::get().clear();
    std::promise<void> release;
    auto busy = release.get_future().share();
    std::optional<int> blocker_done, measured;
    // Set on the pool's thread and read on the test's, hence the atomic.
    auto started = std::make_shared<std::atomic<bool>>(false);
    auto b = qa::spawn(loop.ex(),
                       [](auto clock, DiskJobs jobs, auto phone, auto busy, auto started,
                          auto& done) -> qa::asio::awaitable<void> {
                         // Named first: g++ 12 destroys a lambda temporary inside co_await twice.
                         auto wait_for_release = [busy, started] {
                           started->store(true);
                           busy.wait();
                           return 1;
                         };
                         auto r = co_await on_disk(clock, jobs, phone, std::move(wait_for_release));
                         done = *r;
                       }(clock, jobs, phone, busy, started, blocker_done));
    // The pool's one thread is busy before the measured job queues.
    run_until(loop, [&] { return started->load(); });
    auto m = qa::spawn(
        loop.ex(),
        [](auto clock, DiskJobs jobs, auto phone, auto& done) -> qa::asio::awaitable<void> {
          auto two = [] { return 2; };
          auto r = co_await on_disk(clock, jobs, phone, two);
          done = *r;
        }(clock, jobs, phone, measured));
    loop.drain();
    EXPECT_EQ(jobs.count(), 2u);
    // Idle only after the last of them.
    idle = false;
    // Begins to wait while two jobs are counted, so it must not wake when only the blocker ends.
    auto i1 = qa::spawn(loop.ex(), [](DiskJobs jobs, bool& idle) -> qa::asio::awaitable<void> {
      co_await jobs.idle();
      idle = true;
    }(jobs, idle));
    // The clock has to move before the release; otherwise the measured job would begin with no
    // wait behind it. The blocker already runs, so its own wait is not lengthened.
    clock->advance(std::chrono::milliseconds(wait_ms));
    release.set_value();
    run_until(loop, [&] { return blocker_done.has_value() && measured.has_value(); });
    run_until(loop, [&] { return idle; });
    EXPECT_EQ(jobs.count(), 0u);
    const auto lines = logged("disk work waited for a free worker thread before it began");
    EXPECT_EQ(static_cast<int>(lines.size()), logs) << wait_ms;
    if (!lines.empty()) {
      EXPECT_EQ(lines[0].fields.at("ms"), "5000");
    }
  }

  // A job that throws still lowers the count.
  std::optional<bool> failed;
  auto t = qa::spawn(
      loop.ex(),
      [](auto clock, DiskJobs jobs, auto phone, auto& failed) -> qa::asio::awaitable<void> {
        // on_disk turns the exception into an error in its result, so nothing is thrown into the
        // awaiting coroutine.
        auto boom = []() -> int { throw std::runtime_error("boom"); };
        auto r = co_await on_disk(clock, jobs, phone, boom);
        failed = !r.has_value();
      }(clock, jobs, phone, failed));
  run_until(loop, [&] { return failed.has_value(); });
  EXPECT_TRUE(*failed);
  EXPECT_EQ(jobs.count(), 0u);
}

}  // namespace
}  // namespace computer_test
