// The movie reader over boxes built to show one case each, and over sparse
// files as large as real videos.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "media_bytes.hpp"
#include "qor/media/metadata/bmff.hpp"
#include "qor/media/metadata/facts.hpp"
#include "qor/testkit/files.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace qor_media::metadata {
namespace {

using namespace std::string_literals;
using testing::be;
using testing::box;
using testing::full_box;
using Qt = qor_media::metadata::FileDates::QuickTime;

// A 20-byte box naming the "qt  " brand. The cases put it in front of the movie box, and the
// video/quicktime type expected further down rests on it.
const std::string kFtyp = box("ftyp", "qt  "s + be(0, 4) + "qt  ");
// Still below 2^32, so the same value fits the 32-bit field of a version 0 header. Taking off the
// 2,082,844,800 seconds between 1904 and 1970 leaves 1,714,982,400, which times 1000 is
// kCreatedMs.
constexpr std::uint64_t kCreated = 3'797'827'200;  // 2024-05-06 08:00:00 UTC, in seconds since 1904
constexpr std::int64_t kCreatedMs = 1'714'982'400'000;

// Version 0 stores times and duration in 32 bits. The creation value is written a second time as
// the modification time, and be() keeps just the low four bytes of what it is given.
std::string mvhd0(std::uint64_t creation, std::uint32_t timescale, std::uint32_t duration) {
  return full_box("mvhd", 0,
                  be(creation, 4) + be(creation, 4) + be(timescale, 4) + be(duration, 4) +
                      std::string(80, '\0'));
}
// Version 1 widens both times and the duration to 64 bits while the timescale stays at 32, so
// every field after the first time sits at another offset than in version 0.
std::string mvhd1(std::uint64_t creation, std::uint32_t timescale, std::uint64_t duration) {
  return full_box("mvhd", 1,
                  be(creation, 8) + be(creation, 8) + be(timescale, 4) + be(duration, 8) +
                      std::string(80, '\0'));
}
std::string tkhd(int version, std::uint32_t w, std::uint32_t h) {
  // Offset of the width within the payload, counted from the version and flags. full_box() writes
  // those four bytes itself, hence the at - 4 zeros. Sizes are 16.16 fixed point, so 1920 is
  // stored as 1920 << 16.
  const std::size_t at = version == 1 ? 88 : 76;
  return full_box(
      "tkhd", version,
      std::string(at - 4, '\0') + be(std::uint64_t{w} << 16, 4) + be(std::uint64_t{h} << 16, 4));
}
// Builds the pair of tables the reader must join: "keys" lists the names, and "ilst" holds one
// item per name whose box type is the 1-based index of its key. The second pair therefore becomes
// an item of type 00 00 00 02.
std::string keys_meta(const std::vector<std::pair<std::string, std::string>>& kv,
                      bool with_hdlr = true) {
  std::string keys = be(kv.size(), 4);
  std::string items;
  for (std::size_t i = 0; i < kv.size(); ++i) {
    keys += be(8 + kv[i].first.size(), 4) + "mdta" + kv[i].first;
    // The "data" box starts with a type indicator of 1, for UTF-8 text, and a zero locale. The
    // value begins after these eight bytes.
    items += box(be(i + 1, 4), box("data", be(1, 4) + be(0, 4) + kv[i].second));
  }
  const std::string body = box("keys", be(0, 4) + keys) + box("ilst", items);
  // The two layouts differ in their first bytes: here a child box follows the header at once,
  // while the other form has four bytes of version and flags first. A reader that assumes one of
  // them misreads the other.
  if (with_hdlr) return box("meta", box("hdlr", std::string(24, '\0')) + body);
  return full_box("meta", 0, body);
}
// The text is preceded by two 16-bit fields, its length and a language code, which are not part of
// the coordinates.
std::string udta_xyz(const std::string& text) {
  return box("udta", box("\xA9xyz", be(text.size(), 2) + be(0x15C7, 2) + text));
}

// The source is built over the bytes of `file` without a copy made here, so the string has to live
// until read_movie returns. The facts are returned by value.
FileFacts movie_of(const std::string& file) {
  MemorySource src(testing::bytes_of(file));
  FileFacts f;
  read_movie(src, f);
  return f;
}

// std::get throws if the dates are not QuickTime ones, so a wrong alternative fails the test. The
// result refers into `f`, so pass a named object and not a temporary.
const Qt& qt_of(const FileFacts& f) { return std::get<Qt>(f.dates.facts); }

TEST(MovieHeader, CreationDurationAndSize) {
  struct Case {
    const char* name;
    std::string moov;
    std::optional<std::int64_t> created;
    std::optional<std::uint64_t> duration;
    std::optional<std::uint32_t> width, height;
  };
  // Durations are units * 1000 / timescale: 1500 at 600 per second gives 2500 ms. A zero timescale
  // or a product past 64 bits yields no duration but leaves the creation time standing, and the
  // reverse holds for a creation time that overflows. In the last case the box ends right after
  // the width, since 4 + 72 + 4 bytes leave no room for a height.
  const Case cases[] = {
      {"version 0", mvhd0(kCreated, 600, 1500) + box("trak", tkhd(0, 1920, 1080)), kCreatedMs, 2500,
       1920, 1080},
      {"version 1", mvhd1(kCreated, 1000, 1ull << 40) + box("trak", tkhd(1, 3840, 2160)),
       kCreatedMs, (1ull << 40), 3840, 2160},
      {"creation 0", mvhd0(0, 600, 600), std::nullopt, 1000, std::nullopt, std::nullopt},
      {"timescale 0", mvhd0(kCreated, 0, 600), kCreatedMs, std::nullopt, std::nullopt,
       std::nullopt},
      {"duration * 1000 past 64 bits", mvhd1(kCreated, 1, ~0ull), kCreatedMs, std::nullopt,
       std::nullopt, std::nullopt},
      {"creation ms past 64 bits", mvhd1(~0ull, 1, 1), std::nullopt, 1000, std::nullopt,
       std::nullopt},
      {"cut before the creation time", full_box("mvhd", 0, "\0\0"s), std::nullopt, std::nullopt,
       std::nullopt, std::nullopt},
      {"first track with a size gives it",
       box("trak", tkhd(0, 0, 0)) + box("trak", tkhd(0, 640, 480)) + box("trak", tkhd(0, 320, 240)),
       std::nullopt, std::nullopt, 640, 480},
      {"width without height is no size",
       box("trak", full_box("tkhd", 0, std::string(72, '\0') + be(640 << 16, 4))), std::nullopt,
       std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto f = movie_of(kFtyp + box("moov", c.moov));
    EXPECT_EQ(qt_of(f).created_ms, c.created) << c.name;
    EXPECT_EQ(f.duration_ms, c.duration) << c.name;
    EXPECT_EQ(f.width, c.width) << c.name;
    EXPECT_EQ(f.height, c.height) << c.name;
  }
}

TEST(MovieMetadata, KeysThenItemsLastValueWins) {
  const auto f = movie_of(
      kFtyp +
      box("moov", keys_meta({{"com.apple.quicktime.creationdate", "2024-05-06T10:00:00+0200"},
                             {"com.apple.quicktime.make", "Phone"},
                             {"com.apple.quicktime.creationdate", "2024-05-06T10:00:01+0200"}})));
  // The key occurs twice, and the later item replaces the earlier one, which is a second older.
  EXPECT_EQ(qt_of(f).creation_text, "2024-05-06T10:00:01+0200");
  // An ISO "meta" with version and flags reads the same.
  const auto g =
      movie_of(kFtyp + box("moov", keys_meta({{"com.apple.quicktime.creationdate", "x"}}, false)));
  EXPECT_EQ(qt_of(g).creation_text, "x");
  // Keys inside the user data, as ffmpeg writes them, count the same and
  // their location beats the user data's own.
  const std::string xyz = "+51.5007-000.1246/";
  const auto h = movie_of(
      kFtyp +
      box("moov",
          box("udta", box("\xA9xyz", be(xyz.size(), 2) + be(0, 2) + xyz) +
                          keys_meta({{"com.apple.quicktime.creationdate", "y"},
                                     {"com.apple.quicktime.location.ISO6709", "+1.0+2.0/"}}))));
  EXPECT_EQ(qt_of(h).creation_text, "y");
  // Degrees are scaled by 10^7, so +1.0 is 10000000. The user data's own text would have given
  // 515007000.
  EXPECT_EQ(h.lat_e7, 10000000);
}

TEST(MovieMetadata, MetaLocationBeatsUserDataWhicheverComesFirst) {
  const std::string meta =
      keys_meta({{"com.apple.quicktime.location.ISO6709", "+40.7484-073.9857+010.000/"}});
  const std::string udta = udta_xyz("+51.5007-000.1246/");
  // Both orders are tried because a reader that simply kept the first or the last location would
  // pass one of them.
  for (const auto& moov : {meta + udta, udta + meta}) {
    const auto f = movie_of(kFtyp + box("moov", moov));
    EXPECT_EQ(f.lat_e7, 407484000);
    EXPECT_EQ(f.lon_e7, -739857000);
  }
  // Between two user data boxes the first location stays, the opposite of the rule for repeated
  // keys.
  const auto u = movie_of(kFtyp + box("moov", udta + udta_xyz("+10.0+010.0/")));
  EXPECT_EQ(u.lat_e7, 515007000);
  EXPECT_EQ(u.lon_e7, -1246000);
}

TEST(Iso6709, ReadAndRefused) {
  struct Case {
    const char* text;
    std::optional<std::pair<std::int64_t, std::int64_t>> point;
  };
  // Signs separate the numbers, so the leading one is required, while the closing slash, the
  // altitude and outer spaces are optional. Digits past the seventh are cut and not rounded:
  // 73.98576999 ends in 699, not 700. An empty fraction is accepted, an empty whole part is not,
  // and twenty nines must be refused without wrapping round.
  const Case cases[] = {
      {"+40.7484-073.9857+010.000/", std::pair{407484000LL, -739857000LL}},
      {"+40.7484-073.9857/", std::pair{407484000LL, -739857000LL}},
      {" +40.7484-073.98576999 ", std::pair{407484000LL, -739857699LL}},
      {"+90-180", std::pair{900000000LL, -1800000000LL}},
      {"40.7484-073.9857/", std::nullopt},
      {"+91.0+000.0/", std::nullopt},
      {"+40.7484", std::nullopt},
      {"+40.-073.9857", std::pair{400000000LL, -739857000LL}},
      {"+.5-073.9857", std::nullopt},
      {"+4a.0-073.9857", std::nullopt},
      {"+99999999999999999999-0", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_iso6709(c.text), c.point) << c.text;
  // Five decimals are padded to seven, which adds two zeros.
  EXPECT_EQ(decimal_e7("-073.98576"), -739857600);
}

TEST(MovieBoxes, HeadersThatLieStopTheWalk) {
  const std::string moov = box("moov", mvhd0(kCreated, 600, 600));
  struct Case {
    const char* name;
    std::string file;
    bool found;
  };
  // A size of 1 means that a 64-bit size follows the type. It counts the longer 16-byte header, so
  // it is moov.size() + 8. Sizes smaller than their own header (4 and 12) would keep the walk from
  // moving past the box, and the size ~0 would wrap the end offset. In those cases a good movie
  // box follows, and it must stay unfound.
  const Case cases[] = {
      {"plain", kFtyp + moov, true},
      {"size 0 runs to the end", kFtyp + be(0, 4) + "moov" + mvhd0(kCreated, 600, 600), true},
      {"64-bit size", kFtyp + be(1, 4) + "moov" + be(moov.size() + 8, 8) + moov.substr(8), true},
      {"size below its header", kFtyp + be(4, 4) + "free" + moov, false},
      {"64-bit size below 16", kFtyp + be(1, 4) + "free" + be(12, 8) + moov, false},
      {"end past 64 bits", kFtyp + be(1, 4) + "free" + be(~0ull, 8) + moov, false},
      {"moov cut short", kFtyp + moov.substr(0, moov.size() - 1), false},
      {"shorter than a header", "\0\0\0"s, false},
  };
  for (const auto& c : cases) {
    const auto f = movie_of(c.file);
    EXPECT_EQ(qt_of(f).created_ms.has_value(), c.found) << c.name;
  }
  // boxes() of one level, and garbage after the last whole box.
  const auto level =
      boxes(testing::bytes_of(box("a   ", "xy") + box("b   ", "") + "\0\0\0\x20zzzz"s));
  // The trailing header claims 0x20 = 32 bytes where eight remain, so it is dropped while the two
  // whole boxes before it are kept.
  ASSERT_EQ(level.size(), 2u);
  EXPECT_TRUE(level[0].is("a   "));
  EXPECT_EQ(level[0].payload.size(), 2u);
}

class SparseMovie : public ::testing::Test {
 protected:
  // Writes `bytes` at `offset` and makes the file `length` long, leaving
  // the rest as holes.
  void put(std::uint64_t offset, const std::string& bytes, std::uint64_t length) {
    // There is no O_TRUNC, so a second put() on the same path adds to what the first one wrote.
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)),
              static_cast<ssize_t>(bytes.size()));
    // Growing the file this way leaves a hole that reads as zeros, which gives gigabytes of length
    // for very little disk space.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(length)), 0);
    ::close(fd);
  }
  qor_testkit::TempDir dir_{"qor-media-movie"};
  // Initialised from dir_, so it has to be declared after it.
  std::filesystem::path path_ = dir_.path() / "clip.mov";
};

