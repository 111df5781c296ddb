#pragma once
// Fixed-width big-endian integers of the log file layout.

#include <cstddef>
#include <cstdint>

namespace qor_record::logfile {

inline void put_be(std::uint8_t* out, std::uint64_t v, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i)
    out[i] = static_cast<std::uint8_t>(v >> (8 * (width - 1 - i)));
}

inline std::uint64_t get_be(const std::uint8_t* in, std::size_t width) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v = (v << 8) | in[i];
  return v;
}

}  // namespace qor_record::logfile
