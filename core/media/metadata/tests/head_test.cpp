/*
 * Pins down what the first bytes of a file say about it. The table tests feed byte strings to
 * sniff, which names a format or nothing, and to judge_head, which answers Media, NotMedia or
 * Unsure. The ReadHead tests then put files on disk and expect the same three verdicts from at
 * most 32 bytes, plus nullopt when nothing can be read. Many inputs hold NUL bytes, so their
 * literals need the `s` suffix to keep their full length.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "qor/media/metadata/head.hpp"
#include "qor/testkit/bytes.hpp"
#include "qor/testkit/files.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace qor_media::metadata {
namespace head_test {
namespace {

using namespace std::string_literals;
using qor_testkit::as_bytes;

// A head of `prefix` followed by filler up to `n` bytes: ftyp boxes need
// twelve.
std::string ftyp(std::string_view brand) {
  // The size field says 24 bytes, but with a four-letter brand the string has 16, like a head cut
  // from a longer box. "ftyp" has to be a literal of its own: "f" is a hex digit and would
  // otherwise become part of the \x18 escape.
  return "\0\0\0\x18"s + "ftyp" + std::string(brand) + "\0\0\0\0"s;
}

TEST(Sniff, SignaturesInTableOrder) {
  struct Case {
    std::string head;
    std::optional<Sniffed> kind;
  };
  // Near misses stand beside the hits: a RIFF head needs all of "WEBP", and a brand needs all four
  // letters. A complete but unknown brand, zzzz, still counts as Mp4.
  const Case cases[] = {
      {"", std::nullopt},
      {"\xFF\xD8"s, std::nullopt},  // the JPEG signature needs its third byte
      {"\xFF\xD8\xFF"s, Sniffed::Jpeg},
      {"\xFF\xD8\xFF\xE1xxxxExif"s, Sniffed::Jpeg},
      {"\x89PN"s, std::nullopt},
      {"\x89PNG"s, Sniffed::Png},  // four bytes are enough
      {"GIF89a"s, Sniffed::Gif},
      {"RIFF\x10\0\0\0WEBPVP8 "s, Sniffed::Webp},
      {"RIFF\x10\0\0\0WEB"s, std::nullopt},
      {"II*\0\x08\0\0\0"s, Sniffed::Tiff},
      {"MM\0*\0\0\0\x08"s, Sniffed::Tiff},
      {ftyp("isom"), Sniffed::Mp4},
      {ftyp("mp42"), Sniffed::Mp4},
      {ftyp("M4V "), Sniffed::Mp4},
      {ftyp("qt  "), Sniffed::QuickTime},
      {ftyp("heic"), Sniffed::Heif},
      {ftyp("mif1"), Sniffed::Heif},
      {ftyp("avif"), Sniffed::Avif},
      {ftyp("crx "), Sniffed::Cr3},
      {ftyp("3gp4"), Sniffed::ThreeGp},
      {ftyp("3g2a"), Sniffed::ThreeGp},
      {ftyp("zzzz"), Sniffed::Mp4},
      {"\0\0\0\x18"
       "ftypqt "s,
       std::nullopt},  // the brand is cut short
      {"\0\0\0\x18"
       "ftop"
       "qt  "s,
       std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sniff(as_bytes(c.head)), c.kind) << ::testing::PrintToString(c.head);
  }
}

// Media needs a known signature. NotMedia takes either a known signature of another kind or bytes
// that read as text, and whatever fits neither is Unsure.
TEST(JudgeHead, MediaNotMediaAndUnsure) {
  using J = HeadJudgement;
  struct Case {
    std::string head;
    J judgement;
  };
  const std::string cut_euro = "price \xE2\x82"s;  // "€" cut after two of its three bytes
  // A character cut off at the very end is accepted, since a head of fixed length can split one,
  // but the same two bytes followed by more text are broken. RIFF alone decides nothing: AVI is
  // media and WAVE is not. Some literals are split so that a following letter such as "e" or "b"
  // isn't read as part of a hex escape.
  const Case cases[] = {
      {"", J::Unsure},
      {"\xFF\xD8"s, J::Unsure},
      {"\xFF\xD8\xFF"s, J::Media},
      {ftyp("isom"), J::Media},
      {"\x1A\x45\xDF\xA3\x01\0\0\0"s, J::Media},  // Matroska, WebM
      {"RIFF\x10\0\0\0"
       "AVI LIST"s,
       J::Media},
      {"\x30\x26\xB2\x75\x8E\x66\xCF\x11"s, J::Media},  // ASF
      {"FUJIFILMCCD-RAW "s, J::Media},
      {"\0\0\x01\xBA"s, J::Media},
      {"%PDF-1.7\n"s, J::NotMedia},
      {"%PDF"s, J::NotMedia},  // cut short it is still plain text
      {"PK\x03\x04\x14\0\0\0"s, J::NotMedia},
      {"PK\x05\x06"s, J::NotMedia},
      {"MZ"s, J::NotMedia},
      {"MZ\x90"s, J::NotMedia},
      {"\x1F\x8B\x08"s, J::NotMedia},
      {"ID3"s, J::NotMedia},
      {"\x7F"
       "ELF\x02\x01\x01"s,
       J::NotMedia},
      {"Rar!\x1A\x07"s, J::NotMedia},
      {"7z\xBC\xAF\x27\x1C\0\x04"s, J::NotMedia},
      {"SQLite format 3\0\x10\0"s, J::NotMedia},
      {"SQLite format 3"s, J::NotMedia},  // without its NUL: still text
      {"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"s, J::NotMedia},
      {"{\\rtf1\\ansi"s, J::NotMedia},
      {"OggS\0\x02"s, J::NotMedia},
      {"fLaC\0\0\0\x22"s, J::NotMedia},
      {"RIFF\x24\0\0\0WAVEfmt "s, J::NotMedia},
      {"Hello, world.\r\n\tIndented\n"s, J::NotMedia},
      {"x"s, J::NotMedia},
      {"\x01"s, J::Unsure},
      {"\xFF\xFEH\0i\0"s, J::NotMedia},  // UTF-16 byte-order marks
      {"\xFE\xFF\0H\0i"s, J::NotMedia},
      {"\xEF\xBB\xBFtext"s, J::NotMedia},
      {"\xEF\xBB\xBF"s, J::NotMedia},
      {"Gr\xC3\xBC\xC3\x9F"
       "e"s,
       J::NotMedia},
      {cut_euro, J::NotMedia},
      {"\xE2\x82"s, J::NotMedia},      // nothing valid before the cut character
      {"\xE2\x82 x"s, J::Unsure},      // broken inside, not cut at the end
      {"ab\xC0\xAF"s, J::Unsure},      // an overlong form
      {"ab\xED\xA0\x80"s, J::Unsure},  // a surrogate
      {"ab\x80"s, J::Unsure},
      {"a\x01"
       "b\xE2\x82"s,
       J::Unsure},                 // the valid part holds a control character
      {"a\xC2\x85z"s, J::Unsure},  // a C1 control
      {"del\x7F"s, J::Unsure},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(judge_head(as_bytes(c.head)), c.judgement) << ::testing::PrintToString(c.head);
  }
}

// NUL is valid UTF-8, so validity alone doesn't make text. The first 30 characters are plain, the
// NUL sits at index 30, and replacing just that byte turns the verdict around.
TEST(JudgeHead, ThirtyTwoBytesOfValidUtf8WithANulAreUnsure) {
  std::string head = "plain text with one NUL here: ";
  head += '\0';
  head += 'x';
  ASSERT_EQ(head.size(), 32u);
  EXPECT_EQ(judge_head(as_bytes(head)), HeadJudgement::Unsure);
  head[30] = ' ';
  EXPECT_EQ(judge_head(as_bytes(head)), HeadJudgement::NotMedia);
}

TEST(IsTextChar, ControlsAreNotText) {
  // Of the 32 lowest codes only tab, line feed and carriage return pass.
  for (char32_t c = 0; c < 0x20; ++c) {
    EXPECT_EQ(is_text_char(c), c == U'\t' || c == U'\n' || c == U'\r') << static_cast<unsigned>(c);
  }
  // Covers DEL and the C1 controls. The next code, U+00A0, is already text and is checked below.
  for (char32_t c = 0x7F; c <= 0x9F; ++c) EXPECT_FALSE(is_text_char(c)) << static_cast<unsigned>(c);
  for (const char32_t c : {U' ', U'~', U'\u00A0', U'\u00FF', U'\u20AC', U'\uFFFD', U'\U0001F600'}) {
    EXPECT_TRUE(is_text_char(c)) << static_cast<unsigned>(c);
  }
}

// gtest builds a new fixture object for each test, so each one starts with an empty folder of its
// own.
class ReadHead : public ::testing::Test {
 protected:
  std::filesystem::path file(const std::string& name, const std::string& bytes) {
    const auto p = dir_.path() / name;
    qor_testkit::write_file(p, bytes);
    return p;
  }
  qor_testkit::TempDir dir_{"qor-media"};
};

TEST_F(ReadHead, JudgesAtMostTheFirst32Bytes) {
  EXPECT_EQ(read_head(file("a.jpg", "\xFF\xD8\xFF\xE0"s + std::string(100'000, '\xAB'))),
            HeadJudgement::Media);
  // Text for 32 bytes, then binary: only the text is seen.
  EXPECT_EQ(read_head(file("b.jpg", std::string(32, 'a') + std::string(100, '\0'))),
            HeadJudgement::NotMedia);
  // Together with b.jpg this fixes the limit at exactly 32: here the first NUL is at index 31 and
  // is seen, there it is at index 32 and is not.
  EXPECT_EQ(read_head(file("c.jpg", std::string(31, 'a') + std::string(100, '\0'))),
            HeadJudgement::Unsure);
  // A file shorter than the limit is judged by the bytes it has.
  EXPECT_EQ(read_head(file("d.jpg", "\xFF\xD8")), HeadJudgement::Unsure);
}

TEST_F(ReadHead, EmptyIsUnsureUnreadableIsNothing) {
  // An empty file was read successfully, so it gets a verdict. nullopt is kept for files that
  // couldn't be read.
  EXPECT_EQ(read_head(file("empty.jpg", "")), HeadJudgement::Unsure);
  EXPECT_EQ(read_head(dir_.path() / "missing.jpg"), std::nullopt);
  // Opens, but cannot be read.
  std::filesystem::create_directory(dir_.path() / "folder.jpg");
  EXPECT_EQ(read_head(dir_.path() / "folder.jpg"), std::nullopt);
}

// Opening a pipe for reading normally waits until a writer appears. There is none here, so a
// blocking open would hang the test instead of failing it.
TEST_F(ReadHead, AFifoIsRefusedWithoutBlocking) {
  const auto p = dir_.path() / "pipe.jpg";
  ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
  EXPECT_EQ(read_head(p), std::nullopt);
}

}  // namespace
}  // namespace head_test
}  // namespace qor_media::metadata
