/*
 * Indexes the fields of a TIFF block inside a larger byte source and decodes their values on
 * request. Tiff::parse checks the header and lets read_ifd walk IFD0 and the Exif and GPS IFDs it
 * points to, noting where each value lies. The value readers go back to the source later, so it
 * must outlive the Tiff unless the shared_ptr overload holds it. Offsets stored in the block count
 * from its start; Field::offset counts from the start of the source.
 */
#include <algorithm>
#include <array>

#include "endian.hpp"
#include "qor/media/metadata/exif.hpp"

namespace qor_media::metadata::exif {
namespace {

constexpr std::uint16_t kExifPointer = 0x8769;
constexpr std::uint16_t kGpsPointer = 0x8825;

// Bytes per value of the types the format defines; 0 for unknown types.
std::uint64_t type_size(std::uint16_t t) {
  switch (t) {
    case 1:
    case 2:
    case 6:
    case 7: return 1;
    case 3:
    case 8: return 2;
    case 4:
    case 9:
    case 11:
    case 13: return 4;
    case 5:
    case 10:
    case 12: return 8;
    default: return 0;
  }
}

}  // namespace

std::optional<std::uint16_t> Tiff::u16_at(std::uint64_t abs) const {
  std::array<std::uint8_t, 2> b{};
  if (!src_->read(abs, b)) return std::nullopt;
  return little_ ? le16(b, 0) : be16(b, 0);
}

std::optional<std::uint32_t> Tiff::u32_at(std::uint64_t abs) const {
  std::array<std::uint8_t, 4> b{};
  if (!src_->read(abs, b)) return std::nullopt;
  return little_ ? le32(b, 0) : be32(b, 0);
}

std::optional<Tiff> Tiff::parse(ByteSource& src, std::uint64_t start, std::uint64_t length) {
  // Eight bytes are the whole header: order mark, two-byte mark and the four-byte offset of IFD0.
  if (!src.holds(start, length) || length < 8) return std::nullopt;
  std::array<std::uint8_t, 2> order{};
  if (!src.read(start, order)) return std::nullopt;
  bool little = false;
  if (order[0] == 'I' && order[1] == 'I') {
    little = true;
  } else if (!(order[0] == 'M' && order[1] == 'M')) {
    return std::nullopt;
  }
  // The two bytes after the order mark are 42 in TIFF proper; some camera
  // RAW formats put their own mark there and are otherwise the same.
  Tiff t(src, start, length, little);
  const auto ifd0 = t.u32_at(start + 4);
  if (!ifd0) return std::nullopt;
  std::vector<std::uint64_t> visited;
  if (!t.read_ifd(*ifd0, Ifd::Primary, visited, 0)) return std::nullopt;
  return t;
}

std::optional<Tiff> Tiff::parse(std::shared_ptr<ByteSource> src, std::uint64_t start,
                                std::uint64_t length) {
  if (!src) return std::nullopt;
  auto t = parse(*src, start, length);
  // Ownership is taken only after a successful parse. Moving the pointer does not move the source,
  // so the parsed Tiff still refers to the right object.
  if (t) t->owned_ = std::move(src);
  return t;
}

// Only IFD0 (depth 0) and its direct sub-IFDs (depth 1) are read, and visited stops an offset from
// being read twice, which breaks loops. The link to a following IFD is not followed. A false
// return matters for IFD0 alone; a broken sub-IFD is ignored and the fields gathered so far stay.
bool Tiff::read_ifd(std::uint64_t rel, Ifd ifd, std::vector<std::uint64_t>& visited, int depth) {
  if (depth > 1 || std::find(visited.begin(), visited.end(), rel) != visited.end()) return false;
  visited.push_back(rel);
  if (rel > length_ || length_ - rel < 2) return false;
  const auto count = u16_at(start_ + rel);
  if (!count) return false;
  const std::uint32_t n = std::min<std::uint32_t>(*count, max_entries);
  for (std::uint32_t i = 0; i < n; ++i) {
    // Entries are 12 bytes each after a 2-byte count: with the IFD at 8, entry 2 starts at 34.
    const std::uint64_t at = rel + 2 + std::uint64_t{12} * i;
    if (at > length_ || length_ - at < 12) break;  // cut short: keep what was read
    std::array<std::uint8_t, 12> e{};
    if (!src_->read(start_ + at, e)) break;
    Field f;
    f.ifd = ifd;
    f.tag = little_ ? le16(e, 0) : be16(e, 0);
    f.type = little_ ? le16(e, 2) : be16(e, 2);
    f.count = little_ ? le32(e, 4) : be32(e, 4);
    const std::uint64_t unit = type_size(f.type);
    if (unit == 0) continue;
    const std::uint64_t bytes = unit * f.count;  // at most 8 * (2^32 - 1): no overflow
    if (bytes > max_value_bytes) continue;
    // Values of up to four bytes sit in the entry itself, in bytes 8 to 11; longer ones are
    // reached through the offset stored there. One SHORT is inline, a 20-byte text is not.
    if (bytes <= 4) {
      f.offset = start_ + at + 8;
    } else {
      const std::uint64_t off = little_ ? le32(e, 8) : be32(e, 8);
      if (off > length_ || bytes > length_ - off) continue;
      f.offset = start_ + off;
    }
    // Pointers are followed and not recorded, so find never returns them for the primary IFD.
    if (ifd == Ifd::Primary && (f.tag == kExifPointer || f.tag == kGpsPointer)) {
      // A sub-IFD's offset is a LONG, or of the IFD type in newer files.
      const auto sub = f.type == 13 && f.count > 0 ? u32_at(f.offset) : unsigned_at(f, 0);
      if (sub) {
        read_ifd(*sub, f.tag == kExifPointer ? Ifd::Exif : Ifd::Gps, visited, depth + 1);
      }
      continue;
    }
    fields_.push_back(f);
  }
  return true;
}

// With duplicate tags the first one read wins. The pointer leads into fields_ and is valid only as
// long as this Tiff keeps that list unchanged.
const Field* Tiff::find(Ifd ifd, std::uint16_t tag) const {
  for (const auto& f : fields_) {
    if (f.ifd == ifd && f.tag == tag) return &f;
  }
  return nullptr;
}

std::vector<std::string> Tiff::texts(const Field& f) const {
  std::vector<std::string> out;
  if (f.type != type::ascii || f.count == 0) return out;
  std::string raw(f.count, '\0');  // count is capped by max_value_bytes at parse
  if (!src_->read(f.offset, std::span(reinterpret_cast<std::uint8_t*>(raw.data()), raw.size())))
    return out;
  std::size_t from = 0;
  // A closing NUL adds no empty text: "Canon\0" gives one entry. Two NULs in a row do give an
  // empty one, so positions are kept.
  while (from < raw.size()) {
    const std::size_t nul = raw.find('\0', from);
    if (nul == std::string::npos) {
      out.push_back(raw.substr(from));
      break;
    }
    out.push_back(raw.substr(from, nul - from));
    from = nul + 1;
  }
  return out;
}

std::optional<std::uint32_t> Tiff::unsigned_at(const Field& f, std::uint32_t i) const {
  if (i >= f.count) return std::nullopt;
  switch (f.type) {
    case type::byte: {
      std::array<std::uint8_t, 1> b{};
      if (!src_->read(f.offset + i, b)) return std::nullopt;
      return b[0];
    }
    case type::short_: return u16_at(f.offset + std::uint64_t{2} * i);
    case type::long_: return u32_at(f.offset + std::uint64_t{4} * i);
    default: return std::nullopt;
  }
}

// A zero denominator is passed on as read, so callers must check it before dividing.
std::optional<Rational> Tiff::rational_at(const Field& f, std::uint32_t i) const {
  if (f.type != type::rational || i >= f.count) return std::nullopt;
  const auto num = u32_at(f.offset + std::uint64_t{8} * i);
  const auto den = u32_at(f.offset + std::uint64_t{8} * i + 4);
  if (!num || !den) return std::nullopt;
  return Rational{*num, *den};
}

}  // namespace qor_media::metadata::exif
