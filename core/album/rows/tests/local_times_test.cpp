// Local dates against Python's datetime over a table of times and
// offsets, before 1970 included.

#include "qor/album/rows/local_times.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <sstream>

#include "qor/testkit/command.hpp"
#include "qor/testkit/files.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace qor_album::rows {
namespace {

// +05:30 from 1970 on, −05:00 before.
class TwoZones final : public qor_media::metadata::ZoneRules {
 public:
  std::string debug() const override { return "TwoZones"; }
  std::int32_t offset_at_utc(std::int64_t utc_ms) const override {
    // The step at 0 makes the offset depend on the instant: -1 ms is 18:59:59.999 on 1969-12-31,
    // while 0 ms is 05:30 on 1970-01-01.
    return utc_ms >= 0 ? 330 : -300;
  }
  std::int32_t offset_at_local(std::int64_t naive_ms) const override {
    // LocalTimes does not call this direction, so the local time is simply treated as UTC.
    return offset_at_utc(naive_ms);
  }
};

TEST(LocalTimes, DatesAgreeWithPython) {
  std::mt19937_64 random(113);
  // About 285 years to either side of 1970, so roughly 1684 to 2255: years that Python's datetime
  // can hold and that have four digits.
  std::uniform_int_distribution<std::int64_t> t(-9'000'000'000'000LL, 9'000'000'000'000LL);
  // Python's timezone takes only offsets strictly between -24 and 24 hours, so 1439 minutes is the
  // largest whole minute.
  std::uniform_int_distribution<std::int32_t> off(-1439, 1439);
  std::vector<std::int64_t> times;
  std::vector<std::optional<std::int32_t>> offsets;
  for (int i = 0; i < 5000; ++i) {
    times.push_back(t(random));
    offsets.push_back(random() % 4 == 0 ? std::nullopt : std::optional(off(random)));
  }
  // Around midnight and 1970 by hand.
  const std::int64_t noon = 1'700'000'000'000 - 1'700'000'000'000 % 86'400'000;
  // With the remainder of the day taken off, `noon` is 00:00 UTC. An offset of one minute then
  // crosses the date line both ways: noon - 1 at +1 falls on the new day, noon at -1 on the day
  // before.
  for (const std::int64_t ms : {noon - 1, noon, noon + 1, std::int64_t{-1}, std::int64_t{0}}) {
    for (const auto o : {std::optional<std::int32_t>{}, std::optional(-1), std::optional(1)}) {
      times.push_back(ms);
      offsets.push_back(o);
    }
  }
  // Must outlive `local`, which keeps a pointer to it.
  const TwoZones zone;
  const LocalTimes local(offsets, zone);
  std::ostringstream input;
  // Python is given the offset that LocalTimes chose, so this test checks the date arithmetic;
  // which offset is chosen is checked by the next test.
  for (std::size_t i = 0; i < times.size(); ++i)
    input << times[i] << ' ' << local.offset(static_cast<std::int64_t>(i), times[i]) << '\n';
  qor_testkit::TempDir dir("qor-local-times");
  qor_testkit::write_file(dir.path() / "times", input.str());
  qor_testkit::write_file(dir.path() / "dates.py",
                          "import sys\n"
                          "from datetime import datetime, timedelta, timezone\n"
                          "for line in open(sys.argv[1]):\n"
                          "    ms, off = map(int, line.split())\n"
                          "    z = timezone(timedelta(minutes=off))\n"
                          "    base = datetime(1970, 1, 1, tzinfo=timezone.utc)\n"
                          "    print((base + timedelta(milliseconds=ms)).astimezone(z).date())\n");
  const auto r = qor_testkit::run_command("python3 '" + (dir.path() / "dates.py").string() + "' '" +
                                          (dir.path() / "times").string() + "'");
  // Stops here with Python's error text when the script could not run, before its output is read.
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream answers(r.out);
  for (std::size_t i = 0; i < times.size(); ++i) {
    std::string expected;
    ASSERT_TRUE(answers >> expected);
    const auto n = static_cast<std::int64_t>(i);
    EXPECT_EQ(local.date(n, times[i]), expected) << times[i];
    const auto [year, month] = local.month(n, times[i]);
    // Cut from the end, since "-MM-DD" has six characters whatever the length of the year. The
    // month from LocalTimes counts from 0, so 1 is added before comparing.
    EXPECT_EQ(expected.substr(0, expected.size() - 6), std::to_string(year));
    EXPECT_EQ(std::stoi(expected.substr(expected.size() - 5, 2)), static_cast<int>(month) + 1);
    EXPECT_EQ(std::stoi(expected.substr(expected.size() - 2)),
              static_cast<int>(local.day(n, times[i])));
  }
}

TEST(LocalTimes, OwnOffsetWinsNearMidnight) {
  const TwoZones zone;
  // 2023-11-14 23:30 UTC: the same instant in two places.
  const std::int64_t ms = 1'700'004'600'000;
  // Photo 0 moves back to 22:30 on the 14th by its own -60; photo 1 has no offset and moves to
  // 05:00 on the 15th by the zone.
  const LocalTimes local({std::optional(-60), std::nullopt}, zone);
  EXPECT_EQ(local.date(0, ms), "2023-11-14");
  EXPECT_EQ(local.date(1, ms), "2023-11-15");  // the zone's +05:30
  // Indexes -1 and 2 lie just outside the two entries, one on each side, and must use the zone as
  // well.
  EXPECT_EQ(local.date(-1, ms), "2023-11-15");
  EXPECT_EQ(local.date(2, ms), "2023-11-15");
}

TEST(LocalTimes, ExtremeTimesStayInRange) {
  const TwoZones zone;
  // Each offset pushes its extreme time further outward, so both sums overflow and must be held at
  // the limit.
  const LocalTimes local({std::optional(1439), std::optional(-1439)}, zone);
  const auto max = std::numeric_limits<std::int64_t>::max();
  const auto min = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(local.local_ms(0, max), max);
  EXPECT_EQ(local.local_ms(1, min), min);
  // The year is some 292 million here, so no exact date is compared, only that a text and a
  // possible day come out.
  EXPECT_FALSE(local.date(0, max).empty());
  EXPECT_FALSE(local.date(1, min).empty());
  EXPECT_LE(local.day(1, min), 31u);
}

}  // namespace
}  // namespace qor_album::rows
