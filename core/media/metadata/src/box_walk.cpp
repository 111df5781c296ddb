/*
 * Reads box headers straight from a byte source and hops from the end of one box to the next, so
 * payloads are not loaded on the way. find_top_box feeds each end back into box_at as the next
 * offset.
 */
#include "box_walk.hpp"

#include <algorithm>
#include <limits>

#include "endian.hpp"

namespace qor_media::metadata {

std::optional<BoxHeader> box_at(ByteSource& src, std::uint64_t offset) {
  std::array<std::uint8_t, 16> h{};
  if (!src.read(offset, std::span(h).first(8))) return std::nullopt;
  BoxHeader box;
  std::copy(h.begin() + 4, h.begin() + 8, box.type.begin());
  std::uint64_t size = be32(h, 0);
  std::uint64_t header = 8;
  if (size == 1) {
    if (!src.read(offset + 8, std::span(h).subspan(8, 8))) return std::nullopt;
    size = be64(h, 8);
    header = 16;
  } else if (size == 0) {
    size = src.size() - offset;
  }
  // A size of at least its header keeps payload from passing end, and moves the walk on by 8 bytes
  // or more per box.
  if (size < header) return std::nullopt;
  if (size > std::numeric_limits<std::uint64_t>::max() - offset) return std::nullopt;
  box.payload = offset + header;
  box.end = offset + size;
  return box;
}

std::optional<BoxHeader> find_top_box(ByteSource& src, std::string_view type) {
  std::uint64_t offset = 0;
  while (src.holds(offset, 8)) {
    const auto box = box_at(src, offset);
    if (!box) return std::nullopt;
    if (box->is(type)) return box;
    offset = box->end;
  }
  return std::nullopt;
}

}  // namespace qor_media::metadata
