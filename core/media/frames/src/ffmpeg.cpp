/*
 * Opens a video, has frame_times_seconds choose the moments from its duration and lets pick_frame
 * grab them through a callback, turning the library's errors into FrameError. platform_with_limit
 * puts this source behind TimeLimited.
 */
#include "qor/media/frames/ffmpeg.hpp"

#include "qor/media/frames/time_limited.hpp"
#include "qor/videoframes/video_file.hpp"

namespace qor_media::frames {
namespace ffmpeg {
namespace {

FrameError from(qor_videoframes::GrabError e) {
  return e == qor_videoframes::GrabError::NoDecoder ? FrameError::NoDecoder : FrameError::Failed;
}

}  // namespace

std::expected<Rgb, FrameError> FfmpegFrames::frame(const std::filesystem::path& video) {
  auto file = qor_videoframes::VideoFile::open(video);
  if (!file) return std::unexpected(from(file.error()));
  const auto duration = file->duration_seconds();
  // The 0 only fills the argument; the flag beside it is what marks the duration as unknown.
  const auto times = frame_times_seconds(duration.has_value(), duration.value_or(0));
  // All grabs go through the one file opened above, which outlives the callback's use in this
  // call.
  return pick_frame(times, [&](double t) -> std::expected<Rgb, FrameError> {
    auto picture = file->frame_at(t);
    if (!picture) return std::unexpected(from(picture.error()));
    return Rgb{std::move(picture->rgb), picture->width, picture->height};
  });
}

}  // namespace ffmpeg

std::shared_ptr<VideoFrames> platform_with_limit(std::uint64_t seconds, std::uint32_t nanoseconds,
                                                 qor_clock::SharedClock clock) {
  return std::make_shared<TimeLimited>(std::make_shared<ffmpeg::FfmpegFrames>(), seconds,
                                       nanoseconds, std::move(clock));
}

}  // namespace qor_media::frames