TEST_F(SparseMovie, FourGigabyteMediaDataBeforeTheMovieIsPassedInAFewReads) {
  // 4 GiB of data plus the 16-byte header does not fit a 32-bit size, so the box uses the 64-bit
  // form.
  const std::uint64_t mdat = (4ull << 30) + 16;
  const std::string moov =
      box("moov", mvhd0(kCreated, 600, 1200) + box("trak", tkhd(0, 1920, 1080)));
  put(0, kFtyp + be(1, 4) + "mdat" + be(mdat, 8), kFtyp.size() + mdat);
  put(kFtyp.size() + mdat, moov, kFtyp.size() + mdat + moov.size());
  auto src = FileSource::open(path_);
  ASSERT_TRUE(src);
  FileFacts f;
  read_movie(*src, f);
  EXPECT_EQ(qt_of(f).created_ms, kCreatedMs);
  EXPECT_EQ(f.duration_ms, 2000u);
  EXPECT_EQ(f.width, 1920u);
  // The bound holds only if the reader jumps over the media data by its size instead of reading
  // through it.
  EXPECT_LE(src->file_reads(), 4u);
  const auto all = read_facts(path_);
  EXPECT_EQ(all.mime, "video/quicktime");
  EXPECT_EQ(all.duration_ms, 2000u);
}

TEST_F(SparseMovie, MovieBoxOver64MiBIsNotRead) {
  const std::uint64_t payload = 65ull << 20;
  // The size still fits 32 bits and a valid movie header is in place, so the empty facts below
  // come from the limit and not from broken input.
  put(0, kFtyp + be(payload + 8, 4) + "moov" + mvhd0(kCreated, 600, 600),
      kFtyp.size() + 8 + payload);
  const auto f = read_facts(path_);
  EXPECT_EQ(f.media, MediaKind::Video);
  EXPECT_EQ(f.mime, "video/quicktime");
  EXPECT_EQ(f.ext, "mov");
  // The QuickTime alternative is set even though its fields stay empty, because the kind of file
  // is known without the movie box.
  ASSERT_TRUE(std::holds_alternative<Qt>(f.dates.facts));
  EXPECT_EQ(qt_of(f).created_ms, std::nullopt);
  EXPECT_EQ(qt_of(f).creation_text, std::nullopt);
  EXPECT_EQ(f.duration_ms, std::nullopt);
  EXPECT_EQ(f.width, std::nullopt);
}

}  // namespace
}  // namespace qor_media::metadata
