// Range headers against a 10-byte and an empty file, as the page's video
// element and curl send them.
#include <gtest/gtest.h>

#include "qor/api/ranges/range.hpp"

namespace qor_api::ranges {
namespace {

// The file has 10 bytes, so 9 is the last position that can be served. An end past it is pulled
// back to 9, and a suffix longer than the file means the whole file, while a start of 10 is
// refused. A suffix of 3 gives 10 - 3 = 7 up to 9. The two twenty-digit ends mark the 64-bit
// limit: 2^64 - 1 still parses and is cut to 9, one more does not fit and is refused.
TEST(ParseRange, TenByteFile) {
  const RangeResult none = Unsatisfiable{};
  struct Case {
    std::optional<std::string> header;
    RangeResult want;
  };
  for (const auto& c : std::vector<Case>{
           {std::nullopt, NoRange{}},
           {"bytes=0-", ByteRange{0, 9}},
           {"bytes=2-4", ByteRange{2, 4}},
           {"bytes=-3", ByteRange{7, 9}},
           {"bytes=-20", ByteRange{0, 9}},
           {"bytes=5-100", ByteRange{5, 9}},
           {" bytes= 2 - 4 ", ByteRange{2, 4}},
           {"bytes=9-9", ByteRange{9, 9}},
           {"bytes=0-18446744073709551615", ByteRange{0, 9}},
           {"bytes=0-18446744073709551616", none},
           {"bytes=10-", none},
           {"bytes=5-2", none},
           {"bytes=-0", none},
           {"bytes=-", none},
           {"bytes=0-1,4-5", none},
           {"bytes=+1-2", none},
           {"Bytes=0-1", none},
           {"bytes 0-1", none},
           {"items=0-1", none},
           {"bytes=", none},
           {"", none},
       }) {
    // The optional string has to be converted by hand to an optional view; the view points into
    // c.header, which lives through the loop pass.
    const auto got =
        parse_range(c.header ? std::optional<std::string_view>(*c.header) : std::nullopt, 10);
    EXPECT_EQ(got, c.want) << c.header.value_or("(none)");
  }
}

// With no bytes there is no position to serve, so even 0-0 and a one-byte suffix are refused, yet
// a request without the header is still NoRange.
TEST(ParseRange, EmptyFileRefusesEveryRange) {
  EXPECT_EQ(parse_range(std::nullopt, 0), RangeResult(NoRange{}));
  for (const char* h : {"bytes=0-", "bytes=-1", "bytes=0-0"})
    EXPECT_EQ(parse_range(h, 0), RangeResult(Unsatisfiable{})) << h;
}

TEST(MediaHeaders, FourSixteenContentTypesAndNoStore) {
  const auto r = no_store(range_not_satisfiable(10));
  EXPECT_EQ(r.status, 416);
  EXPECT_EQ(r.headers.get("Content-Range"), "bytes */10");
  EXPECT_EQ(r.headers.get("Accept-Ranges"), "bytes");
  EXPECT_EQ(r.headers.get("Cache-Control"), "no-store");
  EXPECT_TRUE(r.body.empty());
  for (const auto& [format, type] : std::vector<std::pair<std::string, std::string>>{
           {"jpg", "image/jpeg"},
           {"JPEG", "image/jpeg"},
           {"heic", "image/heic"},
           {"heif", "image/heic"},
           {"png", "image/png"},
           {"mp4", "video/mp4"},
           {"mov", "video/quicktime"},
           {"gif", "application/octet-stream"},
           {"bin", "application/octet-stream"},
           {"", "application/octet-stream"},
       }) {
    EXPECT_EQ(content_type_of(format), type) << format;
  }
}

}  // namespace
}  // namespace qor_api::ranges
