// Kind, MIME type and extension by content and name, and which reader runs.
#include <gtest/gtest.h>

#include <string>

#include "media_bytes.hpp"
#include "qor/media/metadata/facts.hpp"
#include "qor/testkit/files.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace qor_media::metadata {
namespace {

using namespace std::string_literals;
using testing::Tiff;

// EXIF of a portrait photo stored turned (orientation 6), 4032 by 3024.
std::string turned_portrait() {
  // The orientation goes to IFD0 and the pixel sizes to the Exif IFD, which bytes() links in
  // because it is not empty. bytes() returns its own string, so nothing refers to the temporary
  // Tiff afterwards.
  return Tiff()
      .shorts(Tiff::Ifd0, 0x0112, {6})
      .longs(Tiff::Exif, 0xA002, {4032})
      .longs(Tiff::Exif, 0xA003, {3024})
      .bytes();
}

class ReadFacts : public ::testing::Test {
 protected:
  // Writes the bytes under the given name in the test's own directory. The name matters as much as
  // the content, because its extension takes part in the result.
  std::filesystem::path put(const std::string& name, const std::string& bytes) {
    const auto p = dir_.path() / name;
    qor_testkit::write_file(p, bytes);
    return p;
  }
  qor_testkit::TempDir dir_{"qor-media-facts"};
};

TEST_F(ReadFacts, FrameHeaderSizeBeatsExifAndOrientationStays) {
  const std::string tiff = turned_portrait();
  // The frame header says 3024 by 4032 and the EXIF 4032 by 3024, so swapped numbers would show
  // that the wrong source won. Orientation 6 is reported as stored and does not turn the size.
  const auto f = read_facts(put("IMG_1.JPG", testing::jpeg(tiff, 3024, 4032)));
  EXPECT_EQ(f.width, 3024u);
  EXPECT_EQ(f.height, 4032u);
  EXPECT_EQ(f.orientation, 6);
  EXPECT_EQ(f.mime, "image/jpeg");
  EXPECT_EQ(f.media, MediaKind::Photo);
  EXPECT_TRUE(std::holds_alternative<qor_media::metadata::FileDates::Exif>(f.dates.facts));
}

TEST_F(ReadFacts, ContentFirstThenName) {
  const std::string png = "\x89PNG\r\n\x1A\n"s + std::string(24, '\0');
  const std::string tiff = Tiff().shorts(Tiff::Ifd0, 0x0112, {8}).bytes();
  // With another magic number than 42 the content is not recognised as TIFF, so it depends on the
  // name whether the EXIF is read.
  const std::string orf = Tiff().magic(0x4F52).shorts(Tiff::Ifd0, 0x0112, {8}).bytes();
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::string_view> mime, ext;
    MediaKind media;
    bool exif_dates;
  };
  // PNG content overrules a .jpg name, yet TIFF content gives way to a RAW extension, since such
  // files are TIFF inside. The same orf bytes named .txt yield no dates and the default kind,
  // Photo. Empty files show what the name alone decides, including aliases such as hif for heic
  // and jpe for jpeg.
  const Case cases[] = {
      {"IMG_1.jpg", png, "image/png", "png", MediaKind::Photo, false},
      {"a.mov", "not a movie at all, just words", "video/quicktime", "mov", MediaKind::Video,
       false},
      {"x.DNG", tiff, "image/x-adobe-dng", "dng", MediaKind::Raw, true},
      {"x.nef", tiff, std::nullopt, "nef", MediaKind::Raw, true},
      {"x.tif", tiff, "image/tiff", "tiff", MediaKind::Photo, true},
      {"x.orf", orf, std::nullopt, "orf", MediaKind::Raw, true},  // unsniffed RAW: EXIF still read
      {"x.txt", orf, std::nullopt, std::nullopt, MediaKind::Photo, false},
      {"b.M4V", "", "video/mp4", "mp4", MediaKind::Video, false},
      {"c.webm", "", std::nullopt, std::nullopt, MediaKind::Video, false},
      {"d.hif", "", "image/heic", "heic", MediaKind::Photo, false},
      {"e.jpe", "", "image/jpeg", "jpeg", MediaKind::Photo, false},
      {".mov", "", std::nullopt, std::nullopt, MediaKind::Photo,
       false},  // a hidden name, no extension
  };
  for (const auto& c : cases) {
    const auto f = read_facts(put(c.name, c.bytes));
    EXPECT_EQ(f.mime, c.mime) << c.name;
    EXPECT_EQ(f.ext, c.ext) << c.name;
    EXPECT_EQ(f.media, c.media) << c.name;
    EXPECT_EQ(std::holds_alternative<qor_media::metadata::FileDates::Exif>(f.dates.facts),
              c.exif_dates)
        << c.name;
    // The orientation of 8 is in the structure itself, so finding it proves that the EXIF was
    // parsed and not just labelled.
    if (c.exif_dates) {
      EXPECT_EQ(f.orientation, 8) << c.name;
    } else {
      EXPECT_TRUE(std::holds_alternative<qor_media::metadata::FileDates::Nothing>(f.dates.facts))
          << c.name;
    }
  }
}

