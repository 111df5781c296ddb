#include "qor/testkit/phone/preview.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include "qor/media/previews/decode.hpp"
#include "qor/media/previews/make.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

namespace qor_testkit::phone {
namespace {

namespace previews = qor_media::previews;

// The demuxers of single still pictures. Nothing else is opened, so that a
// playlist or a video in the folder is never read as a photo.
constexpr const char* kStillFormats = "png_pipe,jpeg_pipe,webp_pipe,bmp_pipe,tiff_pipe,gif";

// Damaged files give up rather than read to their end.
constexpr int kMaxTries = 64;

// FFmpeg's objects, each freed by its own call on the pointer's address.
template <auto Free>
struct FreedBy {
  template <class T>
  void operator()(T* p) const {
    Free(&p);
  }
};
using Format = std::unique_ptr<AVFormatContext, FreedBy<avformat_close_input>>;
using Codec = std::unique_ptr<AVCodecContext, FreedBy<avcodec_free_context>>;
using Packet = std::unique_ptr<AVPacket, FreedBy<av_packet_free>>;
using Frame = std::unique_ptr<AVFrame, FreedBy<av_frame_free>>;

// The first picture of the file, decoded; nothing on any failure.
Frame first_picture(const std::filesystem::path& photo) {
  static std::once_flag quiet;
  // A photo this phone cannot read is an answer, not an error to print.
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_FATAL); });
  std::error_code ec;
  const std::string url = "file:" + std::filesystem::absolute(photo, ec).string();
  if (ec) return nullptr;
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  av_dict_set(&options, "format_whitelist", kStillFormats, 0);
  AVFormatContext* raw = nullptr;
  const int opened = avformat_open_input(&raw, url.c_str(), nullptr, &options);
  av_dict_free(&options);
  if (opened < 0) return nullptr;
  Format format(raw);
  if (avformat_find_stream_info(format.get(), nullptr) < 0) return nullptr;
  const AVCodec* decoder = nullptr;
  const int stream = av_find_best_stream(format.get(), AVMEDIA_TYPE_VIDEO, -1, -1, &decoder, 0);
  if (stream < 0 || decoder == nullptr) return nullptr;
  Codec codec(avcodec_alloc_context3(decoder));
  if (!codec || avcodec_parameters_to_context(codec.get(), format->streams[stream]->codecpar) < 0 ||
      avcodec_open2(codec.get(), decoder, nullptr) < 0) {
    return nullptr;
  }
  Packet packet(av_packet_alloc());
  Frame frame(av_frame_alloc());
  if (!packet || !frame) return nullptr;
  bool ended = false;
  for (int tries = 0; tries < kMaxTries; ++tries) {
    const int got = avcodec_receive_frame(codec.get(), frame.get());
    if (got == 0) return frame;
    if (got != AVERROR(EAGAIN)) return nullptr;
    if (ended) return nullptr;
    if (av_read_frame(format.get(), packet.get()) < 0) {
      ended = true;
      (void)avcodec_send_packet(codec.get(), nullptr);
      continue;
    }
    if (packet->stream_index == stream) (void)avcodec_send_packet(codec.get(), packet.get());
    av_packet_unref(packet.get());
  }
  return nullptr;
}

// Packed RGB of the frame, as the preview maker takes it.
std::optional<previews::Rgb> rgb_of(const AVFrame& frame) {
  if (frame.width < 1 || frame.height < 1 ||
      std::uint64_t(frame.width) * std::uint64_t(frame.height) > previews::kMaxPreviewPixels) {
    return std::nullopt;
  }
  SwsContext* sws = sws_getContext(
      frame.width, frame.height, static_cast<AVPixelFormat>(frame.format), frame.width,
      frame.height, AV_PIX_FMT_RGB24, SWS_BICUBIC, nullptr, nullptr, nullptr);
  if (sws == nullptr) return std::nullopt;
  previews::Rgb out;
  out.width = std::uint32_t(frame.width);
  out.height = std::uint32_t(frame.height);
  // Rows packed as the maker reads them; the scaler may write a whole SIMD
  // block past the last one, which the picture's unused tail takes.
  out.pixels.resize(std::size_t(out.width) * out.height * 3 + 64);
  std::uint8_t* dst[4] = {out.pixels.data(), nullptr, nullptr, nullptr};
  int dst_stride[4] = {frame.width * 3, 0, 0, 0};
  const int rows = sws_scale(sws, frame.data, frame.linesize, 0, frame.height, dst, dst_stride);
  sws_freeContext(sws);
  if (rows != frame.height) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> phone_preview(const std::filesystem::path& photo) {
  const auto frame = first_picture(photo);
  if (!frame) return std::nullopt;
  const auto rgb = rgb_of(*frame);
  if (!rgb) return std::nullopt;
  // A phone's preview is upright already: the pictures read here carry no
  // turn of their own.
  auto made = previews::previews_from_rgb(*rgb, 1);
  if (!made || made->empty() || made->front().size != previews::kLargeSize) return std::nullopt;
  auto jpeg = std::move(made->front().jpeg);
  if (jpeg.size() > kMaxPreviewBytes) return std::nullopt;
  return jpeg;
}

}  // namespace qor_testkit::phone
