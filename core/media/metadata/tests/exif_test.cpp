// The EXIF reader over structures built to show one fault each.
#include <gtest/gtest.h>

#include <string>

#include "media_bytes.hpp"
#include "qor/media/metadata/facts.hpp"

namespace qor_media::metadata {
namespace {

using testing::bytes_of;
using testing::Tiff;
using Ex = qor_media::metadata::FileDates::Exif;

// The source only views the string, so it must not outlive this call; the returned facts are used
// after both are gone.
FileFacts facts_of(const std::string& file) {
  MemorySource src(bytes_of(file));
  FileFacts f;
  read_exif(src, f);
  return f;
}

// std::get throws when no EXIF was stored, so a failed parse fails the test. The reference points
// into f; callers passing a temporary must copy the result, as "const auto e" does.
const Ex& exif_of(const FileFacts& f) { return std::get<Ex>(f.dates.facts); }

// 40 degrees 44 minutes 30.24 seconds is 400,000,000 + 7,333,333 + 84,000 = 407,417,333 in units
// of 1e-7 degrees, the minutes having lost their fraction. Without usable minutes the sum is
// 400,084,000. A zero denominator in the degrees leaves nothing to build on and drops the
// position.
TEST(ExifGps, DegreesMinutesSecondsTruncatedPartByPart) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> lat;
    const char* lat_ref;
    bool with_lon;
    std::optional<std::int64_t> lat_e7;
  };
  const Case cases[] = {
      {"north", {{40, 1}, {44, 1}, {3024, 100}}, "N", true, 407417333},
      {"south", {{40, 1}, {44, 1}, {3024, 100}}, "S", true, -407417333},
      {"no reference is north", {{40, 1}, {44, 1}, {3024, 100}}, nullptr, true, 407417333},
      {"zero minute denominator drops the minutes",
       {{40, 1}, {44, 0}, {3024, 100}},
       "N",
       true,
       400084000},
      {"degrees alone", {{40, 1}}, "N", true, 400000000},
      {"zero degree denominator", {{40, 0}, {44, 1}}, "N", true, std::nullopt},
      {"latitude without longitude", {{40, 1}, {44, 1}, {3024, 100}}, "N", false, std::nullopt},
  };
  for (const auto& c : cases) {
    Tiff t;
    t.rationals(Tiff::Gps, 0x02, c.lat);
    if (c.lat_ref) t.ascii(Tiff::Gps, 0x01, c.lat_ref);
    if (c.with_lon)
      t.ascii(Tiff::Gps, 0x03, "W").rationals(Tiff::Gps, 0x04, {{73, 1}, {59, 1}, {0, 1}});
    const auto f = facts_of(t.bytes());
    EXPECT_EQ(f.lat_e7, c.lat_e7) << c.name;
    // Latitude and longitude come as a pair: if one is unusable, neither is reported.
    EXPECT_EQ(f.lon_e7.has_value(), c.lat_e7.has_value()) << c.name;
    if (f.lon_e7) {
      // 73 degrees 59 minutes is 730,000,000 + 9,833,333, negative for west.
      EXPECT_EQ(*f.lon_e7, -739833333) << c.name;
    }
  }
}

