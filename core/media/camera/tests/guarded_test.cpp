/*
 * Tests that Guarded runs a blocking ItemReader on a thread of its own, so that a receiver waits
 * for a chunk no longer than a limit on the given clock. ScriptedReader plays the device and
 * records what happened in a Shared block that the test holds too, so it can be looked at after
 * the reader is destroyed. The tests wait on that block through await() and move a ManualClock by
 * hand instead of sitting out the real limit.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include "qor/clock/manual_clock.hpp"
#include "qor/media/camera/guarded.hpp"
#include "qor/testkit/threads.hpp"

namespace qor_media::camera {
namespace {

using namespace std::chrono_literals;

// A reader told by the test what each read does; it reports when it is
// read and when it is dropped.
class ScriptedReader final : public ItemReader {
 public:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    int reads = 0;
    bool release = false;  // lets a blocked read go on (with an error)
    bool dropped = false;
    // Raised by the test before each recv() and without mu, hence the atomic. Raising it before
    // the call keeps a read which that recv() sets off from counting as extra lead.
    std::atomic<int> receives_started{0};
    int worst_lead = 0;  // reads begun minus chunks asked for, at most
  };
  enum class Mode { Forever, FailAtOnce, Block };

  ScriptedReader(std::shared_ptr<Shared> s, Mode mode) : s_(std::move(s)), mode_(mode) {}
  ~ScriptedReader() override {
    std::lock_guard lock(s_->mu);
    s_->dropped = true;
    s_->cv.notify_all();
  }

  std::expected<std::size_t, CameraError> read(std::span<std::uint8_t> buf) override {
    std::unique_lock lock(s_->mu);
    ++s_->reads;
    // With no receive yet, the second read gives 2 - 0 = 2, the highest lead the test allows.
    s_->worst_lead = std::max(s_->worst_lead, s_->reads - s_->receives_started.load());
    s_->cv.notify_all();
    if (mode_ == Mode::FailAtOnce)
      return std::unexpected(CameraError(IoKind::Other, "card yanked"));
    if (mode_ == Mode::Block) {
      s_->cv.wait(lock, [&] { return s_->release; });
      return std::unexpected(CameraError(IoKind::Other, "gone"));
    }
    std::fill(buf.begin(), buf.end(), std::uint8_t{7});
    return buf.size();
  }

 private:
  std::shared_ptr<Shared> s_;
  Mode mode_;
};

template <class Pred>
void await(ScriptedReader::Shared& s, Pred pred) {
  std::unique_lock lock(s.mu);
  s.cv.wait(lock, pred);
}

TEST(Guarded, ASilentReaderTimesOutOnTheClock) {
  auto clock = qor_clock::ManualClock::shared();
  auto shared = std::make_shared<ScriptedReader::Shared>();
  auto g =
      Guarded::start(std::make_unique<ScriptedReader>(shared, ScriptedReader::Mode::Block), clock);
  ASSERT_TRUE(g);
  // Fixed before the receiving thread starts, so the two advances below add up to exactly this
  // point however late that thread runs.
  const auto deadline = clock->monotonic().saturating_add(std::chrono::milliseconds(stall_ms()));
  auto got = std::async(std::launch::async, [&] { return g->recv_until(deadline); });
  clock->advance(std::chrono::milliseconds(stall_ms()) - 1ms);
  EXPECT_EQ(got.wait_for(20ms),
            std::future_status::timeout);  // only to give an early return its chance
  clock->advance(1ms);
  const auto r = got.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "timed_out");
  EXPECT_EQ(r.error().message(), "the camera gave no byte");

  // The plain wait reads the process-wide limit at every call.
  set_stall_ms(5);
  // recv() sets its deadline when it starts, which may be after an advance, so the clock is moved
  // again until the future is ready.
  auto plain = std::async(std::launch::async, [&] { return g->recv(); });
  while (plain.wait_for(1ms) != std::future_status::ready) clock->advance(5ms);
  EXPECT_EQ(plain.get().error().message(), "the camera gave no byte");
  // The limit is shared by the whole process and would leak into later tests.
  set_stall_ms(default_stall_ms);
  EXPECT_EQ(stall_ms(), 60'000u);

  {
    std::lock_guard lock(shared->mu);
    shared->release = true;
  }
  shared->cv.notify_all();
  // The two time-outs did not use up the read: it was still blocked, and its error arrives at the
  // next receive.
  const auto last = g->recv();
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().message(), "gone");
  const auto after = g->recv();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "the read ended without an answer");
  EXPECT_EQ(after.error().code(), "unexpected_eof");
}

TEST(Guarded, AFailingReaderSendsItsErrorFirst) {
  auto shared = std::make_shared<ScriptedReader::Shared>();
  auto g =
      Guarded::start(std::make_unique<ScriptedReader>(shared, ScriptedReader::Mode::FailAtOnce),
                     qor_clock::ManualClock::shared());
  ASSERT_TRUE(g);
  const auto r = g->recv();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "card yanked");
  // The reader is destroyed after its error although g is still alive.
  await(*shared, [&] { return shared->dropped; });
}

TEST(Guarded, StaysOneChunkAheadAndEndsWhenTheReceiverGoes) {
  auto shared = std::make_shared<ScriptedReader::Shared>();
  auto g = Guarded::start(std::make_unique<ScriptedReader>(shared, ScriptedReader::Mode::Forever),
                          qor_clock::ManualClock::shared());
  ASSERT_TRUE(g);
  // Two reads begin without a single receive.
  await(*shared, [&] { return shared->reads >= 2; });
  EXPECT_TRUE(std::ranges::any_of(qor_testkit::thread_names(),
                                  [](const auto& n) { return n == "camera-read"; }));
  for (int i = 0; i < 20; ++i) {
    ++shared->receives_started;
    const auto chunk = g->recv();
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->size(), guarded_chunk);
  }
  {
    // One chunk waits in the channel, the next is being read or sent.
    std::lock_guard lock(shared->mu);
    EXPECT_LE(shared->worst_lead, 2);
  }
  { Guarded gone(std::move(*g)); }
  await(*shared, [&] { return shared->dropped; });
  std::lock_guard lock(shared->mu);
  // 20 chunks taken, 2 reads ahead, and room for one more begun while the receiver goes.
  EXPECT_LE(shared->reads, 20 + 2 + 1);
}

}  // namespace
}  // namespace qor_media::camera
