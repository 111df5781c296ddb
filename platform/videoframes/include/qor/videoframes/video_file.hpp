#pragma once
// Still frames of a local video file, decoded by FFmpeg's libraries and
// handed out as upright 8-bit RGB. The public types are plain; FFmpeg's own
// headers stay in src/.
//
// Videos are outside input: a file is read only through the "file" protocol
// and only by the demuxers of the video containers the library keeps
// (QuickTime/MP4/3GP, Matroska/WebM, AVI, MPEG-TS), so that a playlist or a
// concat script dressed up as a video cannot make the reader open other
// files or the network.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

namespace qor_videoframes {

// NoDecoder: no allowed demuxer takes the file, it has no video stream, or
// there is no decoder for its codec. Failed: anything else (unreadable
// file, broken data, no frame at the time asked, a picture too large).
enum class GrabError : std::uint8_t { NoDecoder, Failed };

// Packed RGB, 3 bytes a pixel, rows from the top, no padding.
struct Picture {
  std::vector<std::uint8_t> rgb;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Pictures larger than this on either side are refused.
inline constexpr std::uint32_t kMaxSide = 16384;

class VideoFile {
 public:
  static std::expected<VideoFile, GrabError> open(const std::filesystem::path& path);

  VideoFile(VideoFile&&) noexcept;
  VideoFile& operator=(VideoFile&&) noexcept;
  ~VideoFile();

  // The container's duration in seconds, when it states one.
  std::optional<double> duration_seconds() const;

  // The first frame at or after `seconds` − 0.25 s (from the start of the
  // video stream), turned upright by the stream's display matrix.
  std::expected<Picture, GrabError> frame_at(double seconds);

 private:
  struct Impl;
  explicit VideoFile(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A display matrix as containers store it: 3 × 3, row-major, the first two
// columns 16.16 fixed point. It maps a stored pixel (x, y) to its place on
// screen (a·x + c·y, b·x + d·y) with a = m[0], b = m[1], c = m[3], d = m[4].
using DisplayMatrix = std::array<std::int32_t, 9>;

// The picture as it is meant to be seen: quarter turns and mirror images
// are applied; a matrix that is neither (a free angle, a scale) leaves the
// picture as decoded.
Picture upright(Picture picture, const DisplayMatrix& matrix);

}  // namespace qor_videoframes
