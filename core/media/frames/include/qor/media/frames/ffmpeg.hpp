#pragma once
// The frame source of this platform, on FFmpeg's libraries.

#include <cstdint>
#include <memory>

#include "qor/clock/clock.hpp"
#include "qor/media/frames/frames.hpp"

namespace qor_media::frames {

namespace ffmpeg {

// Grabs at `frame_times_seconds` of the video's stated duration and picks
// the frame by `pick_frame`. Holds no state; any thread may call it.
class FfmpegFrames final : public VideoFrames {
 public:
  std::expected<Rgb, FrameError> frame(const std::filesystem::path& video) override;
};

}  // namespace ffmpeg

// The platform source with a time limit per video, measured on `clock`.
std::shared_ptr<VideoFrames> platform_with_limit(
    std::uint64_t seconds, std::uint32_t nanoseconds,
    qor_clock::SharedClock clock = qor_clock::SystemClock::shared());

}  // namespace qor_media::frames
