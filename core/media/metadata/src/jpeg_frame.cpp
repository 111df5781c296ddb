/*
 * Finds a JPEG's pixel size by hopping from marker to marker until a frame header turns up,
 * without decoding image data. A failed read or a broken marker chain ends the walk with no value.
 */
#include <array>

#include "endian.hpp"
#include "qor/media/metadata/facts.hpp"

namespace qor_media::metadata {

std::optional<std::pair<std::uint32_t, std::uint32_t>> jpeg_frame_size(ByteSource& src) {
  std::array<std::uint8_t, 5> b{};
  if (!src.read(0, std::span(b).first(2)) || b[0] != 0xFF || b[1] != 0xD8) return std::nullopt;
  std::uint64_t at = 2;
  while (src.read(at, std::span(b).first(2))) {
    if (b[0] != 0xFF) return std::nullopt;
    const std::uint8_t marker = b[1];
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {
      at += 2;
      continue;
    }
    if (marker == 0xFF) {  // a fill byte: this FF starts the next marker
      at += 1;
      continue;
    }
    if (!src.read(at + 2, std::span(b).first(2))) return std::nullopt;
    const std::uint16_t length = be16(b, 0);
    if (length < 2) return std::nullopt;
    if (marker == 0xD9 || marker == 0xDA) return std::nullopt;
    // C4, C8 and CC lie in the frame range but do not start a frame.
    const bool frame =
        marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      if (!src.read(at + 4, b)) return std::nullopt;
      // After one precision byte the header stores height before width; the pair is returned width
      // first.
      return std::pair<std::uint32_t, std::uint32_t>{be16(b, 3), be16(b, 1)};
    }
    // The length counts its own two bytes but not the marker: a segment at 2 with length 16 is
    // followed by one at 20.
    at += 2u + length;
  }
  return std::nullopt;
}

}  // namespace qor_media::metadata
