/*
 * Splits a span into consecutive boxes whose payloads are views into the caller's bytes; the
 * vector form collects what the iterator yields.
 */
#include <algorithm>

#include "endian.hpp"
#include "qor/media/metadata/bmff.hpp"

namespace qor_media::metadata {

void BoxRange::iterator::advance() {
  // Set first, so that an early return ends the iteration; only a box that fits whole in rest_
  // clears it again.
  done_ = true;
  if (rest_.size() < 8) return;
  std::uint64_t size = be32(rest_, 0);
  std::size_t header = 8;
  if (size == 1) {
    if (rest_.size() < 16) return;
    size = be64(rest_, 8);
    header = 16;
  } else if (size == 0) {
    size = rest_.size();
  }
  if (size < header || size > rest_.size()) return;
  std::copy_n(rest_.begin() + 4, 4, box_.type.begin());
  box_.payload = rest_.subspan(header, static_cast<std::size_t>(size) - header);
  rest_ = rest_.subspan(static_cast<std::size_t>(size));
  done_ = false;
}

std::vector<Box> boxes(std::span<const std::uint8_t> bytes) {
  std::vector<Box> out;
  for (const auto& b : each_box(bytes)) out.push_back(b);
  return out;
}

}  // namespace qor_media::metadata
