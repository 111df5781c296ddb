#pragma once
// Choosing the still frame a video's previews are made from: which moments
// to look at, when a frame is bright enough, and the frame source interface
// the preview maker calls (declared with the previews, shared here).

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "qor/media/previews/rgb.hpp"
#include "qor/media/previews/video.hpp"

namespace qor_media::frames {

using qor_media::previews::FrameError;
using qor_media::previews::Rgb;
using qor_media::previews::VideoFrames;

// The moments, in seconds, to grab: from a tenth of the duration (at most
// 5 s) one a second, four at most, all before the last 0.1 s; [0] when the
// duration is unknown, not a number, infinite or not above 0.
std::vector<double> frame_times_seconds(bool duration_known, double duration_seconds);

// Whether a frame shows more than a black screen: the mean channel value of
// every 97th pixel is above 11.
bool bright_enough(const Rgb& frame);

// Grabs at each time in order and gives the first bright enough frame, or
// the first frame when all are dark; a failed grab ends the search (with
// the first frame got, else with its error).
using GrabAt = std::function<std::expected<Rgb, FrameError>(double seconds)>;
std::expected<Rgb, FrameError> pick_frame(std::span<const double> times, const GrabAt& grab);

// RGB out of 4-byte pixels whose fourth byte is unused; nothing when the
// sizes are zero, too large, overflow or do not fit the bytes.
std::optional<Rgb> rgb_from_rgbx(std::span<const std::uint8_t> bytes, std::uint64_t width,
                                 std::uint64_t height, std::uint64_t bytes_per_row);

}  // namespace qor_media::frames
