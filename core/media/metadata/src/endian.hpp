/*
 * Builds integers byte by byte, so neither the alignment of the slice nor the byte order of the
 * machine matters. The bytes 2A 00 read as 42 with le16 and as 10752 with be16.
 */
#pragma once
// Fixed-width integers out of byte slices. Callers check the length first.

#include <cstddef>
#include <cstdint>
#include <span>

namespace qor_media::metadata {

inline std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}
inline std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
  // Each high byte is widened before its shift: a plain uint8_t becomes a signed int, where a
  // first byte of 0x80 or more would reach the sign bit.
  return static_cast<std::uint32_t>(b[at]) << 24 | static_cast<std::uint32_t>(b[at + 1]) << 16 |
         static_cast<std::uint32_t>(b[at + 2]) << 8 | b[at + 3];
}
inline std::uint64_t be64(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint64_t>(be32(b, at)) << 32 | be32(b, at + 4);
}
inline std::uint16_t le16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at + 1] << 8 | b[at]);
}
inline std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at + 3]) << 24 | static_cast<std::uint32_t>(b[at + 2]) << 16 |
         static_cast<std::uint32_t>(b[at + 1]) << 8 | b[at];
}
// A big-endian unsigned of `width` bytes (0, 4 or 8; others read as 0).
inline std::uint64_t be_n(std::span<const std::uint8_t> b, std::size_t at, std::size_t width) {
  // Width 0 touches no byte, so an absent field may stand at the very end of the slice.
  if (width == 4) return be32(b, at);
  if (width == 8) return be64(b, at);
  return 0;
}

}  // namespace qor_media::metadata
