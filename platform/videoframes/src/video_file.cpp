#include "qor/videoframes/video_file.hpp"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace qor_videoframes {
namespace {

// The demuxers of the containers the library takes as videos (.mov, .mp4,
// .m4v, .3gp, .mkv, .webm, .avi, .mts/.m2ts/.ts). A name matches a demuxer
// when it is one of the demuxer's comma-separated names.
constexpr const char* kFormats = "mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,avi,mpegts";

// Frames up to this far before the asked time are good enough, as a player
// would show them.
constexpr double kToleranceBefore = 0.25;

// Corrupt packets are skipped, but a file that is nothing but damage gives
// up rather than reading to its end.
constexpr int kMaxBadPackets = 64;

// A frame this far past the time asked means the seek missed.
constexpr double kOvershoot = 1.0;

void quiet_library_once() {
  static std::once_flag once;
  // Broken videos are expected and reported as values; FFmpeg's own lines
  // on standard error would only be noise in the program's output.
  std::call_once(once, [] { av_log_set_level(AV_LOG_FATAL); });
}

struct FormatCloser {
  void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
struct CodecCloser {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketCloser {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameCloser {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct ScaleCloser {
  void operator()(SwsContext* s) const { sws_freeContext(s); }
};
struct DictCloser {
  void operator()(AVDictionary* d) const { av_dict_free(&d); }
};

bool full_range(const AVFrame& frame) {
  if (frame.color_range == AVCOL_RANGE_JPEG) return true;
  switch (frame.format) {
    case AV_PIX_FMT_YUVJ420P:
    case AV_PIX_FMT_YUVJ422P:
    case AV_PIX_FMT_YUVJ444P:
    case AV_PIX_FMT_YUVJ440P:
    case AV_PIX_FMT_YUVJ411P: return true;
    default: return false;
  }
}

std::expected<Picture, GrabError> to_rgb(const AVFrame& frame) {
  if (frame.width < 1 || frame.height < 1 || frame.width > int(kMaxSide) ||
      frame.height > int(kMaxSide)) {
    return std::unexpected(GrabError::Failed);
  }
  const auto format = static_cast<AVPixelFormat>(frame.format);
  if (av_pix_fmt_desc_get(format) == nullptr) return std::unexpected(GrabError::Failed);
  std::unique_ptr<SwsContext, ScaleCloser> sws(sws_getContext(
      frame.width, frame.height, format, frame.width, frame.height, AV_PIX_FMT_RGB24,
      SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr, nullptr, nullptr));
  if (!sws) return std::unexpected(GrabError::Failed);
  // Convert with the matrix the stream declares (BT.709 for HD video)
  // rather than the scaler's BT.601 default, or colours shift.
  const int* coefficients = sws_getCoefficients(frame.colorspace);
  sws_setColorspaceDetails(sws.get(), coefficients, full_range(frame) ? 1 : 0,
                           sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);

  // The scaler may write whole SIMD blocks, so it gets an aligned buffer
  // and the rows are packed afterwards.
  const std::size_t w = std::size_t(frame.width), h = std::size_t(frame.height);
  const int stride = FFALIGN(frame.width * 3, 64);
  std::vector<std::uint8_t> scratch(std::size_t(stride) * h + 64);
  std::uint8_t* dst[4] = {scratch.data(), nullptr, nullptr, nullptr};
  int dst_stride[4] = {stride, 0, 0, 0};
  if (sws_scale(sws.get(), frame.data, frame.linesize, 0, frame.height, dst, dst_stride) !=
      frame.height) {
    return std::unexpected(GrabError::Failed);
  }
  Picture p;
  p.width = std::uint32_t(w);
  p.height = std::uint32_t(h);
  p.rgb.resize(w * h * 3);
  for (std::size_t y = 0; y < h; ++y)
    std::memcpy(p.rgb.data() + y * w * 3, scratch.data() + y * stride, w * 3);
  return p;
}

}  // namespace

struct VideoFile::Impl {
  std::unique_ptr<AVFormatContext, FormatCloser> format;
  std::unique_ptr<AVCodecContext, CodecCloser> codec;
  std::unique_ptr<AVPacket, PacketCloser> packet{av_packet_alloc()};
  std::unique_ptr<AVFrame, FrameCloser> frame{av_frame_alloc()};
  int stream = -1;
  std::optional<DisplayMatrix> matrix;

