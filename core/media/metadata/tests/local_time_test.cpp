/*
 * Tests calendar arithmetic that uses no time zone. days_from_civil and civil_from_days convert
 * between dates and day counts from 1970-01-01, first on known days and then against Python's
 * calendar. LocalTime builds on dates and clock times: make refuses impossible fields, while
 * from_naive_ms must turn any 64-bit value into a valid time.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <limits>
#include <sstream>
#include <string>

#include "qor/media/metadata/local_time.hpp"

namespace qor_media::metadata {
namespace {

// Includes days before 1970 and in year 0. From 0000-03-01 to 0001-01-01 is 306 days, and -719468
// + 306 = -719162.
TEST(DaysFromCivil, KnownDays) {
  EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
  EXPECT_EQ(days_from_civil(1969, 12, 31), -1);
  EXPECT_EQ(days_from_civil(2000, 3, 1), 11017);
  EXPECT_EQ(days_from_civil(2000, 2, 29), 11016);
  EXPECT_EQ(days_from_civil(1, 1, 1), -719162);
  EXPECT_EQ(days_from_civil(0, 3, 1), -719468);
  EXPECT_EQ(civil_from_days(-719468), (CivilDate{0, 3, 1}));
  EXPECT_EQ(civil_from_days(-1), (CivilDate{1969, 12, 31}));
}

// Every 97th day from 0001-01-01 to 9999-12-31, as Python's own calendar
// counts them.
TEST(DaysFromCivil, AgreesWithPythonDatetime) {
  if (!std::filesystem::exists("/usr/bin/python3"))
    GTEST_SKIP() << "/usr/bin/python3 not installed";
  // Prints each date with its day number relative to 1970. range leaves out its end, hence the + 1
  // to allow for the last day itself.
  const char* script =
      "/usr/bin/python3 -c 'import datetime as d\n"
      "e = d.date(1970, 1, 1).toordinal()\n"
      "for o in range(1, d.date(9999, 12, 31).toordinal() + 1, 97):\n"
      "    x = d.date.fromordinal(o)\n"
      "    print(x.year, x.month, x.day, o - e)'";
  FILE* p = ::popen(script, "r");
  ASSERT_NE(p, nullptr);
  int y = 0, m = 0, dd = 0;
  long long n = 0;
  int count = 0;
  while (std::fscanf(p, "%d %d %d %lld", &y, &m, &dd, &n) == 4) {
    ++count;
    ASSERT_EQ(days_from_civil(y, m, dd), n) << y << "-" << m << "-" << dd;
    ASSERT_EQ(civil_from_days(n),
              (CivilDate{y, static_cast<std::uint32_t>(m), static_cast<std::uint32_t>(dd)}))
        << n;
  }
  // A script that dies halfway would simply end the loop early. The exit status and the count
  // reveal that.
  EXPECT_EQ(::pclose(p), 0);
  EXPECT_EQ(count, 37651);  // ceil(3652059 / 97)
}

TEST(LocalTime, MakeRefusesImpossibleDatesAndTimes) {
  // Leap years follow the Gregorian rule: 2000 divides by 400 and has a 29 February, 1900 divides
  // only by 100 and has none.
  EXPECT_TRUE(LocalTime::make(2024, 2, 29, 23, 59, 59));
  EXPECT_TRUE(LocalTime::make(2000, 2, 29, 0, 0, 0));
  EXPECT_TRUE(LocalTime::make(0, 1, 1, 0, 0, 0));
  EXPECT_FALSE(LocalTime::make(1900, 2, 29, 0, 0, 0));
  EXPECT_FALSE(LocalTime::make(2023, 2, 29, 0, 0, 0));
  EXPECT_FALSE(LocalTime::make(2024, 4, 31, 0, 0, 0));
  EXPECT_TRUE(LocalTime::make(2024, 12, 31, 0, 0, 0));
  EXPECT_FALSE(LocalTime::make(2024, 13, 1, 0, 0, 0));
  EXPECT_FALSE(LocalTime::make(2024, 0, 1, 0, 0, 0));
  EXPECT_FALSE(LocalTime::make(2024, 1, 0, 0, 0, 0));
  EXPECT_FALSE(LocalTime::make(2024, 1, 1, 24, 0, 0));
  EXPECT_FALSE(LocalTime::make(2024, 1, 1, 0, 60, 0));
  EXPECT_FALSE(LocalTime::make(2024, 1, 1, 0, 0, 60));  // no leap seconds
  // A huge year must be refused, not overflow the arithmetic.
  EXPECT_FALSE(LocalTime::make(std::numeric_limits<std::int32_t>::max(), 1, 1, 0, 0, 0));
}

TEST(LocalTime, NaiveMsRoundTripsAcross1970) {
  // The last millisecond before 1970 is -1, so converting back has to round down: rounding toward
  // zero would put it in 1970.
  const auto t = LocalTime::make(1969, 12, 31, 23, 59, 59)->with_ms(999);
  EXPECT_EQ(t.naive_ms(), -1);
  EXPECT_EQ(LocalTime::from_naive_ms(-1), t);
  EXPECT_EQ(LocalTime::from_naive_ms(0), LocalTime{});
  const auto u = LocalTime::make(2024, 5, 1, 12, 0, 0)->with_ms(427);
  EXPECT_EQ(u.naive_ms(), 1714564800427);
  EXPECT_EQ(LocalTime::from_naive_ms(u.naive_ms()), u);
  // Milliseconds above 999 are capped and don't carry into the seconds.
  EXPECT_EQ(LocalTime::make(2024, 5, 1, 0, 0, 0)->with_ms(5000).ms(), 999);
}

// Besides both 64-bit limits, this tries 1 ms before 0001-01-01 and the first moment of year
// 10000. The fields are passed through make again, which refuses impossible ones. The last check
// starts from t and not from v, as an extreme v need not come back unchanged.
TEST(LocalTime, FromNaiveMsIsAValidTimeForEveryValue) {
  for (const std::int64_t v :
       {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
        std::int64_t{-62'135'596'800'001}, std::int64_t{253'402'300'800'000}}) {
    const LocalTime t = LocalTime::from_naive_ms(v);
    const auto again =
        LocalTime::make(t.year(), t.month(), t.day(), t.hour(), t.minute(), t.second());
    ASSERT_TRUE(again) << v;
    EXPECT_EQ(again->with_ms(t.ms()), t) << v;
    EXPECT_EQ(LocalTime::from_naive_ms(t.naive_ms()), t) << v;
  }
}

}  // namespace
}  // namespace qor_media::metadata
