/*
 * Checks the text parsers for dates, offsets, fractions of a second and short numbers, each with a
 * table or list of inputs and the exact result or nullopt. The parsers are called directly on
 * strings, so no file is involved, and the tests share only the `at` helper. Cases with embedded
 * NULs use the `s` literal suffix, without which the text would end at the first NUL. Failures
 * print the input through PrintToString, which makes such bytes visible.
 */
#include <gtest/gtest.h>

#include <string>

#include "qor/media/metadata/parse.hpp"

namespace qor_media::metadata {
namespace {

using namespace std::string_literals;

// make() returns an optional that is dereferenced unchecked, so call this with real dates only.
LocalTime at(std::int32_t y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s,
             unsigned ms = 0) {
  return LocalTime::make(y, mo, d, h, mi, s)->with_ms(static_cast<std::uint16_t>(ms));
}

TEST(ParseDateTime, ExifAndIsoForms) {
  struct Case {
    std::string text;
    std::optional<LocalTime> local;
  };
  // Both date separators must match, and the time always uses colons. In the literal with leading
  // NULs the second one is written \000, as an octal escape takes up to three digits and would
  // otherwise swallow the start of the year.
  const Case cases[] = {
      {"2024:05:01 12:00:00", at(2024, 5, 1, 12, 0, 0)},
      {"2024-05-01T12:00:00", at(2024, 5, 1, 12, 0, 0)},
      {"2024-05-01 12:00:00.123+02:00", at(2024, 5, 1, 12, 0, 0)},  // the tail is ignored
      {"2024:05:01 12:00:00\0\0  \0"s, at(2024, 5, 1, 12, 0, 0)},
      {"0999:01:01 00:00:00", at(999, 1, 1, 0, 0, 0)},
      {"9999:12:31 23:59:59", at(9999, 12, 31, 23, 59, 59)},
      {"0000:00:00 00:00:00", std::nullopt},
      {"    :  :     :  :  ", std::nullopt},
      {"2024:05-01 12:00:00", std::nullopt},  // mixed separators
      {"2024/05/01 12:00:00", std::nullopt},
      {"2024:05:01_12:00:00", std::nullopt},
      {"2024:05:01 12-00-00", std::nullopt},
      {"2024:05:01 12:00:0", std::nullopt},
      {"\0\0002024:05:01 12:00:00"s, std::nullopt},  // NULs only trimmed at the end
      {"2023:02:29 12:00:00", std::nullopt},
      {"2024:05:01 24:00:00", std::nullopt},
      {"+024:05:01 12:00:00", std::nullopt},
      {"2024:05:01 12:00:\xC3\xA9", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_date_time(c.text), c.local) << ::testing::PrintToString(c.text);
}

TEST(ParseOffset, SignedHoursAndMinutesWithin14Hours) {
  struct Case {
    std::string text;
    std::optional<std::int32_t> minutes;
  };
  // Results are signed minutes: +05:30 is 5 * 60 + 30 = 330. The limit of 840 is inclusive on both
  // sides. The last literal, a Unicode minus sign, is split in two because the digits after it
  // would be read as part of the hex escape.
  const Case cases[] = {
      {"Z", 0},
      {"+05:30", 330},
      {"-0800", -480},
      {"+14:00", 840},
      {"-14:00", -840},
      {" +02:00\0"s, 120},
      {"+00:00", 0},
      {"-00:00", 0},
      {"+14:01", std::nullopt},
      {"+5:30", std::nullopt},
      {"0530", std::nullopt},
      {"+05:60", std::nullopt},
      {"+05-30", std::nullopt},
      {"+0530 ", 330},
      {"+05:305", std::nullopt},
      {"z", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"+ab:cd", std::nullopt},
      {"\xE2\x88\x92"
       "05:00",
       std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_offset(c.text), c.minutes) << ::testing::PrintToString(c.text);
}

TEST(ParseSubsec, FirstThreeDigitsPadded) {
  EXPECT_EQ(parse_subsec("5"), 500);
  EXPECT_EQ(parse_subsec("12"), 120);
  EXPECT_EQ(parse_subsec("123456"), 123);
  // The digits are a fraction, so leading zeros count: the first three of 0427 are 042, or 42 ms.
  EXPECT_EQ(parse_subsec("0427"), 42);
  EXPECT_EQ(parse_subsec(" 07\0"s), 70);
  EXPECT_EQ(parse_subsec("9x"), 900);
  EXPECT_EQ(parse_subsec(""), std::nullopt);
  EXPECT_EQ(parse_subsec("x5"), std::nullopt);
  EXPECT_EQ(parse_subsec("\0\0"s), std::nullopt);
}

TEST(ParseAppleDate, NeedsAnOffset) {
  struct Case {
    std::string text;
    std::optional<AppleDate> date;
  };
  // The offset is kept in minutes beside the local time, which is not shifted. A dot without
  // digits counts as zero milliseconds, but a fraction does not make up for an absent offset.
  const Case cases[] = {
      {"2024-05-01T12:00:00+0200", AppleDate{at(2024, 5, 1, 12, 0, 0), 120}},
      {"2024-05-01T12:00:00.5-07:00", AppleDate{at(2024, 5, 1, 12, 0, 0, 500), -420}},
      {"2024-05-01T12:00:00.123456Z", AppleDate{at(2024, 5, 1, 12, 0, 0, 123), 0}},
      {"2024-05-01T12:00:00.Z", AppleDate{at(2024, 5, 1, 12, 0, 0), 0}},
      {" 2024-05-01T12:00:00+0200\0"s, AppleDate{at(2024, 5, 1, 12, 0, 0), 120}},
      {"2024-05-01T12:00:00", std::nullopt},
      {"2024-05-01T12:00:00.250", std::nullopt},
      {"2024-05-01T12:00:00+2", std::nullopt},
      {"2024-05-01T12:00:00+14:30", std::nullopt},
      {"2024-02-30T12:00:00Z", std::nullopt},
      {"2024-05-01", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_apple_date(c.text), c.date) << ::testing::PrintToString(c.text);
}

TEST(Num, TwoOrThreeDigits) {
  EXPECT_EQ(num("07"), 7u);
  EXPECT_EQ(num("123"), 123u);
  // One digit is refused as well as four.
  EXPECT_EQ(num("1"), std::nullopt);
  EXPECT_EQ(num("1234"), std::nullopt);
  EXPECT_EQ(num("1a"), std::nullopt);
  EXPECT_EQ(num("-1"), std::nullopt);
}

}  // namespace
}  // namespace qor_media::metadata
