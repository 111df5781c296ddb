// JPEG decoding on TurboJPEG. Its own choice of scale fits *inside* a size,
// while a preview needs the smallest decode that still covers one, so the
// factor is picked here and the decoder is handed that factor's exact size.

#include <fcntl.h>
#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "qor/media/previews/decode.hpp"

namespace qor_media::previews {
namespace {

constexpr std::uint32_t kMaxRequest = 65535;

IndexError invalid(std::string text) { return IndexError(IndexError::Invalid{std::move(text)}); }

IndexError decoder_error(tjhandle handle) {
  return invalid(std::string("JPEG: ") + tjGetErrorStr2(handle));
}

// Whether the last failure was libjpeg's warning about stray bytes before a
// marker (and nothing worse, which would have been reported instead).
bool only_stray_bytes(tjhandle handle) {
  return tjGetErrorCode(handle) == TJERR_WARNING &&
         std::string_view(tjGetErrorStr2(handle)).find("extraneous bytes before marker") !=
             std::string_view::npos;
}

struct HandleClose {
  void operator()(void* h) const { tjDestroy(h); }
};
using Handle = std::unique_ptr<void, HandleClose>;

std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }

// Files with an APP14 "Adobe" segment store CMYK inverted (255 is no ink),
// and libjpeg hands the stored values back as they are.
bool has_adobe_segment(std::span<const std::uint8_t> f) {
  std::size_t i = 2;
  while (i + 4 <= f.size()) {
    if (f[i] != 0xFF) return false;
    const std::uint8_t code = f[i + 1];
    if (code == 0xFF) {  // fill byte
      ++i;
      continue;
    }
    if (code == 0xDA || code == 0xD9) return false;
    if (code == 0x01 || (code >= 0xD0 && code <= 0xD7)) {
      i += 2;
      continue;
    }
    const std::size_t len = std::size_t{f[i + 2]} << 8 | f[i + 3];
    if (len < 2) return false;
    if (code == 0xEE && len >= 7 && i + 9 <= f.size() &&
        std::equal(f.begin() + i + 4, f.begin() + i + 9, "Adobe")) {
      return true;
    }
    i += 2 + len;
  }
  return false;
}

struct Scaled {
  std::uint32_t width;
  std::uint32_t height;
};

Scaled pick_scale(std::uint32_t width, std::uint32_t height, std::uint32_t largest,
                  ScaleSteps steps) {
  const std::uint32_t long_side = std::max(width, height);
  if (long_side <= largest) return {width, height};
  const auto want = [&](std::uint32_t side) {
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(
        ceil_div(std::uint64_t{side} * largest, long_side), 1, kMaxRequest));
  };
  const std::uint32_t want_w = want(width), want_h = want(height);
  int count = 0;
  const tjscalingfactor* factors = tjGetScalingFactors(&count);
  Scaled best{width, height};
  tjscalingfactor best_f{1, 1};
  for (int i = 0; factors != nullptr && i < count; ++i) {
    const tjscalingfactor f = factors[i];
    if (f.num <= 0 || f.denom <= 0 || f.num > f.denom) continue;  // never enlarge
    if (steps == ScaleSteps::halvings && (f.num != 1 || (f.denom & (f.denom - 1)) != 0)) continue;
    const auto w = static_cast<std::uint32_t>(TJSCALED(static_cast<int>(width), f));
    const auto h = static_cast<std::uint32_t>(TJSCALED(static_cast<int>(height), f));
    if (w < want_w || h < want_h) continue;
    if (std::int64_t{f.num} * best_f.denom < std::int64_t{best_f.num} * f.denom) {
      best_f = f;
      best = {w, h};
    }
  }
  return best;
}

}  // namespace

