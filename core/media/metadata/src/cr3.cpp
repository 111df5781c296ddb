/*
 * Walks moov, then the uuid boxes that carry kCanonUuid, then CMT1 and CMT2, and reads each of
 * these as a TIFF block. The ASCII fields of the blocks end up in one list of tag and text pairs,
 * from which read_cr3 picks the dates. The list does not say which block a text came from, so the
 * first pair with a tag wins.
 */
#include <algorithm>
#include <cstring>

#include "qor/media/metadata/bmff.hpp"
#include "qor/media/metadata/facts.hpp"
#include "qor/text/utf8.hpp"

namespace qor_media::metadata {
namespace {

constexpr std::uint8_t kCanonUuid[16] = {0x85, 0xC0, 0xB6, 0x87, 0x82, 0x0F, 0x11, 0xE0,
                                         0x81, 0x11, 0xF4, 0xCE, 0x46, 0x2B, 0x6A, 0x48};

// The texts kept of one file. Many fields may name the same long value,
// so the fields' own caps do not bound the sum; real blocks hold a few
// hundred bytes of text.
constexpr std::size_t kMaxTextBytes = 1 << 20;

using Pairs = std::vector<std::pair<std::uint16_t, std::string>>;

void tiff_texts(std::span<const std::uint8_t> block, Pairs& out, std::size_t& budget) {
  MemorySource src(block);
  const auto tiff = exif::Tiff::parse(src, 0, block.size());
  if (!tiff) return;
  for (const auto& f : tiff->fields()) {
    // The budget is shared by the blocks of one file. A field too big for what is left is skipped,
    // not the end of the loop: with 100 bytes left, one of 120 is passed over and a later one of
    // 30 still fits, leaving 70.
    if (f.type != exif::type::ascii || f.count > budget) continue;
    budget -= f.count;
    auto texts = tiff->texts(f);
    if (texts.empty()) continue;
    std::string t = qor_text::to_valid_utf8(texts.front());
    while (!t.empty() && t.back() == '\0') t.pop_back();
    out.emplace_back(f.tag, std::move(t));
  }
}

std::optional<qor_media::metadata::ExifStamp> cr3_stamp(const Pairs& pairs, std::uint16_t date,
                                                        std::uint16_t subsec,
                                                        std::uint16_t offset) {
  const auto first = [&pairs](std::uint16_t tag) -> std::optional<std::string> {
    const auto it =
        std::find_if(pairs.begin(), pairs.end(), [tag](const auto& p) { return p.first == tag; });
    if (it == pairs.end()) return std::nullopt;
    return it->second;
  };
  auto d = first(date);
  // A stamp needs its date text; the fraction and the offset may be missing.
  if (!d) return std::nullopt;
  return qor_media::metadata::ExifStamp{std::move(*d), first(subsec), first(offset)};
}

}  // namespace

Pairs cr3_ascii_fields(std::span<const std::uint8_t> bytes) {
  Pairs out;
  std::size_t budget = kMaxTextBytes;
  for (const auto& moov : each_box(bytes)) {
    if (!moov.is("moov")) continue;
    for (const auto& uuid : each_box(moov.payload)) {
      // The size test comes first: it keeps both memcmp and the subspan(16) below inside the
      // payload.
      if (!uuid.is("uuid") || uuid.payload.size() < 16 ||
          std::memcmp(uuid.payload.data(), kCanonUuid, 16) != 0) {
        continue;
      }
      for (const auto& cmt : each_box(uuid.payload.subspan(16))) {
        if (cmt.is("CMT1") || cmt.is("CMT2")) tiff_texts(cmt.payload, out, budget);
      }
    }
  }
  return out;
}

void read_cr3(std::span<const std::uint8_t> bytes, FileFacts& facts) {
  const auto pairs = cr3_ascii_fields(bytes);
  qor_media::metadata::FileDates::Exif e;
  e.taken = cr3_stamp(pairs, 0x9003, 0x9291, 0x9011);
  e.digitized = cr3_stamp(pairs, 0x9004, 0x9292, 0x9012);
  e.modified = cr3_stamp(pairs, 0x0132, 0x9290, 0x9010);
  // Stored even when no date was found; the stamps are then empty.
  facts.dates.facts = std::move(e);
}

}  // namespace qor_media::metadata