  AVStream& video() const { return *format->streams[stream]; }

  // The stream's time of a frame in seconds from the stream's start;
  // nothing when the frame carries no time.
  std::optional<double> seconds_of(std::int64_t ts) const {
    if (ts == AV_NOPTS_VALUE) return std::nullopt;
    const AVStream& s = video();
    const std::int64_t start = s.start_time == AV_NOPTS_VALUE ? 0 : s.start_time;
    return double(ts - start) * av_q2d(s.time_base);
  }

  // Back to the first byte (or failing that the first time) of the file.
  bool rewind() {
    const AVStream& s = video();
    if (av_seek_frame(format.get(), -1, 0, AVSEEK_FLAG_BYTE | AVSEEK_FLAG_BACKWARD) < 0 &&
        av_seek_frame(format.get(), stream, s.start_time == AV_NOPTS_VALUE ? 0 : s.start_time,
                      AVSEEK_FLAG_BACKWARD | AVSEEK_FLAG_ANY) < 0) {
      return false;
    }
    avcodec_flush_buffers(codec.get());
    return true;
  }

  // Decodes from the current position to the first frame at or after
  // `earliest`; the frame is left in `frame`.
  std::expected<void, GrabError> decode_to(double earliest) {
    int bad = 0;
    for (;;) {
      int r = avcodec_receive_frame(codec.get(), frame.get());
      if (r == 0) {
        const auto at = seconds_of(frame->best_effort_timestamp);
        if (!at || *at >= earliest) return {};
        av_frame_unref(frame.get());
        continue;
      }
      // Drained: the stream ended before the time asked.
      if (r == AVERROR_EOF) return std::unexpected(GrabError::Failed);
      if (r != AVERROR(EAGAIN) && ++bad > kMaxBadPackets) return std::unexpected(GrabError::Failed);
      r = av_read_frame(format.get(), packet.get());
      if (r < 0) {
        // The end of the file (or a read error): the decoder still gives
        // out the frames it holds, then reports its end.
        if (avcodec_send_packet(codec.get(), nullptr) < 0)
          return std::unexpected(GrabError::Failed);
        continue;
      }
      if (packet->stream_index == stream) {
        const int s = avcodec_send_packet(codec.get(), packet.get());
        if (s < 0 && s != AVERROR(EAGAIN) && ++bad > kMaxBadPackets) {
          av_packet_unref(packet.get());
          return std::unexpected(GrabError::Failed);
        }
      }
      av_packet_unref(packet.get());
    }
  }
};

VideoFile::VideoFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
VideoFile::VideoFile(VideoFile&&) noexcept = default;
VideoFile& VideoFile::operator=(VideoFile&&) noexcept = default;
VideoFile::~VideoFile() = default;

std::expected<VideoFile, GrabError> VideoFile::open(const std::filesystem::path& path) {
  quiet_library_once();
  auto impl = std::make_unique<Impl>();
  if (!impl->packet || !impl->frame) return std::unexpected(GrabError::Failed);

  AVDictionary* raw_options = nullptr;
  av_dict_set(&raw_options, "protocol_whitelist", "file", 0);
  av_dict_set(&raw_options, "format_whitelist", kFormats, 0);
  std::unique_ptr<AVDictionary, DictCloser> options(raw_options);

  // Named as a file URL, so that a path that looks like "scheme:rest" is
  // still taken as a path.
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(path, ec);
  if (ec) return std::unexpected(GrabError::Failed);
  const std::string url = "file:" + absolute.string();
  AVFormatContext* raw_format = nullptr;
  raw_options = options.release();
  int r = avformat_open_input(&raw_format, url.c_str(), nullptr, &raw_options);
  options.reset(raw_options);
  if (r < 0) {
    // No demuxer recognised the bytes, or the one that did is not allowed.
    if (r == AVERROR_INVALIDDATA || r == AVERROR(EINVAL))
      return std::unexpected(GrabError::NoDecoder);
    return std::unexpected(GrabError::Failed);
  }
  impl->format.reset(raw_format);
  if (avformat_find_stream_info(impl->format.get(), nullptr) < 0)
    return std::unexpected(GrabError::Failed);

  const AVCodec* decoder = nullptr;
  r = av_find_best_stream(impl->format.get(), AVMEDIA_TYPE_VIDEO, -1, -1, &decoder, 0);
  if (r == AVERROR_STREAM_NOT_FOUND || r == AVERROR_DECODER_NOT_FOUND || decoder == nullptr) {
    return std::unexpected(GrabError::NoDecoder);
  }
  if (r < 0) return std::unexpected(GrabError::Failed);
  impl->stream = r;
  // Frames of other streams are never looked at.
  for (unsigned i = 0; i < impl->format->nb_streams; ++i) {
    if (int(i) != impl->stream) impl->format->streams[i]->discard = AVDISCARD_ALL;
  }

  impl->codec.reset(avcodec_alloc_context3(decoder));
  if (!impl->codec) return std::unexpected(GrabError::Failed);
  if (avcodec_parameters_to_context(impl->codec.get(), impl->video().codecpar) < 0) {
    return std::unexpected(GrabError::Failed);
  }
  // A background grab, possibly of a stuck drive, should not take every
  // core of the computer.
  impl->codec->thread_count = 1;
  if (avcodec_open2(impl->codec.get(), decoder, nullptr) < 0)
    return std::unexpected(GrabError::Failed);

  std::size_t side_size = 0;
  const auto* side = av_stream_get_side_data(&impl->video(), AV_PKT_DATA_DISPLAYMATRIX, &side_size);
  if (side != nullptr && side_size >= sizeof(DisplayMatrix)) {
    DisplayMatrix m{};
    std::memcpy(m.data(), side, sizeof m);
    impl->matrix = m;
  }
  return VideoFile(std::move(impl));
}

std::optional<double> VideoFile::duration_seconds() const {
  const AVFormatContext& f = *impl_->format;
  if (f.duration != AV_NOPTS_VALUE && f.duration > 0) return double(f.duration) / AV_TIME_BASE;
  const AVStream& s = impl_->video();
  if (s.duration != AV_NOPTS_VALUE && s.duration > 0)
    return double(s.duration) * av_q2d(s.time_base);
  return std::nullopt;
}

std::expected<Picture, GrabError> VideoFile::frame_at(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
  Impl& m = *impl_;
  const AVStream& s = m.video();
  const double per_tick = av_q2d(s.time_base);
  if (per_tick <= 0) return std::unexpected(GrabError::Failed);
  const std::int64_t start = s.start_time == AV_NOPTS_VALUE ? 0 : s.start_time;
  const auto target = start + std::int64_t(std::llround(seconds / per_tick));
  const double earliest = seconds - kToleranceBefore;
  // Back to the key frame at or before the time; a file that cannot seek
  // is read on from where it is.
  if (av_seek_frame(m.format.get(), m.stream, target, AVSEEK_FLAG_BACKWARD) >= 0) {
    avcodec_flush_buffers(m.codec.get());
  }
  auto decoded = m.decode_to(earliest);
  // Seeking by time is a search over the bytes in some containers (MPEG-TS
  // above all) and can land well past the time or near the end. The times
  // asked for lie in a video's first seconds, so reading from the start
  // is the sure way and still short.
  const auto at = decoded ? m.seconds_of(m.frame->best_effort_timestamp) : std::nullopt;
  if (!decoded || (at && *at > seconds + kOvershoot)) {
    av_frame_unref(m.frame.get());
    if (!m.rewind()) return std::unexpected(GrabError::Failed);
    decoded = m.decode_to(earliest);
  }
  if (!decoded) return std::unexpected(decoded.error());
  auto picture = to_rgb(*m.frame);
  av_frame_unref(m.frame.get());
  if (!picture) return picture;
  if (m.matrix) return upright(std::move(*picture), *m.matrix);
  return picture;
}

}  // namespace qor_videoframes
