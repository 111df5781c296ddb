#pragma once
// 8-bit RGB pictures for image tests: binary PPM files, which every image
// tool reads and writes, and the peak signal-to-noise ratio between two
// pictures of one size.

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "qor/testkit/files.hpp"

namespace qor_testkit {

struct Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgb;  // 3 bytes a pixel, rows from the top

  const std::uint8_t* at(std::uint32_t x, std::uint32_t y) const {
    return rgb.data() + (std::size_t{y} * width + x) * 3;
  }
};

inline void write_ppm(const std::filesystem::path& path, const Picture& p) {
  std::string text = "P6\n" + std::to_string(p.width) + " " + std::to_string(p.height) + "\n255\n";
  text.append(reinterpret_cast<const char*>(p.rgb.data()), p.rgb.size());
  write_file(path, text);
}

// A binary PPM (P6, maximum 255) or PGM (P5, grey spread to RGB); nothing
// for anything else.
inline std::optional<Picture> read_ppm(const std::filesystem::path& path) {
  const std::string bytes = read_file(path);
  std::istringstream in(bytes);
  std::string magic;
  unsigned w = 0, h = 0, max = 0;
  if (!(in >> magic >> w >> h >> max) || (magic != "P6" && magic != "P5") || max != 255)
    return std::nullopt;
  const auto start = static_cast<std::size_t>(in.tellg()) + 1;
  const std::size_t channels = magic == "P6" ? 3 : 1;
  if (bytes.size() < start + std::size_t{w} * h * channels) return std::nullopt;
  Picture p{w, h, {}};
  p.rgb.resize(std::size_t{w} * h * 3);
  for (std::size_t i = 0; i < std::size_t{w} * h; ++i) {
    for (std::size_t c = 0; c < 3; ++c) {
      p.rgb[i * 3 + c] =
          static_cast<std::uint8_t>(bytes[start + i * channels + (channels == 3 ? c : 0)]);
    }
  }
  return p;
}

// PSNR in dB over all three channels; infinity for equal pictures, NaN for
// pictures of different sizes.
inline double psnr(const Picture& a, const Picture& b) {
  if (a.width != b.width || a.height != b.height || a.rgb.size() != b.rgb.size() || a.rgb.empty()) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  double sum = 0;
  for (std::size_t i = 0; i < a.rgb.size(); ++i) {
    const double d = double(a.rgb[i]) - double(b.rgb[i]);
    sum += d * d;
  }
  if (sum == 0) return std::numeric_limits<double>::infinity();
  const double mse = sum / double(a.rgb.size());
  return 10.0 * std::log10(255.0 * 255.0 / mse);
}

// A photo-like test picture: smooth gradients, a few hard edges and some
// grain, the same for the same seed.
inline Picture test_photo(std::uint32_t width, std::uint32_t height, std::uint32_t seed = 1) {
  Picture p{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 3)};
  std::uint32_t state = seed * 2654435761u + 1;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      state = state * 1664525u + 1013904223u;
      const int grain = int(state >> 28) - 8;
      const double fx = double(x) / width, fy = double(y) / height;
      int r = int(255 * fx), g = int(255 * fy), b = int(128 + 100 * std::sin(fx * 9 + fy * 5));
      if ((x / 37 + y / 29) % 3 == 0) std::swap(r, b);  // hard edges
      const int v[3] = {r + grain, g + grain, b + grain};
      for (int c = 0; c < 3; ++c) {
        p.rgb[(std::size_t{y} * width + x) * 3 + c] =
            static_cast<std::uint8_t>(v[c] < 0     ? 0
                                      : v[c] > 255 ? 255
                                                   : v[c]);
      }
    }
  }
  return p;
}

}  // namespace qor_testkit
