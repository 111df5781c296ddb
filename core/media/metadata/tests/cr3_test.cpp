// CR3 blocks and camera make, model and serial.
#include <gtest/gtest.h>

#include <string>

#include "media_bytes.hpp"
#include "qor/media/metadata/facts.hpp"
#include "qor/testkit/files.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace qor_media::metadata {
namespace {

using namespace std::string_literals;
using testing::be;
using testing::box;
using testing::bytes_of;
using testing::Tiff;
using Ex = qor_media::metadata::FileDates::Exif;

const std::string kCanonUuid = "\x85\xC0\xB6\x87\x82\x0F\x11\xE0\x81\x11\xF4\xCE\x46\x2B\x6A\x48"s;

// Each CMT block is a complete TIFF with its own header and byte order. Exif tags such as 0x9003
// therefore stand in the first IFD of CMT2, which is why the tests below add them under Ifd0.
std::string cr3(const std::string& cmt1, const std::string& cmt2) {
  const std::string ftyp = box("ftyp", "crx "s + be(1, 4) + "crx isom");
  return ftyp + box("moov", box("uuid", kCanonUuid + box("CMT1", cmt1) + box("CMT2", cmt2)));
}

// The trailing space and the padding NULs give the trimming something to remove. The orientation
// is present so that the test expecting none from CR3 cannot pass merely for lack of a tag.
const std::string kCmt1 = Tiff()
                              .ascii(Tiff::Ifd0, 0x010F, "Canon ")
                              .ascii(Tiff::Ifd0, 0x0110, "Canon EOS R5\0\0\0\0"s)
                              .ascii(Tiff::Ifd0, 0x0132, "2024:05:06 10:00:00")
                              .shorts(Tiff::Ifd0, 0x0112, {6})
                              .bytes();

TEST(Cr3, DateTimeWithoutDateTimeOriginalGivesOnlyModified) {
  // CMT2 is written in the other byte order from CMT1, so each block has to be read by its own
  // order mark.
  const std::string cmt2 =
      Tiff().ascii(Tiff::Ifd0, 0x9290, "25").ascii(Tiff::Ifd0, 0xA431, "   ").bytes(false);
  FileFacts f;
  read_cr3(bytes_of(cr3(kCmt1, cmt2)), f);
  const auto& e = std::get<Ex>(f.dates.facts);
  EXPECT_FALSE(e.taken);
  EXPECT_FALSE(e.digitized);
  ASSERT_TRUE(e.modified);
  EXPECT_EQ(e.modified->date, "2024:05:06 10:00:00");
  EXPECT_EQ(e.modified->subsec, "25");  // matched by number, from the other block
  EXPECT_EQ(e.gps_ms, std::nullopt);
}

TEST(Cr3, FieldsInReaderOrderAcrossBlocks) {
  const std::string cmt2 = Tiff().ascii(Tiff::Ifd0, 0x9003, "2024:05:06 09:59:59").bytes();
  const auto pairs = cr3_ascii_fields(bytes_of(cr3(kCmt1, cmt2)));
  // Three texts from CMT1 and one from CMT2; the orientation is a SHORT and is left out. Trimming
  // is not done at this level: the space after "Canon" stays, while the model ends at its first
  // NUL.
  ASSERT_EQ(pairs.size(), 4u);
  EXPECT_EQ(pairs[0], (std::pair<std::uint16_t, std::string>{0x010F, "Canon "}));
  EXPECT_EQ(pairs[1].second, "Canon EOS R5");
  EXPECT_EQ(pairs[3].first, 0x9003);
  // A broken block is skipped; the other still counts.
  EXPECT_EQ(cr3_ascii_fields(bytes_of(cr3("junk", cmt2))).size(), 1u);
}

TEST(Cr3, ManyFieldsNamingOneLongTextKeepABoundedSum) {
  // The shared text starts after the 8-byte header, the 2-byte count, 1000 entries of 12 bytes and
  // the 4-byte link: at 12,014.
  const std::uint64_t n = 1000, data = 8 + 2 + 12 * n + 4;
  std::string t = "MM\0\x2a"s + be(8, 4) + be(n, 2);
  for (std::uint64_t i = 0; i < n; ++i) t += be(0x0132, 2) + be(2, 2) + be(60000, 4) + be(data, 4);
  t += be(0, 4) + std::string(60000, 'A');
  const auto pairs = cr3_ascii_fields(bytes_of(cr3(t, "")));
  std::size_t total = 0;
  for (const auto& p : pairs) total += p.second.size();
  EXPECT_FALSE(pairs.empty());
  // Keeping a copy for every entry would take 60,000,000 bytes from a block of about 72,000. One
  // MiB leaves room for at most 17 full copies.
  EXPECT_LE(total, std::size_t{1} << 20);
}

TEST(Cr3, ReadFromAFileWithinItsFirstBytes) {
  qor_testkit::TempDir dir("qor-media-cr3");
  const auto path = dir.path() / "IMG_0001.CR3";
  qor_testkit::write_file(
      path, cr3(kCmt1, Tiff().ascii(Tiff::Ifd0, 0x9003, "2024:05:06 09:59:59").bytes()) +
                box("mdat", std::string(1 << 16, '\0')));
  const auto f = read_facts(path);
  EXPECT_EQ(f.media, MediaKind::Raw);
  EXPECT_EQ(f.mime, "image/x-canon-cr3");
  EXPECT_EQ(f.ext, "cr3");
  EXPECT_EQ(f.orientation, std::nullopt);  // none read from CR3
  ASSERT_TRUE(std::get<Ex>(f.dates.facts).taken);
  EXPECT_EQ(std::get<Ex>(f.dates.facts).taken->date, "2024:05:06 09:59:59");
}

// Values made only of spaces count as absent, and when no tag is left the whole result is absent
// instead of an empty CameraTags. The first case has no ending and must be known by its "crx "
// brand; the second has no ftyp box, so only the ending can tell.
TEST(CameraTags, TrimmedAndEmptyIsAbsent) {
  const std::string cmt2 = Tiff().ascii(Tiff::Ifd0, 0xA431, "   ").bytes();
  const std::string jpeg_tiff = Tiff()
                                    .ascii(Tiff::Ifd0, 0x010F, "NIKON CORPORATION  ")
                                    .ascii(Tiff::Ifd0, 0x0110, "Z 6")
                                    .ascii(Tiff::Exif, 0xA431, "0012345 ")
                                    .bytes();
  struct Case {
    const char* name;
    std::string bytes;
    std::string ending;
    std::optional<CameraTags> tags;
  };
  const Case cases[] = {
      {"cr3", cr3(kCmt1, cmt2), "", CameraTags{"Canon", "Canon EOS R5", std::nullopt}},
      {"cr3 by its ending", box("moov", box("uuid", kCanonUuid + box("CMT1", kCmt1))), "cr3",
       CameraTags{"Canon", "Canon EOS R5", std::nullopt}},
      {"jpeg", testing::jpeg(jpeg_tiff, 8, 8), "jpg",
       CameraTags{"NIKON CORPORATION", "Z 6", "0012345"}},
      {"only spaces", testing::jpeg(Tiff().ascii(Tiff::Ifd0, 0x010F, "  ").bytes(), 8, 8), "jpg",
       std::nullopt},
      {"no exif", testing::jpeg("", 8, 8), "jpg", std::nullopt},
      {"not media", "hello", "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = camera_tags(bytes_of(c.bytes), c.ending);
    EXPECT_EQ(got, c.tags) << c.name;
  }
}

}  // namespace
}  // namespace qor_media::metadata