TEST_F(ReadFacts, NamedAndGivenExtensions) {
  // The stored name says nothing about the kind, and the TIFF has an empty IFD0, so differences
  // below come from the name or extension passed in.
  const auto part = put("0123abcd.part", Tiff().bytes());
  EXPECT_EQ(read_facts_named(part, "DSC_1.NEF").ext, "nef");
  EXPECT_EQ(read_facts_ext(part, "dng").mime, "image/x-adobe-dng");
  EXPECT_EQ(read_facts_ext(part, "").mime, "image/tiff");
  // A file that cannot be opened still gets its type from the name and simply has no dates.
  const auto missing = read_facts(dir_.path() / "gone.mov");
  EXPECT_EQ(missing.mime, "video/quicktime");
  EXPECT_TRUE(std::holds_alternative<qor_media::metadata::FileDates::Nothing>(missing.dates.facts));
}

TEST_F(ReadFacts, BytesInHandGiveTheFactsTheFileGives) {
  const std::string tiff = turned_portrait();
  const std::string png = "\x89PNG\r\n\x1A\n"s + std::string(24, '\0');
  const std::pair<const char*, std::string> cases[] = {
      {"IMG_1.JPG", testing::jpeg(tiff, 3024, 4032)},
      {"IMG_2.jpg", png},
      {"x.DNG", tiff},
      {"x.orf", Tiff().magic(0x4F52).shorts(Tiff::Ifd0, 0x0112, {8}).bytes()},
      {"a.mov", "not a movie at all, just words"},
      {"b.M4V", ""},
      {".mov", ""},
  };
  // The table covers each way to a result: content, name, both, and neither. Both calls get the
  // same path, so only the source of the bytes differs.
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    const auto path = put(name, bytes);
    const FileFacts from_file = read_facts(path);
    MemorySource src(testing::bytes_of(bytes));
    const FileFacts in_hand = read_facts(src, path);
    EXPECT_EQ(in_hand.mime, from_file.mime);
    EXPECT_EQ(in_hand.ext, from_file.ext);
    EXPECT_EQ(in_hand.media, from_file.media);
    EXPECT_EQ(in_hand.width, from_file.width);
    EXPECT_EQ(in_hand.height, from_file.height);
    EXPECT_EQ(in_hand.orientation, from_file.orientation);
    EXPECT_EQ(in_hand.duration_ms, from_file.duration_ms);
    EXPECT_EQ(in_hand.lat_e7, from_file.lat_e7);
    // Compares which alternative is held, not the dates inside it.
    EXPECT_EQ(in_hand.dates.facts.index(), from_file.dates.facts.index());
  }
  // The JPEG's facts were read, not only its kind.
  MemorySource jpeg_src(testing::bytes_of(cases[0].second));
  // Equal results above could also mean that both calls found nothing, so the JPEG is checked
  // against known numbers.
  const FileFacts jpeg = read_facts(jpeg_src, cases[0].first);
  EXPECT_EQ(jpeg.width, 3024u);
  EXPECT_EQ(jpeg.orientation, 6);
}

TEST(JpegFrame, MarkersWalkedUntilAFrameHeader) {
  using testing::be;
  // The length of 17 counts itself: 2 + 1 for the precision + 4 for the size + 10. Height is
  // stored before width, so 480 then 640 must come back as 640 by 480.
  const std::string sof =
      "\xFF\xC2"s + be(17, 2) + "\x08"s + be(480, 2) + be(640, 2) + std::string(10, '\0');
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
  };
  // D0 and 01 stand alone without a length, and extra FF bytes before a marker are padding. C4
  // lies among the frame header codes but is a table, so it must be skipped. A length below 2
  // cannot even cover itself. The cut case keeps eight bytes and so ends inside the width.
  const Case cases[] = {
      {"progressive", "\xFF\xD8"s + sof, std::pair{640u, 480u}},
      {"fill bytes and restart markers", "\xFF\xD8\xFF\xFF\xFF\xD0\xFF\x01"s + sof,
       std::pair{640u, 480u}},
      {"segments skipped", "\xFF\xD8\xFF\xE0"s + be(6, 2) + "JFIF" + "\xFF\xC4"s + be(2, 2) + sof,
       std::pair{640u, 480u}},
      {"start of scan first", "\xFF\xD8\xFF\xDA"s + be(2, 2) + sof, std::nullopt},
      {"not a marker", "\xFF\xD8\x00"s + sof, std::nullopt},
      {"length below 2", "\xFF\xD8\xFF\xE0"s + be(1, 2) + sof, std::nullopt},
      {"cut in the frame header", "\xFF\xD8"s + sof.substr(0, 8), std::nullopt},
      {"not a JPEG", "\xFF\xD9"s + sof, std::nullopt},
  };
  for (const auto& c : cases) {
    MemorySource src(testing::bytes_of(c.bytes));
    EXPECT_EQ(jpeg_frame_size(src), c.size) << c.name;
  }
}

}  // namespace
}  // namespace qor_media::metadata
