/*
 * Checks how TimeLimited gives up on slow grabs, skips their drives and takes them back, without
 * waiting for real minutes. A stub source blocks on chosen paths until released, and a manual
 * clock moves past the 60 s limit on command. Tests start a call on another thread, wait until the
 * stub has been entered, and then move the clock or release the path. Log messages and the map of
 * stuck drives show what the source decided.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>

#include "qor/clock/manual_clock.hpp"
#include "qor/media/frames/time_limited.hpp"
#include "qor/testkit/log_capture.hpp"
#include "qor/testkit/threads.hpp"

namespace qor_media::frames {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qor_testkit::eventually;

// These texts must match the messages logged by TimeLimited word for word, as the tests find log
// entries by them.
constexpr const char* kGivenUp =
    "a video took longer than the limit; given up on it (it is tried again at the next start)";
constexpr const char* kSkipping =
    "a video read on this drive is stuck; its videos are skipped until it ends";
constexpr const char* kSeveral = "several video reads are stuck; this video is skipped";
constexpr const char* kEnded =
    "the video read that was given up on has ended; videos on its drive are tried again";

// Answers a grey frame at once, except for files named "hang…", which wait
// until released, and "throw…", which fail unexpectedly.
class StubFrames : public VideoFrames {
 public:
  std::expected<Rgb, FrameError> frame(const fs::path& video) override {
    const std::string name = video.filename().string();
    std::unique_lock lock(mu_);
    // Recorded before the throw and the wait, so that wait_entered also sees grabs that fail or
    // hang.
    entered_.push_back(video.string());
    cv_.notify_all();
    if (name.starts_with("throw")) throw std::runtime_error("decoder crashed");
    // The wait gives up the mutex, so other grabs can enter meanwhile. A path released before its
    // grab arrives stays in the set, and that grab does not block.
    if (name.starts_with("hang"))
      cv_.wait(lock, [&] { return released_.contains(video.string()); });
    return Rgb{std::vector<std::uint8_t>(12, 128), 2, 2};
  }
  void release(const std::string& path) {
    std::lock_guard lock(mu_);
    released_.insert(path);
    cv_.notify_all();
  }
  bool wait_entered(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return entered_.size() >= n; });
  }
  std::size_t entered() {
    std::lock_guard lock(mu_);
    return entered_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> entered_;
  std::set<std::string> released_;
};

class TimeLimitedTest : public ::testing::Test {
 protected:
  void SetUp() override { logs().clear(); }
  void TearDown() override {
    // Grab threads are detached and would hang on without this. Releasing a path a second time
    // changes nothing.
    for (const auto& p : hung_) stub_->release(p);
    // A thread still running could write its closing message into the log of the next test.
    EXPECT_TRUE(eventually([] { return qor_testkit::threads_named("qor-video-frame") == 0; }));
  }
  static qor_testkit::LogCapture& logs() { return qor_testkit::LogCapture::get(); }

  // Starts a grab of a hanging file, lets it pass the limit and checks that
  // it was given up on.
  void hang_past_limit(const std::string& path) {
    // Noted first, so that TearDown releases the path even when a check below fails.
    hung_.push_back(path);
    const std::size_t before = stub_->entered();
    auto caller = std::async(std::launch::async, [&] { return source_->frame(path); });
    // The deadline is taken before the grab thread starts, so once the stub is entered it is
    // fixed. Moving the clock earlier could move the deadline along with it, and the caller would
    // wait on.
    ASSERT_TRUE(stub_->wait_entered(before + 1));
    clock_->advance(60s);
    auto got = caller.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), FrameError::Failed);
  }

  std::shared_ptr<qor_clock::ManualClock> clock_ = qor_clock::ManualClock::shared();
  std::shared_ptr<StubFrames> stub_ = std::make_shared<StubFrames>();
  // Built from the two members above, so it must stay declared after them. The limit is 60 s and 0
  // ns.
  std::shared_ptr<TimeLimited> source_ = std::make_shared<TimeLimited>(stub_, 60, 0, clock_);
  std::vector<std::string> hung_;
};

TEST_F(TimeLimitedTest, AQuickGrabIsGivenOnItsOwnThread) {
  auto got = source_->frame("/home/u/clip.mp4");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->width, 2u);
  EXPECT_TRUE(source_->stuck_drives().empty());
  EXPECT_TRUE(logs().all().empty());
}

TEST_F(TimeLimitedTest, AGrabThatFailsUnexpectedlyIsFailedWithoutWaiting) {
  // The clock is not moved here: the call returns because the end of the grab thread wakes the
  // caller, not because the limit passes.
  auto got = source_->frame("/home/u/throw.mp4");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), FrameError::Failed);
  EXPECT_TRUE(source_->stuck_drives().empty());
}

TEST_F(TimeLimitedTest, AHungDriveIsSkippedUntilItsReadEnds) {
  hang_past_limit("/media/u/CARD/hang.mp4");
  auto given_up = logs().with_message(kGivenUp);
  ASSERT_EQ(given_up.size(), 1u);
  EXPECT_EQ(given_up[0].level, qor_applog::Level::Info);
  EXPECT_EQ(given_up[0].fields["limit_secs"], "60");
  // The count starts at 0, as the read that hung is not itself a skipped video.
  EXPECT_EQ(source_->stuck_drives(), (std::map<std::string, std::uint64_t>{{"/media/u/card", 0}}));

  // Further videos on that drive fail at once, without a grab.
  const std::size_t grabs = stub_->entered();
  for (const char* p : {"/media/u/CARD/b.mp4", "/media/u/card/DCIM/c.mp4"}) {
    auto got = source_->frame(p);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), FrameError::Failed);
  }
  EXPECT_EQ(stub_->entered(), grabs);
  // Two videos were skipped but one message is logged: it is written just when the count is still
  // 0.
  EXPECT_EQ(logs().with_message(kSkipping).size(), 1u);
  EXPECT_EQ(logs().with_message(kSkipping)[0].level, qor_applog::Level::Info);
  // Other drives still work.
  EXPECT_TRUE(source_->frame("/home/u/d.mp4"));

  // Three stuck drives: every other drive fails at once too.
  hang_past_limit("/mnt/one/hang.mp4");
  hang_past_limit("/run/media/u/TWO/hang.mp4");
  EXPECT_EQ(source_->stuck_drives().size(), 3u);
  const std::size_t grabs_before = stub_->entered();
  auto fourth = source_->frame("/home/u/e.mp4");
  ASSERT_FALSE(fourth);
  EXPECT_EQ(stub_->entered(), grabs_before);
  auto several = logs().with_message(kSeveral);
  ASSERT_EQ(several.size(), 1u);
  EXPECT_EQ(several[0].level, qor_applog::Level::Debug);

  // The hung read ends: its drive is used again.
  stub_->release("/media/u/CARD/hang.mp4");
  // The drive is taken out of the map before this message is logged, so the checks of the map
  // below need no further wait.
  ASSERT_TRUE(eventually([] { return logs().with_message(kEnded).size() == 1; }));
  auto ended = logs().with_message(kEnded);
  EXPECT_EQ(ended[0].level, qor_applog::Level::Info);
  // The two are b.mp4 and c.mp4; e.mp4 was refused because of the number of stuck drives and is
  // counted for none of them.
  EXPECT_EQ(ended[0].fields["skipped"], "2");
  EXPECT_EQ(source_->stuck_drives().size(), 2u);
  EXPECT_FALSE(source_->stuck_drives().contains("/media/u/card"));
  EXPECT_TRUE(source_->frame("/media/u/CARD/f.mp4"));
}

TEST_F(TimeLimitedTest, AResultArrivingAsTheLimitPassesIsGiven) {
  const std::string path = "/media/u/CARD/hang-then-answer.mp4";
  // When the clock reaches the limit, the grab answers and its thread ends
  // before the waiting caller looks at the clock again.
  std::atomic<bool> armed{false};
  const auto listener = clock_->on_change([&] {
    // Clears the flag as it reads it, so the listener acts on one clock change and ignores the
    // others.
    if (!armed.exchange(false)) return;
    stub_->release(path);
    // The grab stores its result before its thread ends, so with no such thread left the result is
    // there for the caller to find.
    EXPECT_TRUE(eventually([] { return qor_testkit::threads_named("qor-video-frame") == 0; }));
  });
  auto caller = std::async(std::launch::async, [&] { return source_->frame(path); });
  ASSERT_TRUE(stub_->wait_entered(1));
  // Moved only once the caller sleeps: a caller still on its way to the
  // wait would see the limit passed before the grab could answer.
  ASSERT_TRUE(eventually([&] { return clock_->sleepers() == 1; }));
  armed = true;
  clock_->advance(60s);
  auto got = caller.get();
  clock_->remove_listener(listener);
  EXPECT_TRUE(got);
  EXPECT_TRUE(source_->stuck_drives().empty());
  EXPECT_TRUE(logs().with_message(kGivenUp).empty());
}

TEST_F(TimeLimitedTest, JustBeforeTheLimitTheCallerStillWaits) {
  const std::string path = "/home/u/hang-late.mp4";
  auto caller = std::async(std::launch::async, [&] { return source_->frame(path); });
  ASSERT_TRUE(stub_->wait_entered(1));
  // One millisecond short of the limit.
  clock_->advance(59'999ms);
  // These 20 ms are real time, as the future knows nothing of the manual clock; a caller that gave
  // up early would be ready by then.
  EXPECT_EQ(caller.wait_for(20ms), std::future_status::timeout);
  // The clock stays where it is, so it is the answer that ends the wait.
  stub_->release(path);
  EXPECT_TRUE(caller.get());
  EXPECT_TRUE(source_->stuck_drives().empty());
}

}  // namespace
}  // namespace qor_media::frames
