/*
 * Reads dates, duration, frame size and position from the "moov" box of an MP4 or QuickTime file.
 * The box is loaded whole, its children are visited in file order, and their findings gather in
 * one MovieFacts that is copied to the caller's facts at the end. Boxes may be cut short or
 * absent, so each field is taken only where its bytes exist.
 */
#include <limits>
#include <string>

#include "box_walk.hpp"
#include "endian.hpp"
#include "qor/media/metadata/bmff.hpp"
#include "qor/media/metadata/facts.hpp"
#include "qor/text/utf8.hpp"

namespace qor_media::metadata {
namespace {

// 24107 days of 86400000 ms, the distance between the 1904 epoch of movie headers and the Unix
// epoch.
constexpr std::int64_t kMs1904To1970 = 2'082'844'800'000;
// Key names kept of one movie: real files carry a handful.
constexpr std::size_t kMaxKeys = 65536;

std::string text(std::span<const std::uint8_t> b) {
  return qor_text::to_valid_utf8(
      std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

// A field stays empty until a box supplies it. The two locations are kept apart so that the choice
// between them does not depend on box order.
struct MovieFacts {
  std::optional<std::int64_t> created_ms;
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
  std::optional<std::string> creation_text;
  std::optional<std::string> meta_location;
  std::optional<std::string> udta_location;
};

// Version 1 has 64-bit times and duration, which moves the later fields; other versions are read
// with the 32-bit layout. Each length test stands alone, so a header cut after the creation time
// still yields that time.
void read_mvhd(std::span<const std::uint8_t> p, MovieFacts& m) {
  if (p.empty()) return;
  const bool v1 = p[0] == 1;
  std::optional<std::uint64_t> creation, timescale, duration;
  if (v1) {
    if (p.size() >= 12) creation = be64(p, 4);
    if (p.size() >= 24) timescale = be32(p, 20);
    if (p.size() >= 32) duration = be64(p, 24);
  } else {
    if (p.size() >= 8) creation = be32(p, 4);
    if (p.size() >= 16) timescale = be32(p, 12);
    if (p.size() >= 20) duration = be32(p, 16);
  }
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  // Zero means that no date was set. The upper bound keeps the multiplication by 1000 within
  // int64.
  if (creation && *creation != 0 && *creation <= static_cast<std::uint64_t>(max) / 1000) {
    m.created_ms = static_cast<std::int64_t>(*creation * 1000) - kMs1904To1970;
  }
  // A zero timescale would divide by zero. A duration of 90000 at timescale 600 gives 150000 ms.
  if (timescale && *timescale != 0 && duration &&
      *duration <= std::numeric_limits<std::uint64_t>::max() / 1000) {
    m.duration_ms = *duration * 1000 / *timescale;
  }
}

void read_trak(std::span<const std::uint8_t> trak, MovieFacts& m) {
  for (const auto& b : each_box(trak)) {
    if (!b.is("tkhd") || b.payload.empty()) continue;
    const auto& p = b.payload;
    const std::size_t at = p[0] == 1 ? 88 : 76;
    // Track sizes are 16.16 fixed point, so the upper half is the pixel count: 0x07800000 gives
    // 1920. Tracks without a picture usually hold zero here and are passed over, leaving the size
    // for a later track.
    const std::uint32_t width = p.size() >= at + 4 ? be32(p, at) >> 16 : 0;
    const std::uint32_t height = width != 0 && p.size() >= at + 8 ? be16(p, at + 4) : 0;
    if (width != 0 && height != 0) {
      m.size = std::pair{width, height};
      return;
    }
  }
}

void read_meta(std::span<const std::uint8_t> p, MovieFacts& m) {
  // A QuickTime "meta" is a plain box; an ISO one has version and flags.
  const bool plain = p.size() >= 8 && p[4] == 'h' && p[5] == 'd' && p[6] == 'l' && p[7] == 'r';
  if (!plain) {
    if (p.size() < 4) return;
    p = p.subspan(4);
  }
  // Names are collected in a first pass and values matched in a second, so "keys" may come after
  // "ilst".
  const auto children = each_box(p);
  std::vector<std::string> names;
  for (const auto& b : children) {
    if (!b.is("keys") || b.payload.size() < 8) continue;
    const auto& k = b.payload;
    const std::uint32_t count = be32(k, 4);
    std::size_t at = 8;
    // The count comes from the file, so the bytes left and kMaxKeys also bound the loop. The
    // position never passes the end, which keeps the unsigned subtraction from wrapping.
    for (std::uint32_t i = 0; i < count && k.size() - at >= 4 && names.size() < kMaxKeys; ++i) {
      const std::uint32_t size = be32(k, at);
      // An entry's size includes its 8-byte header; a smaller one would make size - 8 wrap.
      if (size < 8) break;
      if (size > k.size() - at) {
        // An empty name holds the place of an overlong entry, so that the numbering stays intact.
        names.emplace_back();
      } else {
        names.push_back(text(k.subspan(at + 8, size - 8)));
      }
      at += std::min<std::size_t>(size, k.size() - at);
    }
  }
  for (const auto& b : children) {
    if (!b.is("ilst")) continue;
    for (const auto& item : each_box(b.payload)) {
      // The item's type is not text here but a big-endian, 1-based key number: bytes 00 00 00 02
      // select names[1].
      const std::uint32_t index =
          be32(std::span(reinterpret_cast<const std::uint8_t*>(item.type.data()), 4), 0);
      if (index == 0 || index > names.size()) continue;
      const std::string& key = names[index - 1];
      for (const auto& d : each_box(item.payload)) {
        const auto& v = d.payload;
        // Type 1 marks UTF-8 text. Four locale bytes follow it, so the value starts at offset 8.
        if (!d.is("data") || v.size() < 4 || be32(v, 0) != 1) continue;
        std::string value = v.size() >= 8 ? text(v.subspan(8)) : std::string();
        if (key == "com.apple.quicktime.creationdate") {
          m.creation_text = std::move(value);
        } else if (key == "com.apple.quicktime.location.ISO6709") {
          m.meta_location = std::move(value);
        }
      }
    }
  }
}

void read_udta(std::span<const std::uint8_t> udta, MovieFacts& m) {
  for (const auto& b : each_box(udta)) {
    // Two bytes of length and two of language precede the text. The first such box wins.
    if (b.is("\xA9xyz") && b.payload.size() >= 4 && !m.udta_location) {
      m.udta_location = text(b.payload.subspan(4));
    } else if (b.is("meta")) {
      // Some writers (ffmpeg among them) put the metadata keys here
      // rather than beside the movie header; they mean the same.
      read_meta(b.payload, m);
    }
  }
}

MovieFacts read_moov(std::span<const std::uint8_t> moov) {
  MovieFacts m;
  for (const auto& b : each_box(moov)) {
    if (b.is("mvhd")) {
      read_mvhd(b.payload, m);
    } else if (b.is("trak")) {
      if (!m.size) read_trak(b.payload, m);
    } else if (b.is("meta")) {
      read_meta(b.payload, m);
    } else if (b.is("udta")) {
      read_udta(b.payload, m);
    }
  }
  return m;
}

}  // namespace

void read_movie(ByteSource& src, FileFacts& facts) {
  qor_media::metadata::FileDates::QuickTime qt;
  const auto moov = find_top_box(src, "moov");
  std::optional<Slice> bytes;
  // A box over the limit is not loaded; the fields it would supply are left untouched.
  if (moov && moov->payload_size() <= max_moov_bytes)
    bytes = Slice::load(src, moov->payload, moov->payload_size());
  if (bytes) {
    auto m = read_moov(bytes->bytes());
    qt.created_ms = m.created_ms;
    qt.creation_text = std::move(m.creation_text);
    facts.duration_ms = m.duration_ms;
    if (m.size) {
      facts.width = m.size->first;
      facts.height = m.size->second;
    }
    // The keyed location takes precedence over the "udta" one, which is not tried if the keyed
    // text fails to parse.
    const auto& location = m.meta_location ? m.meta_location : m.udta_location;
    if (location) {
      if (const auto point = parse_iso6709(*location)) {
        facts.lat_e7 = point->first;
        facts.lon_e7 = point->second;
      }
    }
  }
  // Runs even without a readable "moov", so the dates are still marked as QuickTime ones, only
  // empty.
  facts.dates.facts = std::move(qt);
}

}  // namespace qor_media::metadata
