/*
 * Makes both previews of a video from one frame supplied by the frame source, unless a preview for
 * its hash is already there. The frame takes the same path as a decoded photo, and each file is
 * reported to the recorder after it is written.
 */
#include "qor/media/previews/video.hpp"

#include <system_error>

#include "qor/media/previews/make.hpp"

namespace qor_media::previews {
namespace {

// A file whose metadata can be read counts as there, whatever its state.
bool metadata_readable(const std::filesystem::path& path) {
  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  return !ec;
}

bool either_exists(const std::filesystem::path& folder, const Hash32& hash) {
  return metadata_readable(preview_path(folder, hash, kLargeSize)) ||
         metadata_readable(preview_path(folder, hash, kSmallSize));
}

}  // namespace

VideoOutcome make_video_previews(const qor_files::SafeFs& fs,
                                 const std::filesystem::path& previews_folder, const Hash32& hash,
                                 const std::filesystem::path& video,
                                 const std::shared_ptr<VideoFrames>& source,
                                 const PreviewRecorder& recorder) {
  // Asked before the frame grab to spare its cost; one preview of either size is enough to skip.
  if (either_exists(previews_folder, hash)) return VideoOutcome::skipped;
  if (!source) return VideoOutcome::no_decoder;
  auto frame = source->frame(video);
  if (!frame)
    return frame.error() == FrameError::NoDecoder ? VideoOutcome::no_decoder : VideoOutcome::failed;
  // The frame comes upright.
  auto previews = previews_from_rgb(*frame, 1);
  if (!previews) return VideoOutcome::failed;
  // The grab is slow: another maker may have written the previews meanwhile.
  if (either_exists(previews_folder, hash)) return VideoOutcome::skipped;
  for (const auto& p : *previews) {
    auto written = write_preview(fs, previews_folder, hash, p.size, p.jpeg);
    if (!written) return VideoOutcome::failed;
    // What the recorder throws leaves this function; main_loop catches it and counts the video as
    // failed.
    if (recorder && *recorder) (*recorder)(hash, p.size, *written);
  }
  return VideoOutcome::made;
}

}  // namespace qor_media::previews
