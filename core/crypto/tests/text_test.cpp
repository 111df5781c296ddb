/*
 * Checks lower-case, unpadded base32 in both directions: fixed vectors for the encoder, exact
 * results and refusals for the sixteen-byte decoder, and the buffer-filling decoder on bad input
 * and over a run of lengths.
 */
#include <gtest/gtest.h>

#include "qor/crypto/text.hpp"
#include "qor/testkit/bytes.hpp"

using namespace qor_crypto::text;
using qor_testkit::as_bytes;

TEST(Base32, EncodesRfc4648VectorsInLowerCaseWithoutPadding) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"f", "my"},
      {"fo", "mzxq"},
      {"foo", "mzxw6"},
      {"foob", "mzxw6yq"},
      {"fooba", "mzxw6ytb"},
      {"foobar", "mzxw6ytboi"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(base32_encode(as_bytes(in)), out) << in;
  EXPECT_EQ(base32_length(5), 8u);
  // Sixteen bytes are 128 bits; at five bits a character that is 25.6, rounded up to 26.
  EXPECT_EQ(base32_length(16), 26u);
  EXPECT_EQ(base32_length(32), 52u);
}

TEST(Base32, DecodesSixteenBytesStrictly) {
  std::array<std::uint8_t, 16> ff;
  ff.fill(0xFF);
  // The last character carries the three bits left after 125, then two zero bits: 11100 is 28,
  // which is '4'. A final '5' is 11101, hence its refusal below.
  ASSERT_EQ(base32_encode(ff), std::string(25, '7') + "4");
  EXPECT_EQ(base32_decode(std::string(25, '7') + "4"), ff);
  EXPECT_EQ(base32_decode(std::string(26, 'a')), (std::array<std::uint8_t, 16>{}));

  const std::string refused[] = {
      std::string(25, '7') + "5",                               // an unused bit set
      std::string(25, '7') + "7",  std::string(25, 'a'),        // too short
      std::string(27, 'a'),                                     // too long
      std::string(25, 'a') + "A",                               // upper case
      std::string(24, 'a') + "==", std::string(25, 'a') + "1",  // not in the alphabet
      std::string(25, 'a') + " ",  "",
  };
  for (const auto& text : refused) EXPECT_FALSE(base32_decode(text)) << text;
}

TEST(Base32, FailedDecodeLeavesNoPartialBytes) {
  std::array<std::uint8_t, 16> out;
  // The non-zero fill proves that a failure clears the buffer; the bad character comes last, after
  // 25 good ones.
  out.fill(0x55);
  EXPECT_FALSE(base32_decode_into(std::string(25, '7') + "!", out));
  EXPECT_EQ(out, (std::array<std::uint8_t, 16>{}));
}

TEST(Base32, RoundTripsEveryLength) {
  std::vector<std::uint8_t> bytes;
  // Lengths 0 to 39 meet each remainder modulo five eight times, the empty input included.
  for (int n = 0; n < 40; ++n) {
    std::string text = base32_encode(bytes);
    ASSERT_EQ(text.size(), base32_length(bytes.size()));
    std::vector<std::uint8_t> back(bytes.size());
    ASSERT_TRUE(base32_decode_into(text, back)) << text;
    EXPECT_EQ(back, bytes);
    bytes.push_back(static_cast<std::uint8_t>(n * 37 + 11));
  }
}
