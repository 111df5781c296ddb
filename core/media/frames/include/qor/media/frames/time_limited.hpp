#pragma once
// A frame source with a time limit. Each grab runs on a thread of its own;
// when it takes longer than the limit the caller gets Failed and the grab's
// drive is marked stuck, so that the next videos on it fail at once instead
// of piling up threads on a hung read. The mark goes when the hung read
// finally returns.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "qor/clock/clock.hpp"
#include "qor/media/frames/frames.hpp"

namespace qor_media::frames {

class TimeLimited final : public VideoFrames {
 public:
  // At most this many drives are marked stuck; while they are, every grab
  // fails at once, which bounds the threads left behind.
  static constexpr std::size_t kMaxStuckDrives = 3;

  // The limit is measured on `clock`.
  TimeLimited(std::shared_ptr<VideoFrames> inner, std::uint64_t seconds, std::uint32_t nanoseconds,
              qor_clock::SharedClock clock = qor_clock::SystemClock::shared());

  std::expected<Rgb, FrameError> frame(const std::filesystem::path& video) override;

  // Drive keys marked stuck now, with the videos skipped on each so far.
  std::map<std::string, std::uint64_t> stuck_drives() const;

  // Shared with grab threads, which may outlive this source.
  struct StuckMap {
    std::mutex mu;
    std::map<std::string, std::uint64_t> skipped_by_drive;
  };

 private:
  std::shared_ptr<VideoFrames> inner_;
  std::chrono::nanoseconds limit_;
  qor_clock::SharedClock clock_;
  std::shared_ptr<StuckMap> stuck_;
};

}  // namespace qor_media::frames
