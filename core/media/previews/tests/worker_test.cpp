/*
 * Drives a PreviewWorker with real threads and files but a manual clock, and checks job order,
 * reports and shutdown. Video jobs reach the stub frame source, which notes each grab; finished
 * previews reach the recorder, which notes the hash's first byte in the same list, so one list
 * shows how the two kinds interleave. Results come from other threads, so tests wait for idle or
 * poll, and shared lists are read under their mutex.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.hpp"
#include "qor/async/thread.hpp"
#include "qor/clock/manual_clock.hpp"
#include "qor/media/previews/make.hpp"
#include "qor/media/previews/worker.hpp"
#include "qor/testkit/log_capture.hpp"
#include "qor/testkit/temp_dir.hpp"
#include "qor/testkit/threads.hpp"

namespace qor_media::previews {
namespace worker_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qor_testkit::eventually;
using qor_testkit::threads_named;

// The first byte is what the recorder writes into the grab order, so a job's number can be read
// back there.
Hash32 hash_of(std::uint8_t n) {
  Hash32 h;
  h.bytes[0] = n;
  h.bytes[31] = 0x5a;
  return h;
}

TEST(PreviewThreads, HalfTheProcessorsOneToFour) {
  // Half the count, rounded down and held between 1 and 4: 5 gives 2, 0 gives 1 and 256 gives 4.
  const std::pair<unsigned, unsigned> table[] = {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 2},  {5, 2},
                                                 {6, 3}, {7, 3}, {8, 4}, {9, 4}, {16, 4}, {256, 4}};
  for (auto [cpus, threads] : table) EXPECT_EQ(threads_for(cpus), threads) << cpus;
  // The real count depends on the machine, so only the lower bound is checked.
  EXPECT_GE(available_processors(), 1u);
}

// A frame source whose answer depends on the file name; `blocked` names
// make it wait until released. Each grab is noted in the shared order.
class StubFrames : public VideoFrames {
 public:
  std::expected<Rgb, FrameError> frame(const fs::path& video) override {
    const std::string name = video.filename().string();
    {
      std::unique_lock lock(mu);
      order.push_back("V" + name);
      ++entered;
      // Two kinds of wait share this condition variable: a test waiting for entered to rise and a
      // grab waiting for its release. Waking just one could pick the wrong one.
      cv.notify_all();
      // The wait gives up the mutex, so order() and other grabs go on meanwhile. A release that
      // came earlier lets the grab pass at once.
      if (name.starts_with("blocked")) cv.wait(lock, [&] { return released; });
    }
    if (name.starts_with("nodecoder")) return std::unexpected(FrameError::NoDecoder);
    if (name.starts_with("broken")) return std::unexpected(FrameError::Failed);
    return test::as_rgb(qor_testkit::test_photo(64, 48));
  }
  void release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> order;
  int entered = 0;
  bool released = false;
};

// In each test the worker is a local, so it is dropped before the fixture members that its
// recorder uses.
class Worker : public ::testing::Test {
 protected:
  // The log capture is shared between tests; lines left by an earlier one would upset the counts.
  void SetUp() override { logs().clear(); }

  static qor_testkit::LogCapture& logs() { return qor_testkit::LogCapture::get(); }

  PreviewWorker start(unsigned threads, PreviewWorker::Seams seams = {}) {
    auto w = PreviewWorker::start_with_threads(fs_, folder_, recorder_, clock_, frames_, threads,
                                               std::move(seams));
    // There is no worker to return, so the test process ends here, after the error has been
    // reported.
    if (!w) {
      ADD_FAILURE() << w.error().message();
      std::abort();
    }
    return std::move(*w);
  }

  // A real 1600 preview for the hash, so a small-from-large job has work.
  void put_large(const Hash32& hash) {
    // The picture is encoded once per test, and the same bytes are written for each hash.
    if (!large_) {
      auto made = previews_from_rgb(test::as_rgb(qor_testkit::test_photo(400, 300)), 1);
      ASSERT_TRUE(made);
      large_ = (*made)[0].jpeg;
    }
    ASSERT_TRUE(write_preview(fs_, folder_, hash, kLargeSize, *large_));
  }

  std::vector<std::string> order() {
    std::lock_guard lock(frames_->mu);
    return frames_->order;
  }

  qor_testkit::TempDir tmp_{"qor-worker"};
  std::shared_ptr<qor_clock::ManualClock> clock_ = qor_clock::ManualClock::shared();
  qor_files::SafeFs fs_ = qor_files::SafeFs::make(clock_);
  fs::path folder_ = tmp_.path() / "previews";
  std::shared_ptr<StubFrames> frames_ = std::make_shared<StubFrames>();
  std::optional<std::vector<std::uint8_t>> large_;
  std::mutex mu_;
  std::vector<std::pair<Hash32, std::uint32_t>> recorded_;
  PreviewRecorder recorder_ =
      std::make_shared<const std::function<void(const Hash32&, std::uint32_t, std::uint64_t)>>(
          [this](const Hash32& h, std::uint32_t size, std::uint64_t) {
            // mu_ is taken first and the frame source's mutex second. Code that took them the
            // other way round could deadlock with this.
            std::lock_guard lock(mu_);
            recorded_.emplace_back(h, size);
            // Photo jobs join the grab order, so the interleaving shows.
            std::lock_guard order_lock(frames_->mu);
            frames_->order.push_back(std::to_string(h.bytes[0]));
          });
};

TEST_F(Worker, ThreadNamesForOneAndSixteenProcessors) {
  {
    auto w = start(threads_for(1));
    // The first thread's name has no number; further ones count from 1, so four threads end at
    // qor-previews-3.
    EXPECT_TRUE(eventually([] { return threads_named("qor-previews") == 1; }));
    EXPECT_EQ(threads_named("qor-previews-1"), 0u);
  }
  // A joined thread leaves the process's task list a moment after.
  EXPECT_TRUE(eventually([] { return threads_named("qor-previews") == 0; }));
  {
    auto w = start(threads_for(16));
    EXPECT_TRUE(eventually([] {
      return threads_named("qor-previews") == 1 && threads_named("qor-previews-1") == 1 &&
             threads_named("qor-previews-2") == 1 && threads_named("qor-previews-3") == 1;
    }));
    EXPECT_EQ(threads_named("qor-previews-4"), 0u);
  }
  EXPECT_TRUE(eventually([] { return threads_named("qor-previews-3") == 0; }));
}

TEST_F(Worker, MainThreadAloneDoesOneVideoAfterEveryTenPhotos) {
  std::vector<std::pair<PreviewJob, std::int64_t>> jobs;
  // The dates fall as i rises, so newest first means 0, 1, 2 and so on.
  for (std::uint8_t i = 0; i < 25; ++i) {
    put_large(hash_of(i));
    jobs.emplace_back(SmallFromLargeJob{hash_of(i)}, 1000 - i);
  }
  // These videos yield no frame and are never recorded, so each leaves just its V entry in the
  // order. They share one date and are expected in the order pushed.
  for (std::uint8_t i = 100; i < 103; ++i) {
    jobs.emplace_back(VideoJob{tmp_.path() / ("nodecoder" + std::to_string(i)), hash_of(i)}, 0);
  }
  auto w = start(1);
  // One call for the whole batch: with separate pushes the thread could take a job before later
  // ones were in, and the order would vary.
  w.push_many_dated(std::move(jobs));
  const auto [idle, done] = w.wait_idle_for(60s);
  ASSERT_TRUE(idle);
  // 25 photos and 3 videos; jobs that made nothing count as done too.
  EXPECT_EQ(done, 28u);
  std::string got;
  for (const auto& o : order()) got += (got.empty() ? "" : " ") + o;
  // Ten photos, a video, ten photos, a video; the five photos left do not fill another ten, and
  // the last video follows once they are done.
  EXPECT_EQ(got,
            "0 1 2 3 4 5 6 7 8 9 Vnodecoder100 10 11 12 13 14 15 16 17 18 19 Vnodecoder101 "
            "20 21 22 23 24 Vnodecoder102");
}

TEST_F(Worker, VideoBatchIsReportedOnceBothQueuesAreEmpty) {
  // Both are declared before the worker and so outlive it, as the observer holds references to
  // them.
  std::mutex seen_mu;
  std::vector<VideoBatch> seen;
  auto w = start(1);
  w.set_video_batch_observer(
      std::make_shared<const std::function<void(const VideoBatch&)>>([&](const VideoBatch& b) {
        std::lock_guard lock(seen_mu);
        seen.push_back(b);
      }));
  // Takes seen_mu itself, so it must not be called while that lock is held.
  auto seen_count = [&] {
    std::lock_guard lock(seen_mu);
    return seen.size();
  };
  // A preview already there makes the job a skip.
  ASSERT_TRUE(write_preview(fs_, folder_, hash_of(3), kSmallSize,
                            std::vector<std::uint8_t>{0xFF, 0xD8, 0xFF, 0xD9}));
  w.push_many_dated({{VideoJob{tmp_.path() / "a.mp4", hash_of(1)}, 0},
                     {VideoJob{tmp_.path() / "b.mp4", hash_of(2)}, 0},
                     {VideoJob{tmp_.path() / "c.mp4", hash_of(3)}, 0},
                     {VideoJob{tmp_.path() / "nodecoder.mp4", hash_of(4)}, 0}});
  ASSERT_TRUE(eventually([&] { return seen_count() == 1; }));
  {
    std::lock_guard lock(seen_mu);
    // The values stand in the order of the log fields below: done, no decoder, failed, skipped,
    // ms.
    EXPECT_EQ(seen[0], (VideoBatch{2, 1, 0, 1, 0}));
  }
  // Read without polling, so the line has to be logged before the observer is called.
  auto lines = logs().with_message("video previews made");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, qor_applog::Level::Info);
  EXPECT_EQ(lines[0].fields["videos_done"], "2");
  EXPECT_EQ(lines[0].fields["videos_no_decoder"], "1");
  EXPECT_EQ(lines[0].fields["videos_failed"], "0");
  EXPECT_EQ(lines[0].fields["videos_skipped"], "1");
  // The manual clock is not moved in this test, so no time passes for the worker.
  EXPECT_EQ(lines[0].fields["ms"], "0");
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(recorded_.size(), 4u);  // two sizes of two videos
  }

  // The next batch counts from zero.
  w.push_dated(VideoJob{tmp_.path() / "broken.mp4", hash_of(5)}, 0);
  ASSERT_TRUE(eventually([&] { return seen_count() == 2; }));
  std::lock_guard lock(seen_mu);
  EXPECT_EQ(seen[1], (VideoBatch{0, 0, 1, 0, 0}));
}

TEST_F(Worker, PhotosOnlyReportNoVideoBatchAndCallTheIdleHook) {
  std::atomic<int> idle_calls{0};
  auto w = start(2);
  w.set_idle_hook(std::make_shared<const std::function<void()>>([&] { ++idle_calls; }));
  for (std::uint8_t i = 0; i < 6; ++i) put_large(hash_of(i));
  // Pushed one at a time, so the queue may run empty several times; the hook's calls therefore
  // have only a lower bound.
  for (std::uint8_t i = 0; i < 6; ++i) w.push_dated(SmallFromLargeJob{hash_of(i)}, i);
  w.push_dated(SmallFromLargeJob{hash_of(99)}, 0);  // no large preview: fails
  const auto [idle, done] = w.wait_idle_for(60s);
  EXPECT_TRUE(idle);
  // Six previews made and one failure, which counts as done as well.
  EXPECT_EQ(done, 7u);
  // The hook of the last job runs before the job counts as finished.
  EXPECT_GE(idle_calls.load(), 1);
  EXPECT_TRUE(logs().with_message("video previews made").empty());
  for (std::uint8_t i = 0; i < 6; ++i)
    EXPECT_TRUE(is_whole_jpeg(preview_path(folder_, hash_of(i), kSmallSize)));
}

TEST_F(Worker, WaitIdleOnAnEmptyQueueReturnsAtOnce) {
  auto w = start(2);
  const auto [idle, done] = w.wait_idle_for(24h);
  EXPECT_TRUE(idle);
  EXPECT_EQ(done, 0u);
}

TEST_F(Worker, DropWhileTheMainThreadIsStuckInAGrabGivesUpAfterFiveSeconds) {
  // Two threads, so that one can be stuck in the grab while the other is idle. The optional lets
  // the test choose the moment of the drop.
  std::optional<PreviewWorker> w(start(2));
  w->push_dated(VideoJob{tmp_.path() / "blocked.mp4", hash_of(1)}, 0);
  {
    // Without this wait the drop could come before the grab has begun, and there would be nothing
    // to give up on.
    std::unique_lock lock(frames_->mu);
    ASSERT_TRUE(frames_->cv.wait_for(lock, 20s, [&] { return frames_->entered == 1; }));
  }
  const auto before = clock_->monotonic();
  std::atomic<bool> dropped{false};
  // The drop blocks until it gives up, so it runs on a thread of its own while this one moves the
  // clock.
  std::thread dropper([&] {
    w.reset();
    dropped = true;
  });
  // The drop measures its waits on the test clock: move it on until the
  // drop gives up.
  while (!dropped) {
    // Each round moves the test clock 50 ms for about 1 ms of real time, so five seconds take some
    // 100 rounds.
    clock_->advance(50ms);
    std::this_thread::sleep_for(1ms);
  }
  dropper.join();
  // Only a lower bound, as the clock may move on a little before the loop sees the flag.
  EXPECT_GE(clock_->monotonic().saturating_since(before), 5s);
  EXPECT_EQ(
      logs().with_message("the preview thread is still in a video read; not waiting for it").size(),
      1u);
  // The idle photo thread was joined; the main thread is still in the grab.
  EXPECT_TRUE(eventually([] { return threads_named("qor-previews-1") == 0; }));
  EXPECT_EQ(threads_named("qor-previews"), 1u);
  // The thread would otherwise wait for ever and be counted by later tests. Its end is awaited
  // because the recorder points into this fixture.
  frames_->release();
  EXPECT_TRUE(eventually([] { return threads_named("qor-previews") == 0; }));
}

TEST_F(Worker, AThreadThatCannotStartLeavesNoThreadBehind) {
  int calls = 0;
  PreviewWorker::Seams seams;
  // Calls other than the third go to the real start function, so two real threads are running when
  // the third start throws.
  seams.start_thread = [&](std::string name, std::function<void()> fn) {
    if (++calls == 3)
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return qor_async::start_thread(std::move(name), std::move(fn));
  };
  // Called directly, because the fixture's start aborts on an error and here the error is the
  // expected result.
  auto w = PreviewWorker::start_with_threads(fs_, folder_, recorder_, clock_, frames_, 4, seams);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().code(), "io_error");
  EXPECT_NE(w.error().message().find("start thread"), std::string::npos) << w.error().message();
  // The failed start is not tried again, and the fourth thread is not attempted.
  EXPECT_EQ(calls, 3);
  for (const char* name : {"qor-previews", "qor-previews-1", "qor-previews-2"}) {
    EXPECT_TRUE(eventually([&] { return threads_named(name) == 0; })) << name;
  }
}

}  // namespace
}  // namespace worker_test
}  // namespace qor_media::previews