TEST(ExifGps, TimeNeedsAFullDateAndThreeUsableRationals) {
  struct Case {
    const char* name;
    const char* date;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> time;
    std::optional<std::int64_t> ms;
  };
  // 2024-05-06 is day 19849.
  const std::int64_t day = 19849 * 86'400'000LL;
  // 13:07:30.5 is 46,800,000 + 420,000 + 30,500 = 47,250,500 ms into the day. The limit lies
  // between 86,399,999, which is accepted, and 24:00:00, which is 86,400,000 and refused. The huge
  // numerators would overflow 32-bit arithmetic and could then pass for a small time.
  const Case cases[] = {
      {"whole", "2024:05:06", {{13, 1}, {7, 1}, {30500, 1000}}, day + 47'250'500},
      {"zero denominator", "2024:05:06", {{13, 1}, {7, 0}, {30, 1}}, std::nullopt},
      {"two values", "2024:05:06", {{13, 1}, {7, 1}}, std::nullopt},
      {"date under ten bytes", "2024:05:6", {{13, 1}, {7, 1}, {30, 1}}, std::nullopt},
      {"last millisecond of the day",
       "2024:05:06",
       {{23, 1}, {59, 1}, {59999, 1000}},
       day + 86'399'999},
      {"past the day", "2024:05:06", {{24, 1}, {0, 1}, {0, 1}}, std::nullopt},
      {"huge numerators",
       "2024:05:06",
       {{4294967295u, 1}, {4294967295u, 1}, {4294967295u, 1}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    const auto f =
        facts_of(Tiff().ascii(Tiff::Gps, 0x1D, c.date).rationals(Tiff::Gps, 0x07, c.time).bytes());
    EXPECT_EQ(exif_of(f).gps_ms, c.ms) << c.name;
  }
}

// A date and its companions may live in different IFDs: DateTime is in IFD0, but its sub-seconds
// 0x9290 are found in the Exif IFD. The 0x9010 offset is put in IFD0 on purpose and must not be
// picked up.
TEST(ExifStamps, DatesWithTheirSubSecondsAndOffsetsFromTheExifIfd) {
  Tiff t;
  t.ascii(Tiff::Ifd0, 0x0132, "2024:05:06 10:00:00")
      .ascii(Tiff::Exif, 0x9003, "2024:05:06 08:00:00")
      .ascii(Tiff::Exif, 0x9291, "123")
      .ascii(Tiff::Exif, 0x9011, "+02:00")
      .ascii(Tiff::Exif, 0x9290, "5")
      // A DateTimeDigitized stored as bytes is not a text.
      .raw(Tiff::Exif, {0x9004, 1, 4, {1, 2, 3, 4}, {}})
      // Offset tags in IFD0 are not where they are looked up.
      .ascii(Tiff::Ifd0, 0x9010, "+05:00");
  // Both byte orders must give the same facts from the same fields.
  for (const bool little : {true, false}) {
    const auto e = exif_of(facts_of(t.bytes(little)));
    ASSERT_TRUE(e.taken);
    EXPECT_EQ(e.taken->date, "2024:05:06 08:00:00");
    EXPECT_EQ(e.taken->subsec, "123");
    EXPECT_EQ(e.taken->offset, "+02:00");
    EXPECT_FALSE(e.digitized);
    ASSERT_TRUE(e.modified);
    EXPECT_EQ(e.modified->subsec, "5");
    EXPECT_EQ(e.modified->offset, std::nullopt);
    EXPECT_EQ(e.gps_ms, std::nullopt);
  }
}

TEST(ExifStamps, InvalidUtf8IsReplacedAndTheFirstTextCounts) {
  // The length of 15 is passed because the text holds a NUL in the middle, where a plain literal
  // would end. Byte 0xFF cannot occur in UTF-8 and turns into U+FFFD, the three bytes EF BF BD;
  // "second" is dropped.
  const auto e = exif_of(
      facts_of(Tiff().ascii(Tiff::Ifd0, 0x0132, std::string("2024\xFF:05\0second", 15)).bytes()));
  ASSERT_TRUE(e.modified);
  EXPECT_EQ(e.modified->date, "2024\xEF\xBF\xBD:05");
}

// Width and height fall back separately: in the third case the text-typed width gives way to 640
// while the height stays absent. LONG and SHORT are both accepted. 65536 does not fit the 16-bit
// orientation and must vanish, not wrap to 0.
TEST(ExifSizeAndOrientation, PixelDimensionsFirstThenImageSize) {
  struct Case {
    const char* name;
    Tiff tiff;
    std::optional<std::uint32_t> w, h;
    std::optional<std::uint16_t> orientation;
  };
  const Case cases[] = {
      {"pixel dimensions win",
       Tiff()
           .longs(Tiff::Exif, 0xA002, {4032})
           .shorts(Tiff::Exif, 0xA003, {3024})
           .longs(Tiff::Ifd0, 0x0100, {640})
           .longs(Tiff::Ifd0, 0x0101, {480})
           .shorts(Tiff::Ifd0, 0x0112, {6}),
       4032, 3024, 6},
      {"image size as fallback",
       Tiff().shorts(Tiff::Ifd0, 0x0100, {640}).shorts(Tiff::Ifd0, 0x0101, {480}), 640, 480,
       std::nullopt},
      {"pixel dimension of a wrong type falls back",
       Tiff().ascii(Tiff::Exif, 0xA002, "4032").longs(Tiff::Ifd0, 0x0100, {640}), 640, std::nullopt,
       std::nullopt},
      {"orientation of 65536 is dropped", Tiff().longs(Tiff::Ifd0, 0x0112, {65536}), std::nullopt,
       std::nullopt, std::nullopt},
      {"orientation in the Exif IFD is not the image's", Tiff().shorts(Tiff::Exif, 0x0112, {3}),
       std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto f = facts_of(c.tiff.bytes());
    EXPECT_EQ(f.width, c.w) << c.name;
    EXPECT_EQ(f.height, c.h) << c.name;
    EXPECT_EQ(f.orientation, c.orientation) << c.name;
  }
}

TEST(ExifReader, ThumbnailIfdIsNeverRead) {
  std::string t = Tiff().shorts(Tiff::Ifd0, 0x0112, {1}).bytes();
  // Point IFD0's next-IFD link at a second IFD holding another orientation.
  const std::string ifd1 = testing::le(1, 2) + testing::le(0x0112, 2) + testing::le(3, 2) +
                           testing::le(1, 4) + testing::le(8, 2) + std::string(2, '\0') +
                           testing::le(0, 4);
  // With a single entry the link sits at 8 + 2 + 12 = 22. It is set to the present length of the
  // block, which is where ifd1 is appended next.
  t.replace(8 + 2 + 12, 4, testing::le(t.size(), 4));
  t += ifd1;
  EXPECT_EQ(facts_of(t).orientation, 1);
}

TEST(ExifReader, BrokenStructuresLeaveFactsAbsentWithoutFailing) {
  const std::string good = Tiff()
                               .shorts(Tiff::Ifd0, 0x0112, {6})
                               .ascii(Tiff::Exif, 0x9003, "2024:05:06 08:00:00")
                               .bytes();
  // The Exif IFD pointer aimed back at IFD0: each IFD is read once.
  std::string loop = Tiff().shorts(Tiff::Ifd0, 0x0112, {6}).longs(Tiff::Ifd0, 0x8769, {8}).bytes();
  // 65535 entries announced, one present.
  std::string many = Tiff().shorts(Tiff::Ifd0, 0x0112, {6}).bytes();
  // Byte 8 holds the entry count. The block is 26 bytes long, so a second entry would start at 22
  // with only 4 bytes left; reading stops there and keeps the first.
  many.replace(8, 2, testing::le(65535, 2));
  // A value whose count is 2^32 - 1 and one whose offset points past the end.
  const std::string huge = Tiff()
                               .raw(Tiff::Ifd0, {0x0132, 2, 0xFFFFFFFF, {}, "abcd"})
                               .raw(Tiff::Ifd0, {0x0110, 2, 8, {0xFFFFFFF0}, {}})
                               .shorts(Tiff::Ifd0, 0x0112, {6})
                               .bytes();
  // parsed says whether the facts hold EXIF dates at all, which a missing orientation alone would
  // not show.
  struct Case {
    const char* name;
    std::string bytes;
    bool parsed;
    std::optional<std::uint16_t> orientation;
  };
  // The IFD0 case keeps exactly 8 bytes, so it passes the length check and fails only when the IFD
  // is looked up. The last case has a mark other than 42 and still parses, since the reader does
  // not check those two bytes.
  const Case cases[] = {
      {"well formed", good, true, 6},
      {"sub-IFD loop", loop, true, 6},
      {"entry count beyond the data", many, true, 6},
      {"huge count and wild offset", huge, true, 6},
      {"cut inside the header", good.substr(0, 7), false, std::nullopt},
      {"IFD0 past the end", good.substr(0, 4) + testing::le(1u << 31, 4), false, std::nullopt},
      {"no byte order", "XX" + good.substr(2), false, std::nullopt},
      {"raw magic", Tiff().magic(0x4F52).shorts(Tiff::Ifd0, 0x0112, {8}).bytes(false), true, 8},
  };
  for (const auto& c : cases) {
    const auto f = facts_of(c.bytes);
    EXPECT_EQ(std::holds_alternative<Ex>(f.dates.facts), c.parsed) << c.name;
    EXPECT_EQ(f.orientation, c.orientation) << c.name;
  }
  // Every prefix of a well-formed block reads without fault.
  for (std::size_t n = 0; n <= good.size(); ++n) (void)facts_of(good.substr(0, n));
}

// The same small TIFF with orientation 3 goes into every container, so a wrong result points at
// the container search and not at the TIFF reader.
TEST(ExifContainers, FoundInJpegPngWebpAndHeifItems) {
  const std::string tiff = Tiff().shorts(Tiff::Ifd0, 0x0112, {3}).bytes();
  using testing::be;
  using testing::box;
  using testing::full_box;
  using testing::le;
  // "CRC!" merely fills the four checksum bytes of each chunk; the test relies on the reader not
  // verifying them.
  const std::string png = "\x89PNG\r\n\x1A\n" + be(13, 4) + "IHDR" + std::string(13, '\0') +
                          "CRC!" + be(tiff.size(), 4) + "eXIf" + tiff + "CRC!" + be(0, 4) + "IEND" +
                          "CRC!";
  const auto riff = [](const std::string& chunk_body) {
    // The size field counts the body without its padding, yet a body of odd length is followed by
    // one NUL to keep chunks on even offsets. The RIFF size adds 4 for "WEBP".
    const std::string chunks = "VP8X" + le(10, 4) + std::string(10, '\0') + "EXIF" +
                               le(chunk_body.size(), 4) + chunk_body +
                               (chunk_body.size() % 2 ? std::string(1, '\0') : "");
    return "RIFF" + le(chunks.size() + 4, 4) + "WEBP" + chunks;
  };
  // A HEIF whose Exif item lies after "meta", found through iinf and iloc
  // (version 1, offsets in the file), and one whose item is in "idat".
  const std::string item = be(6, 4) + std::string("Exif\0\0", 6) + tiff;
  // Item ID 7 ties the two tables together: iinf says it is of type Exif, iloc says where its
  // bytes are. The item opens with a 4-byte count, 6 here, of the bytes to skip before the TIFF
  // header.
  const std::string iinf =
      full_box("iinf", 0, be(1, 2) + full_box("infe", 2, be(7, 2) + be(0, 2) + "Exif"));
  const auto heif = [&](int method) {
    const std::string ftyp = box("ftyp", "heic" + be(0, 4) + "mif1heic");
    // 0x4400 announces 4-byte offsets, 4-byte lengths and no base offset. The method picks what
    // offsets count from: 0 the file, 1 the content of idat.
    const auto iloc_of = [&](std::uint64_t off) {
      return full_box("iloc", 1,
                      be(0x4400, 2) + be(1, 2) + be(7, 2) + be(method, 2) + be(0, 2) + be(1, 2) +
                          be(off, 4) + be(item.size(), 4));
    };
    if (method == 1) {
      const std::string meta = full_box("meta", 0, iinf + iloc_of(0) + box("idat", item));
      return ftyp + meta;
    }
    // The offset depends on the size of meta, which contains the offset. Because it is always 4
    // bytes wide, iloc_of(0) has the final size and can be measured first. The 12 are the box
    // header with version and flags; the 8 added below skip the mdat header.
    const std::size_t meta_size = 12 + iinf.size() + iloc_of(0).size();
    const std::string meta = full_box("meta", 0, iinf + iloc_of(ftyp.size() + meta_size + 8));
    return ftyp + meta + box("mdat", item);
  };
  // The item in two extents, the second before the first in the file and
  // found from a base offset (iloc version 2, 32-bit item IDs).
  const auto heif_split = [&] {
    const std::string ftyp = box("ftyp", "heic" + be(0, 4) + "mif1heic");
    const std::size_t cut = 20;
    const std::string iinf3 =
        full_box("iinf", 1, be(1, 4) + full_box("infe", 3, be(7, 4) + be(0, 2) + "Exif"));
    const auto iloc_of = [&](std::uint64_t base) {
      // 0x4440 adds a 4-byte base offset, to which both extents are relative. The first 20 bytes
      // of the item lie at item.size() - 20 + 3, after the rest of the item and the filler "xyz";
      // the remainder lies at 0. A reader that ignores extent order, or reads straight on, gets a
      // garbled header.
      return full_box("iloc", 2,
                      be(0x4440, 2) + be(1, 4) + be(7, 4) + be(0, 2) + be(0, 2) + be(base, 4) +
                          be(2, 2) + be(item.size() - cut + 3, 4) + be(cut, 4) + be(0, 4) +
                          be(item.size() - cut, 4));
    };
    const std::size_t meta_size = 12 + iinf3.size() + iloc_of(0).size();
    const std::string meta = full_box("meta", 0, iinf3 + iloc_of(ftyp.size() + meta_size + 8));
    return ftyp + meta + box("mdat", item.substr(cut) + "xyz" + item.substr(0, cut));
  };
  // WebP appears twice because the chunk may hold the TIFF directly or behind an "Exif\0\0"
  // prefix.
  const std::pair<const char*, std::string> files[] = {
      {"jpeg", testing::jpeg(tiff, 16, 16)},
      {"png", png},
      {"webp with Exif header", riff(std::string("Exif\0\0", 6) + tiff)},
      {"webp bare", riff(tiff)},
      {"heif in the file", heif(0)},
      {"heif in idat", heif(1)},
      {"heif in two extents", heif_split()},
      {"tiff", tiff},
  };
  for (const auto& [name, bytes] : files) {
    EXPECT_EQ(facts_of(bytes).orientation, 3) << name;
    // Cuts each file at every length. No result is checked, since a cut may or may not leave the
    // orientation readable; the reads only have to finish without a crash or an exception.
    for (std::size_t n = 0; n < bytes.size(); ++n) (void)facts_of(bytes.substr(0, n));
  }
}

}  // namespace
}  // namespace qor_media::metadata
