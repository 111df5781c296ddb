/*
 * Splits a byte range into the ISO media boxes that lie in it one after another, without
 * descending into them. The payloads are views into the caller's bytes, and a malformed or cut-off
 * box ends the walk with the boxes found before it.
 */
#include <algorithm>

#include "endian.hpp"
#include "qor/index/media/bmff.hpp"

namespace qor_index::media {

std::vector<Box> boxes(std::span<const std::uint8_t> bytes) {
  std::vector<Box> out;
  std::size_t at = 0;
  while (bytes.size() - at >= 8) {
    std::uint64_t size = be32(bytes, at);
    std::size_t header = 8;
    const std::size_t left = bytes.size() - at;
    // Size 1 means that a 64-bit size follows the type; size 0 means that the box runs to the end.
    if (size == 1) {
      if (left < 16) break;
      size = be64(bytes, at + 8);
      header = 16;
    } else if (size == 0) {
      size = left;
    }
    // The size counts the header too: 24 with an 8-byte header leaves a 16-byte payload. Refusing
    // smaller sizes also guarantees that `at` moves on, and refusing larger ones keeps it within
    // the range.
    if (size < header || size > left) break;
    Box box;
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at + 4), 4, box.type.begin());
    box.payload = bytes.subspan(at + header, static_cast<std::size_t>(size) - header);
    out.push_back(box);
    at += static_cast<std::size_t>(size);
  }
  return out;
}

}  // namespace qor_index::media
