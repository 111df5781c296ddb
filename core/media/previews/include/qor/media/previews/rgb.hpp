#pragma once
// A decoded picture in memory, as decoding, orienting, shrinking and the
// encoder pass it along.

#include <cstdint>
#include <expected>
#include <vector>

#include "qor/files/error.hpp"

namespace qor_media::previews {

using qor_files::error::IndexError;
template <class T>
using Result = std::expected<T, IndexError>;

struct Rgb {
  // Packed 8-bit RGB, 3 bytes a pixel, rows from the top, no row padding;
  // at least width × height × 3 bytes, any beyond them unused.
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

}  // namespace qor_media::previews
