#include <gtest/gtest.h>

#include "qor/record/formats/ids.hpp"

namespace qor_record::ids {
namespace {

std::vector<std::uint8_t> from(std::string_view s) { return {s.begin(), s.end()}; }

// RFC 4648 section 10 vectors, lower case and without padding.
TEST(Base32, RfcVectorsBothWays) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"f", "my"},
      {"fo", "mzxq"},
      {"foo", "mzxw6"},
      {"foob", "mzxw6yq"},
      {"fooba", "mzxw6ytb"},
      {"foobar", "mzxw6ytboi"},
  };
  for (const auto& [plain, text] : cases) {
    EXPECT_EQ(base32(from(plain)), text);
    EXPECT_EQ(base32_decode(text), from(plain)) << text;
  }
}

TEST(Base32, DecodeIsStrict) {
  const std::string_view refused[] = {
      "MZXW6",   // upper case
      "mzxw6=",  // padding
      "mzxw1",   // "1" is not in the alphabet
      "mzx w6",  // white space
      "m",       // 5 leftover bits
      "mzx",     // 7 leftover bits
      "mz",      // "z" leaves non-zero unused bits
      "mzxw7",   // last character leaves a non-zero bit
  };
  for (auto t : refused) EXPECT_EQ(base32_decode(t), std::nullopt) << t;
  // "my" is "f": the last character's two unused bits are zero.
  EXPECT_EQ(base32_decode("my"), from("f"));
}

TEST(Base32, EveryLengthRoundTrips) {
  std::vector<std::uint8_t> bytes;
  for (int n = 0; n < 40; ++n) {
    const std::string t = base32(bytes);
    EXPECT_EQ(t.size(), (bytes.size() * 8 + 4) / 5);
    EXPECT_EQ(base32_decode(t), bytes);
    bytes.push_back(static_cast<std::uint8_t>(n * 37 + 11));
  }
}

TEST(Hex, LowerCaseOutLenientIn) {
  const std::vector<std::uint8_t> bytes = {0x00, 0x0F, 0xA0, 0xFF};
  EXPECT_EQ(hex(bytes), "000fa0ff");
  EXPECT_EQ(hex_decode("000fa0ff"), bytes);
  EXPECT_EQ(hex_decode("000FA0FF"), bytes);
  EXPECT_EQ(hex_decode(" 00 0f\tA0\r\n\fff "), bytes);
  EXPECT_EQ(hex_decode(""), std::vector<std::uint8_t>{});
  EXPECT_EQ(hex_decode("0"), std::nullopt);
  EXPECT_EQ(hex_decode("0 0 0"), std::nullopt);
  EXPECT_EQ(hex_decode("0g"), std::nullopt);
  EXPECT_EQ(hex_decode("00\v"), std::nullopt);  // vertical tab is not dropped
  EXPECT_EQ(hex_decode("0x00"), std::nullopt);
}

}  // namespace
}  // namespace qor_record::ids
