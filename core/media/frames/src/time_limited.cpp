#include "qor/media/frames/time_limited.hpp"

#include <atomic>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "qor/applog/event.hpp"
#include "qor/async/thread.hpp"
#include "qor/clock/wait.hpp"
#include "qor/media/frames/drive_key.hpp"

namespace qor_media::frames {
namespace {

constexpr std::string_view kTarget = "qor_index::videoframes";

// What a grab thread shares with the caller waiting for it: the one-slot
// channel (guarded by the wait's mutex) and the two flags (ordered by the
// stuck-drive map's mutex).
struct Grab {
  explicit Grab(qor_clock::SharedClock clock) : wait(std::move(clock)) {}
  qor_clock::ClockWait wait;
  std::optional<std::expected<Rgb, FrameError>> result;
  bool ended = false;
  std::atomic<bool> finished{false};
  std::atomic<bool> given_up{false};
};

// Held by the grab thread for its whole body; when the body ends, however
// it ends, the caller is told and a drive marked for this grab is freed.
class Finish {
 public:
  Finish(std::string key, std::shared_ptr<Grab> grab, std::shared_ptr<TimeLimited::StuckMap> stuck)
      : key_(std::move(key)), grab_(std::move(grab)), stuck_(std::move(stuck)) {}
  Finish(const Finish&) = delete;
  Finish& operator=(const Finish&) = delete;
  ~Finish() {
    {
      std::lock_guard lock(grab_->wait.mutex());
      grab_->ended = true;
    }
    grab_->wait.notify_all();
    std::optional<std::uint64_t> skipped;
    {
      std::lock_guard lock(stuck_->mu);
      grab_->finished = true;
      if (grab_->given_up) {
        auto it = stuck_->skipped_by_drive.find(key_);
        if (it != stuck_->skipped_by_drive.end()) {
          skipped = it->second;
          stuck_->skipped_by_drive.erase(it);
        }
      }
    }
    if (skipped) {
      qor_applog::info(
          kTarget,
          "the video read that was given up on has ended; videos on its drive are tried again",
          {qor_applog::num("skipped", *skipped)});
    }
  }

 private:
  std::string key_;
  std::shared_ptr<Grab> grab_;
  std::shared_ptr<TimeLimited::StuckMap> stuck_;
};

}  // namespace

TimeLimited::TimeLimited(std::shared_ptr<VideoFrames> inner, std::uint64_t seconds,
                         std::uint32_t nanoseconds, qor_clock::SharedClock clock)
    : inner_(std::move(inner)),
      limit_(qor_clock::MonoTime::zero()
                 .saturating_add_parts(seconds, nanoseconds)
                 .saturating_since(qor_clock::MonoTime::zero())),
      clock_(std::move(clock)),
      stuck_(std::make_shared<StuckMap>()) {}

std::map<std::string, std::uint64_t> TimeLimited::stuck_drives() const {
  std::lock_guard lock(stuck_->mu);
  return stuck_->skipped_by_drive;
}

std::expected<Rgb, FrameError> TimeLimited::frame(const std::filesystem::path& video) {
  std::string key = drive_key(video);
  {
    std::lock_guard lock(stuck_->mu);
    auto it = stuck_->skipped_by_drive.find(key);
    if (it != stuck_->skipped_by_drive.end()) {
      if (it->second == 0) {
        qor_applog::info(
            kTarget, "a video read on this drive is stuck; its videos are skipped until it ends");
      }
      ++it->second;
      return std::unexpected(FrameError::Failed);
    }
    if (stuck_->skipped_by_drive.size() >= kMaxStuckDrives) {
      qor_applog::debug(kTarget, "several video reads are stuck; this video is skipped");
      return std::unexpected(FrameError::Failed);
    }
  }
  if (!inner_) return std::unexpected(FrameError::NoDecoder);

  auto grab = std::make_shared<Grab>(clock_);
  // Measured from before the thread starts, so that the limit covers all
  // of the grab.
  const auto deadline = clock_->monotonic().saturating_add(limit_);
  try {
    // The thread owns shared copies of all it touches: it may outlive this
    // call and this source.
    std::thread t = qor_async::start_thread(
        "qor-video-frame",
        [inner = inner_, video, grab, finish_key = key, stuck = stuck_]() mutable {
          Finish finish(std::move(finish_key), grab, std::move(stuck));
          try {
            auto result = inner->frame(video);
            std::lock_guard lock(grab->wait.mutex());
            grab->result = std::move(result);
          } catch (...) {
            // A grab that failed unexpectedly ends without a result.
          }
        });
    // Never joined: the caller waits on the channel, never on the thread.
    t.detach();
  } catch (const std::system_error&) {
    return std::unexpected(FrameError::Failed);
  }

  {
    std::unique_lock lock(grab->wait.mutex());
    if (grab->wait.wait_until(lock, deadline,
                              [&] { return grab->result.has_value() || grab->ended; })) {
      if (grab->result) return std::move(*grab->result);
      return std::unexpected(FrameError::Failed);
    }
  }

  std::lock_guard map_lock(stuck_->mu);
  {
    // A result that came in just now is still given.
    std::lock_guard lock(grab->wait.mutex());
    if (grab->result) return std::move(*grab->result);
  }
  if (!grab->finished) {
    grab->given_up = true;
    stuck_->skipped_by_drive.emplace(key, 0);
    const auto limit_secs = std::chrono::duration_cast<std::chrono::seconds>(limit_).count();
    qor_applog::info(
        kTarget,
        "a video took longer than the limit; given up on it (it is tried again at the next start)",
        {qor_applog::num("limit_secs", limit_secs)});
  }
  return std::unexpected(FrameError::Failed);
}

}  // namespace qor_media::frames
