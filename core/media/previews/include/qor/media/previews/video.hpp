#pragma once
// The previews of a video, made from one still frame. The frame comes from
// a `VideoFrames` source; the platform's source is plugged in by the
// library core.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>

#include "qor/files/safe_fs.hpp"
#include "qor/media/previews/names.hpp"
#include "qor/media/previews/rgb.hpp"

namespace qor_media::previews {

// NoDecoder: the platform has no decoder for the video's format.
enum class FrameError { NoDecoder, Failed };

// One upright still frame of a video. Shared and called from any thread.
class VideoFrames {
 public:
  virtual ~VideoFrames() = default;
  virtual std::expected<Rgb, FrameError> frame(const std::filesystem::path& video) = 0;
};

// Called after each preview file written, from any thread: hash, size (1600
// or 320) and byte count.
using PreviewRecorder =
    std::shared_ptr<const std::function<void(const Hash32&, std::uint32_t, std::uint64_t)>>;

enum class VideoOutcome : std::uint8_t { made = 0, skipped = 1, no_decoder = 2, failed = 3 };

// Skipped when a preview of either size exists already, before or after the
// grab (another maker was quicker).
VideoOutcome make_video_previews(const qor_files::SafeFs& fs,
                                 const std::filesystem::path& previews_folder, const Hash32& hash,
                                 const std::filesystem::path& video,
                                 const std::shared_ptr<VideoFrames>& source,
                                 const PreviewRecorder& recorder);

}  // namespace qor_media::previews
