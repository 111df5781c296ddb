// Where the EXIF structure lies in each container.
#include <array>
#include <cstring>
#include <memory>
#include <string_view>

#include "box_walk.hpp"
#include "endian.hpp"
#include "exif_sources.hpp"
#include "qor/media/metadata/bmff.hpp"
#include "qor/media/metadata/exif.hpp"

namespace qor_media::metadata::exif {
namespace {

using namespace std::string_view_literals;

// A slice that is too short simply does not match, so callers may probe a short head. The sv
// literals keep their embedded NULs in s.size().
bool same(std::span<const std::uint8_t> b, std::size_t at, std::string_view s) {
  return b.size() >= at + s.size() && std::memcmp(b.data() + at, s.data(), s.size()) == 0;
}

// JPEG: the first APP1 segment that starts "Exif\0\0" and holds a TIFF
// structure.
std::optional<Tiff> in_jpeg(ByteSource& src) {
  std::uint64_t at = 2;
  std::array<std::uint8_t, 4> m{};
  while (src.read(at, std::span(m).first(2))) {
    if (m[0] != 0xFF) return std::nullopt;
    const std::uint8_t marker = m[1];
    if (marker == 0xFF) {  // fill byte
      // One byte only: the second 0xFF may itself begin the marker, as in FF FF E1.
      at += 1;
      continue;
    }
    // These markers stand alone, with no length field to read after them.
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {
      at += 2;
      continue;
    }
    // At the end of the image or the start of the scan the header segments are over; compressed
    // data follows a scan header and cannot be walked this way.
    if (marker == 0xD9 || marker == 0xDA) return std::nullopt;
    if (!src.read(at + 2, std::span(m).subspan(2, 2))) return std::nullopt;
    const std::uint16_t length = be16(m, 2);
    if (length < 2) return std::nullopt;
    // The length counts its own 2 bytes, and the identifier takes 6 more, hence 8. A length of 264
    // leaves 256 bytes of TIFF data, starting 10 bytes after the marker.
    if (marker == 0xE1 && length >= 8) {
      std::array<std::uint8_t, 6> id{};
      if (src.read(at + 4, id) && same(id, 0, "Exif\0\0"sv)) {
        // A segment that does not parse is passed over, and the search goes on with the next one.
        if (auto t = Tiff::parse(src, at + 10, length - 8u)) return t;
      }
    }
    at += 2u + length;
  }
  return std::nullopt;
}

// PNG: the "eXIf" chunk.
std::optional<Tiff> in_png(ByteSource& src) {
  std::uint64_t at = 8;
  std::array<std::uint8_t, 8> c{};
  while (src.read(at, c)) {
    const std::uint32_t length = be32(c, 0);
    if (same(c, 4, "eXIf"sv)) return Tiff::parse(src, at + 8, length);
    if (same(c, 4, "IEND"sv)) return std::nullopt;
    // 12 is the length, type and checksum, 4 bytes each. The sum is made in 64 bits so that a
    // length near 2^32 cannot wrap and send the walk backwards.
    at += std::uint64_t{12} + length;
  }
  return std::nullopt;
}

// WebP: the "EXIF" chunk, with or without a leading "Exif\0\0".
std::optional<Tiff> in_webp(ByteSource& src) {
  std::uint64_t at = 12;
  std::array<std::uint8_t, 8> c{};
  while (src.read(at, c)) {
    const std::uint32_t length = le32(c, 4);
    if (same(c, 0, "EXIF"sv)) {
      std::array<std::uint8_t, 6> id{};
      if (length >= 6 && src.read(at + 8, id) && same(id, 0, "Exif\0\0"sv)) {
        return Tiff::parse(src, at + 14, length - 6u);
      }
      return Tiff::parse(src, at + 8, length);
    }
    // RIFF chunks are padded to an even size: one of 5 bytes moves the walk by 8 + 5 + 1 = 14.
    at += std::uint64_t{8} + length + (length & 1u);
  }
  return std::nullopt;
}

// HEIF and AVIF: the item of type "Exif" in the top-level "meta" box. Its
// data starts with a 4-byte count of bytes to skip before the TIFF header.
std::optional<Tiff> in_heif(ByteSource& src) {
  const auto meta = find_top_box(src, "meta");
  // find_top_box may return a box that ends past the source, and its size comes from the file, so
  // both are checked before anything is loaded.
  if (!meta || meta->end > src.size() || meta->payload_size() > max_meta_bytes) return std::nullopt;
  const auto bytes = Slice::load(src, meta->payload, meta->payload_size());
  if (!bytes || bytes->bytes().size() < 4) return std::nullopt;
  // Skips the version and flags, which find_exif_item does not expect.
  const auto item = find_exif_item(bytes->bytes().subspan(4));
  if (!item) return std::nullopt;
  auto data = item_source(src, *item);
  if (!data) return std::nullopt;
  std::array<std::uint8_t, 4> skip{};
  if (!data->read(0, skip)) return std::nullopt;
  // A count of 6, for a leading "Exif\0\0", puts the TIFF header at 10. The 64-bit sum cannot
  // wrap.
  const std::uint64_t start = std::uint64_t{4} + be32(skip, 0);
  if (start > data->size()) return std::nullopt;
  // Worked out before the call, which moves data away while its arguments are evaluated in no
  // fixed order.
  const std::uint64_t length = data->size() - start;
  return Tiff::parse(std::move(data), start, length);
}

}  // namespace

// The container is told by its first bytes, not by a file name. A file shorter than 12 bytes is
// probed with what it has.
std::optional<Tiff> find_exif(ByteSource& src) {
  std::array<std::uint8_t, 12> head{};
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(src.size(), head.size()));
  if (!src.read(0, std::span(head).first(n))) return std::nullopt;
  const auto h = std::span<const std::uint8_t>(head).first(n);
  if (same(h, 0, "\xFF\xD8"sv)) return in_jpeg(src);
  if (same(h, 0, "\x89PNG\r\n\x1A\n"sv)) return in_png(src);
  if (same(h, 0, "RIFF"sv) && same(h, 8, "WEBP"sv)) return in_webp(src);
  if (same(h, 0, "II"sv) || same(h, 0, "MM"sv)) return Tiff::parse(src, 0, src.size());
  if (same(h, 4, "ftyp"sv)) return in_heif(src);
  return std::nullopt;
}

}  // namespace qor_media::metadata::exif
