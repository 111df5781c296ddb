#pragma once
// The top level of an ISO base media file, walked through a byte source
// without loading the boxes.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "qor/media/metadata/byte_source.hpp"

namespace qor_media::metadata {

struct BoxHeader {
  std::array<char, 4> type{};
  std::uint64_t payload = 0;  // offset of the payload
  std::uint64_t end = 0;      // offset after the box; may pass the source's end

  bool is(std::string_view t) const { return std::string_view(type.data(), 4) == t; }
  std::uint64_t payload_size() const { return end - payload; }
};

// The header of the box at `offset`: nothing when it cannot be read, its
// size is below its own header or its end passes 64 bits. A size of 0
// runs to the end of the source.
std::optional<BoxHeader> box_at(ByteSource& src, std::uint64_t offset);

// The first top-level box of `type`, walking from offset 0 while a next
// header fits in the source.
std::optional<BoxHeader> find_top_box(ByteSource& src, std::string_view type);

}  // namespace qor_media::metadata
