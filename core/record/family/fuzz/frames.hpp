#pragma once
// The input form of the record's fuzz targets: entries one after another,
// each behind a two-byte big-endian length. A length running past the end
// takes what is left.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qor_record::fuzz {

inline std::vector<std::span<const std::uint8_t>> split_frames(std::span<const std::uint8_t> in,
                                                               std::size_t max_frames) {
  std::vector<std::span<const std::uint8_t>> out;
  while (in.size() >= 2 && out.size() < max_frames) {
    const std::size_t len = std::min<std::size_t>((std::size_t{in[0]} << 8) | in[1], in.size() - 2);
    out.push_back(in.subspan(2, len));
    in = in.subspan(2 + len);
  }
  return out;
}

}  // namespace qor_record::fuzz
