#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qor/media/metadata/capture.hpp"

namespace qor_media::metadata {
namespace resolve_test {
namespace {

using qor_library::incoming::PartCapture;

// Reads the wall clock fields as UTC, with no zone applied. The date must exist, as the optional
// from make() is not checked.
std::int64_t utc(std::int32_t y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s,
                 unsigned ms = 0) {
  return LocalTime::make(y, mo, d, h, mi, s)->naive_ms() + ms;
}

LocalTime at(std::int32_t y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s,
             unsigned ms = 0) {
  return LocalTime::make(y, mo, d, h, mi, s)->with_ms(static_cast<std::uint16_t>(ms));
}

constexpr std::int64_t kHour = 3'600'000;

// Gives one offset for both questions, in minutes east of UTC, so 120 turns 10:00 UTC into noon.
class FixedZone final : public ZoneRules {
 public:
  explicit FixedZone(std::int32_t minutes) : minutes_(minutes) {}
  std::string debug() const override { return "FixedZone"; }
  std::int32_t offset_at_utc(std::int64_t) const override { return minutes_; }
  std::int32_t offset_at_local(std::int64_t) const override { return minutes_; }

 private:
  std::int32_t minutes_;
};

// Rules that must not be consulted.
class UnaskedZone final : public ZoneRules {
 public:
  std::string debug() const override { return "UnaskedZone"; }
  std::int32_t offset_at_utc(std::int64_t) const override {
    // ADD_FAILURE does not end the test, so resolve() still finishes with the 0 returned below and
    // the remaining rows run.
    ADD_FAILURE() << "the zone was asked for the offset at a UTC time";
    return 0;
  }
  std::int32_t offset_at_local(std::int64_t) const override {
    ADD_FAILURE() << "the zone was asked for the offset at a local time";
    return 0;
  }
};

const std::int64_t kNow = utc(2026, 6, 1, 0, 0, 0);
const std::string kNoon = "2024:05:01 12:00:00";

// Takes the offset before the sub-seconds because more rows need it, while ExifStamp holds them
// the other way round. Keep the swap in mind when editing the initialiser.
ExifStamp stamp(std::string date, std::optional<std::string> offset = {},
                std::optional<std::string> subsec = {}) {
  return ExifStamp{std::move(date), std::move(subsec), std::move(offset)};
}

// Puts the taken stamp first and the GPS time second, whereas the struct begins with the GPS time.
FileDates exif(std::optional<ExifStamp> taken, std::optional<std::int64_t> gps = {},
               std::optional<ExifStamp> digitized = {}, std::optional<ExifStamp> modified = {}) {
  return FileDates{
      FileDates::Exif{gps, std::move(taken), std::move(digitized), std::move(modified)}};
}

// Builds the expected result. In the rows below, source 1 is the taken stamp with its own offset,
// 2 an offset worked out from GPS, 3 a supplied or zone offset, 4 the digitized or modified stamp,
// 5 and 6 the supplied taken and modification times, 7 the intake time, and 11 and 12 the
// QuickTime text and header.
Capture capture(std::optional<std::int32_t> offset, std::int64_t t, LocalTime local,
                std::uint8_t source, bool gps_corrected = false) {
  Capture c;
  c.offset_min = offset;
  c.utc_ms = t;
  c.local = local;
  c.source = source;
  c.gps_corrected = gps_corrected;
  return c;
}

// The zone is a plain pointer that the row does not own, so it must point to an object that lives
// through the check() call.
struct Example {
  const char* what;
  FileDates dates;
  PartCapture supplied;
  const ZoneRules* zone;
  Capture expected;
};

void check(const std::vector<Example>& examples, std::int64_t now = kNow) {
  for (const auto& e : examples) {
    SCOPED_TRACE(e.what);
    EXPECT_EQ(resolve(e.dates, e.supplied, now, *e.zone), e.expected);
  }
}

TEST(Resolve, ExifExamples) {
  const UnaskedZone unasked;
  const FixedZone plus2(120);
  const FixedZone plus1(60);
  const FixedZone minus2(-120);
  const PartCapture none;
  const std::int64_t ten = utc(2024, 5, 1, 10, 0, 0);
  const LocalTime noon = at(2024, 5, 1, 12, 0, 0);
  // GPS offsets are rounded to quarter hours: 12:00 minus 10:13 is 107 minutes, which becomes 105.
  // A GPS time 15 hours away is no offset, and as it lies 13 hours from the zone's result it
  // corrects nothing. Two days away, it replaces the UTC time and the local time is rebuilt from
  // it. In the last row 00:30 at +01:00 is still 1989 in UTC, so the zone at -02:00 gives 02:30 in
  // 1990, and the correction then returns to the own offset: midnight UTC becomes 01:00.
  check({
      {"own offset", exif(stamp(kNoon, "+02:00")), none, &unasked, capture(120, ten, noon, 1)},
      {"offset from the GPS time", exif(stamp(kNoon), utc(2024, 5, 1, 10, 0, 30)), none, &unasked,
       capture(120, utc(2024, 5, 1, 10, 0, 30), noon, 2)},
      {"GPS offset to the nearest quarter hour", exif(stamp(kNoon), utc(2024, 5, 1, 10, 13, 0)),
       none, &unasked, capture(105, utc(2024, 5, 1, 10, 13, 0), noon, 2)},
      {"GPS 15 hours away: the zone decides, and stands within a day of it",
       exif(stamp(kNoon), utc(2024, 4, 30, 21, 0, 0)), none, &plus2, capture(120, ten, noon, 3)},
      {"supplied offset before the zone", exif(stamp(kNoon)), PartCapture{{}, 60, {}}, &unasked,
       capture(60, utc(2024, 5, 1, 11, 0, 0), noon, 3)},
      {"GPS two days later rebuilds the time, keeping the source",
       exif(stamp(kNoon, "+02:00"), utc(2024, 5, 3, 10, 0, 0)), none, &unasked,
       capture(120, utc(2024, 5, 3, 10, 0, 0), at(2024, 5, 3, 12, 0, 0), 1, true)},
      {"GPS correction takes the supplied offset first",
       exif(stamp(kNoon, "+02:00"), utc(2024, 5, 3, 10, 0, 0)), PartCapture{{}, -300, {}}, &unasked,
       capture(-300, utc(2024, 5, 3, 10, 0, 0), at(2024, 5, 3, 5, 0, 0), 1, true)},
      {"GPS correction without any offset asks the zone at the GPS time",
       exif(stamp("2024:05:01 12:00:00"), utc(2024, 5, 9, 10, 0, 0)), none, &plus1,
       capture(60, utc(2024, 5, 9, 10, 0, 0), at(2024, 5, 9, 11, 0, 0), 3, true)},
      {"sub-second 5", exif(stamp(kNoon, "+02:00", "5")), none, &unasked,
       capture(120, ten + 500, at(2024, 5, 1, 12, 0, 0, 500), 1)},
      {"sub-second 0427", exif(stamp(kNoon, "+02:00", "0427")), none, &unasked,
       capture(120, ten + 42, at(2024, 5, 1, 12, 0, 0, 42), 1)},
      {"unreadable offset tag: GPS decides", exif(stamp(kNoon, "+2"), utc(2024, 5, 1, 10, 0, 0)),
       none, &unasked, capture(120, ten, noon, 2)},
      {"a GPS time outside the window is ignored", exif(stamp(kNoon), std::int64_t{0}), none,
       &plus2, capture(120, ten, noon, 3)},
      {"own offset before 1990: zone, then the correction keeps the own offset",
       exif(stamp("1990:01:01 00:30:00", "+01:00"), utc(1990, 1, 3, 0, 0, 0)), none, &minus2,
       capture(60, utc(1990, 1, 3, 0, 0, 0), at(1990, 1, 3, 1, 0, 0), 3, true)},
  });
}

TEST(Resolve, ExifFallsThroughDigitizedDateTimeAndSuppliedTimes) {
  const FixedZone plus2(120);
  const UnaskedZone unasked;
  const PartCapture none;
  // The offset is valid, so it is the date alone that makes this stamp unusable.
  const auto zero = stamp("0000:00:00 00:00:00", "+02:00");
  // Readable but before 1990, which tests the window and not the parser.
  const auto old = stamp("1985:07:01 12:00:00", "+02:00");
  const auto good = stamp(kNoon, "+02:00");
  const std::int64_t ten = utc(2024, 5, 1, 10, 0, 0);
  const LocalTime noon = at(2024, 5, 1, 12, 0, 0);
  const std::int64_t taken = utc(2023, 1, 2, 3, 4, 5);
  const std::int64_t mtime = utc(2022, 1, 2, 3, 4, 5);
  // Digitized and modified stamps share source 4, so the rows tell them apart by giving the other
  // one an unusable value. PartCapture holds the taken time, the offset and the modification time
  // in that order. The values 1000 and 2000 are milliseconds in 1970 and fall outside the window,
  // which leaves the intake time.
  check({
      {"zero date: digitized", exif(zero, {}, good, old), none, &unasked,
       capture(120, ten, noon, 4)},
      {"before 1990: DateTime", exif(old, {}, {}, good), none, &plus2, capture(120, ten, noon, 4)},
      {"digitized unreadable: DateTime", exif(zero, {}, stamp("garbage"), good), none, &unasked,
       capture(120, ten, noon, 4)},
      {"digitized without offset asks the zone", exif({}, {}, stamp(kNoon), {}), none, &plus2,
       capture(120, ten, noon, 4)},
      {"all unusable: supplied taken time", exif(zero, {}, old, zero),
       PartCapture{taken, {}, mtime}, &plus2, capture(120, taken, at(2023, 1, 2, 5, 4, 5), 5)},
      {"then the supplied modification time", exif(zero), PartCapture{{}, {}, mtime}, &plus2,
       capture(120, mtime, at(2022, 1, 2, 5, 4, 5), 6)},
      {"supplied times outside the window are skipped", exif(zero), PartCapture{1000, {}, 2000},
       &plus2, capture(120, kNow, at(2026, 6, 1, 2, 0, 0), 7)},
      {"no dates at all: intake", FileDates{}, none, &plus2,
       capture(120, kNow, at(2026, 6, 1, 2, 0, 0), 7)},
  });
}

TEST(Resolve, PlausibilityWindow) {
  const FixedZone utc0(0);
  // Supplies an offset of 0 as well, so local and UTC times agree and only the window decides.
  const auto taken = [](std::int64_t t) { return PartCapture{t, 0, {}}; };
  const FileDates none;
  // The upper limit lies between 47 and 49 hours after the current time. The lower one is
  // inclusive: the first millisecond of 1990 passes and the one before it does not.
  check({
      {"47 hours ahead", none, taken(kNow + 47 * kHour), &utc0,
       capture(0, kNow + 47 * kHour, LocalTime::from_naive_ms(kNow + 47 * kHour), 5)},
      {"49 hours ahead", none, taken(kNow + 49 * kHour), &utc0,
       capture(0, kNow, LocalTime::from_naive_ms(kNow), 7)},
      {"1990-01-01", none, taken(window_start_ms), &utc0,
       capture(0, window_start_ms, at(1990, 1, 1, 0, 0, 0), 5)},
      {"just before 1990", none, taken(window_start_ms - 1), &utc0,
       capture(0, kNow, LocalTime::from_naive_ms(kNow), 7)},
  });

  // With no usable time left, all other fields keep their defaults, as the checks after the table
  // confirm.
  Capture unknown;
  unknown.date_unknown = true;
  unknown.source = 7;
  const std::int64_t in_2040 = utc(2040, 1, 1, 0, 0, 0);
  const std::int64_t in_2035 = utc(2035, 12, 1, 0, 0, 0);
  // A clock set to 2040 would by itself allow dates up to 2040, so the fixed bound has to apply
  // too. Even the intake time is refused then, which leaves the date unknown.
  check(
      {
          {"a 2040 clock and no dates", none, {}, &utc0, unknown},
          {"a 2040 clock keeps the 2036 bound", none, taken(in_2035), &utc0,
           capture(0, in_2035, LocalTime::from_naive_ms(in_2035), 5)},
          {"nor does it serve beyond it", none, taken(in_2040), &utc0, unknown},
      },
      in_2040);
  EXPECT_EQ(unknown.folders(), (std::pair<std::string, std::string>{"unknown-date", "00"}));
  EXPECT_FALSE(unknown.offset_min);
  EXPECT_EQ(unknown.utc_ms, 0);
  EXPECT_EQ(unknown.local, LocalTime{});

  // A clock before 2026 neither serves nor narrows the window.
  const std::int64_t in_2020 = utc(2020, 1, 1, 0, 0, 0);
  check(
      {
          {"a 2020 clock and no dates", none, {}, &utc0, unknown},
          {"a 2020 clock still takes 2035", none, taken(in_2035), &utc0,
           capture(0, in_2035, LocalTime::from_naive_ms(in_2035), 5)},
      },
      in_2020);
}

TEST(Resolve, QuickTime) {
  const UnaskedZone unasked;
  const FixedZone plus2(120);
  const std::int64_t ten = utc(2024, 5, 1, 10, 0, 0);
  const LocalTime noon = at(2024, 5, 1, 12, 0, 0);
  const auto movie = [](std::optional<std::int64_t> created, std::optional<std::string> text = {}) {
    return FileDates{FileDates::QuickTime{created, std::move(text)}};
  };
  const std::int64_t taken = ten;
  const PartCapture with_taken{taken, {}, {}};
  // The two hours match plus2, so use this only in rows with that zone.
  const auto local_of = [](std::int64_t t) { return LocalTime::from_naive_ms(t + 2 * kHour); };
  // Some cameras write local time into the UTC header. If the header differs from the supplied
  // taken time by whole quarter hours, up to 14 hours either way, the gap is taken for a zone and
  // the supplied time wins with source 5. Up to 999 ms above the step is allowed, since the header
  // holds whole seconds, but 1:59:59 and 2:00:01 are other moments and keep the header, source 12.
  // A gap of one second is under a quarter hour and so no zone. In the first row the text wins
  // over a header one hour later.
  check({
      {"creation text with offset",
       movie(ten + kHour, "2024-05-01T12:00:00+0200"),
       {},
       &unasked,
       capture(120, ten, noon, 11)},
      {"creation text with fraction",
       movie({}, "2024-05-01T12:00:00.250-0100"),
       {},
       &unasked,
       capture(-60, utc(2024, 5, 1, 13, 0, 0, 250), at(2024, 5, 1, 12, 0, 0, 250), 11)},
      {"creation text without offset: header",
       movie(ten, "2024-05-01T12:00:00"),
       {},
       &plus2,
       capture(120, ten, noon, 12)},
      {"creation text before 1990: header",
       movie(ten, "1980-05-01T12:00:00Z"),
       {},
       &plus2,
       capture(120, ten, noon, 12)},
      {"header exactly 2 h after the taken time", movie(taken + 2 * kHour), with_taken, &plus2,
       capture(120, taken, noon, 5)},
      {"and up to 999 ms more", movie(taken + 2 * kHour + 999), with_taken, &plus2,
       capture(120, taken, noon, 5)},
      {"a second less is another moment", movie(taken + 2 * kHour - 1000), with_taken, &plus2,
       capture(120, taken + 2 * kHour - 1000, local_of(taken + 2 * kHour - 1000), 12)},
      {"a second more too", movie(taken + 2 * kHour + 1000), with_taken, &plus2,
       capture(120, taken + 2 * kHour + 1000, local_of(taken + 2 * kHour + 1000), 12)},
      {"header before the taken time", movie(taken - 5 * kHour - 30 * 60'000), with_taken, &plus2,
       capture(120, taken, noon, 5)},
      {"14 hours is still a zone", movie(taken + 14 * kHour), with_taken, &plus2,
       capture(120, taken, noon, 5)},
      {"14 hours and a quarter is not", movie(taken + 14 * kHour + 900'000), with_taken, &plus2,
       capture(120, taken + 14 * kHour + 900'000, local_of(taken + 14 * kHour + 900'000), 12)},
      {"under a quarter hour is the same moment", movie(taken + 1000), with_taken, &plus2,
       capture(120, taken + 1000, local_of(taken + 1000), 12)},
      {"supplied offset is used for the header", movie(ten), PartCapture{{}, -240, {}}, &unasked,
       capture(-240, ten, at(2024, 5, 1, 6, 0, 0), 12)},
      {"header outside the window: supplied taken time", movie(std::int64_t{0}), with_taken, &plus2,
       capture(120, taken, noon, 5)},
  });
}

TEST(Capture, FoldersAndTimesBefore1970) {
  Capture c;
  c.local = at(2024, 5, 1, 12, 0, 0);
  EXPECT_EQ(c.folders(), (std::pair<std::string, std::string>{"2024", "05"}));
  // The year is padded to four digits, so folder names sort in order of time.
  c.local = at(999, 12, 1, 0, 0, 0);
  EXPECT_EQ(c.folders(), (std::pair<std::string, std::string>{"0999", "12"}));

  const PartCapture none;
  const FixedZone zero(0);
  const Ctx ctx(none, zero, kNow);
  // Division must round down for negative times: -1 ms belongs to the last millisecond of 1969,
  // whereas rounding towards zero would put it on 1 January 1970.
  EXPECT_EQ(ctx.capture_at(-1, 7).local, at(1969, 12, 31, 23, 59, 59, 999));
  // Exactly one day back is midnight of the day before. Rounding down must not take off a further
  // day when nothing remains.
  EXPECT_EQ(ctx.capture_at(-86'400'000, 7).local, at(1969, 12, 31, 0, 0, 0));
}

}  // namespace
}  // namespace resolve_test
}  // namespace qor_media::metadata