Result<Rgb> decode_jpeg_bytes(std::span<const std::uint8_t> jpeg, std::uint32_t largest,
                              ScaleSteps steps) {
  if (jpeg.empty()) return std::unexpected(invalid("JPEG: no header"));
  const Handle handle(tjInitDecompress());
  if (!handle) return std::unexpected(decoder_error(nullptr));
  // TurboJPEG's calls take non-const buffers but do not write to them.
  auto* src = const_cast<unsigned char*>(jpeg.data());
  const auto src_size = static_cast<unsigned long>(jpeg.size());

  int width = 0, height = 0, subsamp = 0, colorspace = 0;
  if (tjDecompressHeader3(handle.get(), src, src_size, &width, &height, &subsamp, &colorspace) !=
      0) {
    return std::unexpected(decoder_error(handle.get()));
  }
  if (width <= 0 || height <= 0) return std::unexpected(invalid("JPEG: no header"));
  if (std::uint64_t(width) * std::uint64_t(height) > kMaxPreviewPixels) {
    return std::unexpected(invalid("a picture too large for a preview"));
  }

  const Scaled size = pick_scale(static_cast<std::uint32_t>(width),
                                 static_cast<std::uint32_t>(height), largest, steps);
  const bool cmyk = colorspace == TJCS_CMYK || colorspace == TJCS_YCCK;
  const std::size_t pixels = std::size_t{size.width} * size.height;
  // A warning about missing or corrupt picture data fails the decode rather
  // than leaving grey or garbled rows in a preview. Stray bytes between the
  // picture data and the next marker are common in camera files and harm no
  // pixel: only that warning lets the decode run to its end.
  const int strict = TJFLAG_LIMITSCANS | TJFLAG_STOPONWARNING;
  const auto decompress = [&](unsigned char* dst, int pixel_format) -> Result<void> {
    if (tjDecompress2(handle.get(), src, src_size, dst, static_cast<int>(size.width), 0,
                      static_cast<int>(size.height), pixel_format, strict) == 0) {
      return {};
    }
    if (!only_stray_bytes(handle.get())) return std::unexpected(decoder_error(handle.get()));
    if (tjDecompress2(handle.get(), src, src_size, dst, static_cast<int>(size.width), 0,
                      static_cast<int>(size.height), pixel_format, TJFLAG_LIMITSCANS) == 0 ||
        only_stray_bytes(handle.get())) {
      return {};
    }
    return std::unexpected(decoder_error(handle.get()));
  };

  Rgb out;
  out.width = size.width;
  out.height = size.height;
  if (!cmyk) {
    out.pixels.resize(pixels * 3);
    if (auto r = decompress(out.pixels.data(), TJPF_RGB); !r)
      return std::unexpected(std::move(r.error()));
    return out;
  }

  std::vector<std::uint8_t> ink(pixels * 4);
  if (auto r = decompress(ink.data(), TJPF_CMYK); !r) return std::unexpected(std::move(r.error()));
  const bool inverted = has_adobe_segment(jpeg);
  out.pixels.resize(pixels * 3);
  for (std::size_t i = 0; i < pixels; ++i) {
    std::uint32_t v[4];
    for (std::size_t c = 0; c < 4; ++c) v[c] = inverted ? 255u - ink[i * 4 + c] : ink[i * 4 + c];
    for (std::size_t c = 0; c < 3; ++c) {
      out.pixels[i * 3 + c] = static_cast<std::uint8_t>((255 - v[c]) * (255 - v[3]) / 255);
    }
  }
  return out;
}

Result<Rgb> decode_jpeg(const std::filesystem::path& path, std::uint32_t largest) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return std::unexpected(
        IndexError::io("open", path, std::error_code(errno, std::generic_category())));
  std::vector<std::uint8_t> bytes;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) bytes.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const std::error_code ec(errno, std::generic_category());
      ::close(fd);
      return std::unexpected(IndexError::io("read", path, ec));
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), buf, buf + n);
  }
  ::close(fd);
  return decode_jpeg_bytes(bytes, largest);
}

}  // namespace qor_media::previews
