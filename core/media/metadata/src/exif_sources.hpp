#pragma once
// The EXIF item of a HEIF or AVIF file: where its bytes lie, and a source
// that reads them as one run.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "qor/media/metadata/byte_source.hpp"

namespace qor_media::metadata::exif {

// A "meta" box is read whole up to this size.
inline constexpr std::uint64_t max_meta_bytes = 16ull << 20;
// Extents an item may have; one with more is not read.
inline constexpr std::size_t max_extents = 64;

struct ItemLocation {
  std::uint8_t method = 0;  // 0: offsets in the file; 1: offsets in "idat"
  // (offset, length); a length of 0 runs to the end.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> extents;
  std::span<const std::uint8_t> idat;  // a view into the "meta" bytes
};

// The location of the first item of type "Exif", given the "meta"
// payload after its version and flags.
std::optional<ItemLocation> find_exif_item(std::span<const std::uint8_t> meta);

// The item's bytes as one source: over `file` for offsets in the file (the
// file must outlive it), a copy for offsets in "idat". Nothing when an
// extent lies outside its container.
std::shared_ptr<ByteSource> item_source(ByteSource& file, const ItemLocation& item);

}  // namespace qor_media::metadata::exif
