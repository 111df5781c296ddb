/*
 * Turns a parsed TIFF structure into the facts of a photo: date stamps as text, GPS time and
 * position as integers, orientation and pixel size. read_exif finds the structure once and hands
 * it to small readers that give nothing for a field they cannot use. A file that does not open or
 * holds no EXIF leaves the facts as they were.
 */
#include <limits>

#include "qor/media/metadata/facts.hpp"
#include "qor/media/metadata/parse.hpp"
#include "qor/text/utf8.hpp"

namespace qor_media::metadata {
namespace {

using exif::Ifd;

constexpr std::uint32_t kMaxGpsTimeMs = 86'399'999;

// The first value of a BYTE, SHORT or LONG field.
std::optional<std::uint32_t> first_unsigned(const exif::Tiff& tiff, const exif::Field* f) {
  if (f == nullptr) return std::nullopt;
  return tiff.unsigned_at(*f, 0);
}

std::optional<std::uint32_t> dimension(const exif::Tiff& tiff, std::uint16_t pixel_tag,
                                       std::uint16_t image_tag) {
  // The Exif directory is asked first because the primary one may describe a smaller preview in
  // raw files.
  if (auto v = first_unsigned(tiff, tiff.find(Ifd::Exif, pixel_tag))) return v;
  return first_unsigned(tiff, tiff.find(Ifd::Primary, image_tag));
}

}  // namespace

std::optional<std::string> ascii(const exif::Tiff& tiff, const exif::Field* field) {
  if (field == nullptr) return std::nullopt;
  auto texts = tiff.texts(*field);
  if (texts.empty()) return std::nullopt;
  return qor_text::to_valid_utf8(texts.front());
}

std::optional<qor_media::metadata::ExifStamp> stamp(const exif::Tiff& tiff, Ifd date_ifd,
                                                    std::uint16_t date_tag,
                                                    std::uint16_t subsec_tag,
                                                    std::uint16_t offset_tag) {
  auto date = ascii(tiff, tiff.find(date_ifd, date_tag));
  if (!date) return std::nullopt;
  return qor_media::metadata::ExifStamp{std::move(*date),
                                        ascii(tiff, tiff.find(Ifd::Exif, subsec_tag)),
                                        ascii(tiff, tiff.find(Ifd::Exif, offset_tag))};
}

// Degrees, minutes and seconds as degrees times 10^7. 48/1, 51/1, 296/10 gives 480000000 + 8500000
// + 82222 = 488582222. Degrees must be usable; minutes or seconds that are missing or have a zero
// denominator add nothing. Without a reference text the value stays positive.
std::optional<std::int64_t> dms_e7(const exif::Tiff& tiff, std::uint16_t value_tag,
                                   std::uint16_t ref_tag, char negative) {
  const exif::Field* f = tiff.find(Ifd::Gps, value_tag);
  if (f == nullptr) return std::nullopt;
  const auto deg = tiff.rational_at(*f, 0);
  if (!deg || deg->den == 0) return std::nullopt;
  constexpr std::uint64_t e7 = 10'000'000;
  // Each part is truncated on its own, as phones compute it.
  std::uint64_t v = deg->num * e7 / deg->den;
  if (const auto min = tiff.rational_at(*f, 1); min && min->den != 0) {
    v += min->num * e7 / (std::uint64_t{min->den} * 60);
  }
  if (const auto sec = tiff.rational_at(*f, 2); sec && sec->den != 0) {
    v += sec->num * e7 / (std::uint64_t{sec->den} * 3600);
  }
  // At most 2^32 * 1e7 * 3 < 2^63: the sign always fits.
  const auto value = static_cast<std::int64_t>(v);
  const auto ref = ascii(tiff, tiff.find(Ifd::Gps, ref_tag));
  const bool neg = ref && !ref->empty() && (*ref)[0] == negative;
  return neg ? -value : value;
}

std::optional<std::int64_t> gps_time_ms(const exif::Tiff& tiff) {
  const auto date = ascii(tiff, tiff.find(Ifd::Gps, 0x1D));
  if (!date || date->size() < 10) return std::nullopt;
  // The field holds a date only, so midnight is added to make a text that parse_date_time accepts.
  const auto day = qor_media::metadata::parse_date_time(date->substr(0, 10) + " 00:00:00");
  if (!day) return std::nullopt;
  const exif::Field* f = tiff.find(Ifd::Gps, 0x07);
  if (f == nullptr || f->count < 3) return std::nullopt;
  constexpr std::uint64_t unit[3] = {3'600'000, 60'000, 1'000};
  std::uint64_t ms = 0;
  for (std::uint32_t i = 0; i < 3; ++i) {
    const auto r = tiff.rational_at(*f, i);
    if (!r || r->den == 0) return std::nullopt;
    // 13/1, 5/1, 2950/100 adds up to 46800000 + 300000 + 29500 = 47129500 ms. Multiplying before
    // dividing keeps the fraction of a second.
    ms += r->num * unit[i] / r->den;
  }
  // The last time accepted is 23:59:59.999; a leap second written as 23:59:60 gives 86400000 and
  // is refused.
  if (ms > kMaxGpsTimeMs) return std::nullopt;
  return day->naive_ms() + static_cast<std::int64_t>(ms);
}

void read_exif(ByteSource& src, FileFacts& facts) {
  const auto tiff = exif::find_exif(src);
  if (!tiff) return;
  qor_media::metadata::FileDates::Exif e;
  e.taken = stamp(*tiff, Ifd::Exif, 0x9003, 0x9291, 0x9011);
  e.digitized = stamp(*tiff, Ifd::Exif, 0x9004, 0x9292, 0x9012);
  e.modified = stamp(*tiff, Ifd::Primary, 0x0132, 0x9290, 0x9010);
  e.gps_ms = gps_time_ms(*tiff);
  facts.dates.facts = std::move(e);

  const auto lat = dms_e7(*tiff, 0x02, 0x01, 'S');
  const auto lon = dms_e7(*tiff, 0x04, 0x03, 'W');
  // A position is both values or none: one alone is dropped, and coordinates already in facts are
  // cleared too.
  if (lat && lon) {
    facts.lat_e7 = lat;
    facts.lon_e7 = lon;
  } else {
    facts.lat_e7.reset();
    facts.lon_e7.reset();
  }
  // A LONG field can exceed 16 bits, and the cast would turn 65537 into a plausible 1.
  if (const auto o = first_unsigned(*tiff, tiff->find(Ifd::Primary, 0x0112)); o && *o < 65536) {
    facts.orientation = static_cast<std::uint16_t>(*o);
  }
  // Unlike the position, a size that is not found leaves the earlier value in place.
  if (const auto w = dimension(*tiff, 0xA002, 0x0100)) facts.width = w;
  if (const auto h = dimension(*tiff, 0xA003, 0x0101)) facts.height = h;
}

void read_exif(const std::filesystem::path& path, FileFacts& facts) {
  auto src = FileSource::open(path);
  if (src) read_exif(*src, facts);
}

}  // namespace qor_media::metadata
