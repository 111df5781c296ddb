#include <gtest/gtest.h>

#include <string>

#include "qor/library/replica/item.hpp"

using namespace qor_library::replica;

namespace {

TEST(BucketKey, ReadsYearAndMonthByteByByte) {
  struct Case {
    std::string text;
    std::uint32_t year;
    std::uint32_t month;
  };
  const std::vector<Case> cases = {
      {"2023-07-14T10:00:00.000", 2023, 7},
      {"2023-7-14", 0, 0},  // byte 6 is a hyphen
      {"1999", 0, 0},       // no month
      {"2023-13-01", 2023, 13},
      {"+999-+5", 999, 5},
      {"2023-07", 2023, 7},
      {"2023/07", 2023, 7},  // byte 4 may be anything
      {"0000-00", 0, 0},
      {"202", 0, 0},
      {"", 0, 0},
      {"-999-07", 0, 0},  // no signs but "+"
      {"+-99-07", 0, 0},
      {"++99-07", 0, 0},
      {"2023-+-", 0, 0},
      {"2023-++", 0, 0},
      {" 2023-07", 0, 0},
      {"20a3-07", 0, 0},
      {"2023-0x", 0, 0},
      // A cut inside a UTF-8 sequence gives nothing, a whole character
      // before a field does not matter.
      {"2023\xC3\xA9"
       "07",
       0, 0},                    // byte 5 continues byte 4
      {"2023-0\xC3\xA9", 0, 0},  // byte 7 continues byte 6
      {"2023\xC3"
       "07",
       2023, 7},  // a lone lead byte at 4 is a byte
      {std::string("2023-07\x80", 8), 0, 0},
      {std::string("2023\x80-07", 8), 0, 0},
      {"2023-07\xE2\x82\xAC", 2023, 7},  // lead byte at 7 is a boundary
      {std::string("2023\0"
                   "07",
                   7),
       2023, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(year_and_month(c.text), std::make_pair(c.year, c.month));
  }
}

TEST(BucketKey, OwnerIsThePersonOrZero) {
  ReplicaItem item;
  EXPECT_EQ(item.bucket_key(), BucketKey{});

  qor_record::ids::PersonId person;
  for (std::size_t i = 0; i < person.bytes.size(); ++i)
    person.bytes[i] = static_cast<std::uint8_t>(0xF0 + i);
  item.person = person;
  item.capture_local = "2021-12-31T23:59:59.999";
  const BucketKey key = item.bucket_key();
  EXPECT_EQ(key.owner, person.bytes);
  EXPECT_EQ(key.year, 2021u);
  EXPECT_EQ(key.month, 12u);
}

TEST(BucketKey, OrdersByOwnerBytesUnsignedThenYearThenMonth) {
  BucketKey low, high;
  low.owner[0] = 0x7F;
  high.owner[0] = 0x80;  // above 0x7F as an unsigned byte
  low.year = 3000;
  high.year = 1;
  EXPECT_LT(low, high);
  BucketKey a{{}, 2020, 12}, b{{}, 2021, 1}, c{{}, 2021, 2};
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
}

}  // namespace
