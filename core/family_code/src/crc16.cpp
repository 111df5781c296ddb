/*
 * Computes the family code's checksum bit by bit, highest bit first, without a table; empty input
 * returns the initial 0xFFFF.
 */
#include "qor/family_code/family_code.hpp"

namespace qor_family_code {

std::uint16_t crc16(std::span<const std::uint8_t> bytes) {
  std::uint16_t crc = 0xFFFF;
  for (auto b : bytes) {
    crc = static_cast<std::uint16_t>(crc ^ (b << 8));
    for (int i = 0; i < 8; ++i) {
      crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
  }
  return crc;
}

}  // namespace qor_family_code
