/*
 * Checks the reading of family codes against a writer kept with the tests. Most tests make a
 * repeatable identifier from a seed, write it as a code, alter the text and look at what `parse`
 * returns. The writer uses the same `crc16` as the reader, so a round trip alone could not show a
 * wrong checksum; a known check value pins that function separately.
 */
#include <gtest/gtest.h>

#include <random>

#include "qor/family_code/family_code.hpp"
#include "write_code.hpp"

namespace qor_family_code {
namespace {

using qor_record::ids::FamilyId;
using Kind = FamilyCodeError::Kind;

using testing::alphabet;
using testing::write_code;

// The standard fixes the output of `mt19937`, so a seed gives the same identifier on every run and
// platform.
FamilyId sample_id(std::uint32_t seed) {
  std::mt19937 rng(seed);
  FamilyId id;
  for (auto& b : id.bytes) b = static_cast<std::uint8_t>(rng());
  return id;
}

std::string strip(std::string code) {
  std::erase(code, '-');
  return code;
}

TEST(FamilyCode, Crc16CheckValue) {
  const std::string_view check = "123456789";
  EXPECT_EQ(crc16(std::span(reinterpret_cast<const std::uint8_t*>(check.data()), check.size())),
            0x29B1);
  EXPECT_EQ(crc16({}), 0xFFFF);
}

TEST(FamilyCode, SeparatorsAndCaseDoNotMatter) {
  const FamilyId id = sample_id(1);
  const std::string code = write_code(id);
  // 30 symbols and the 5 hyphens between their six groups.
  ASSERT_EQ(code.size(), 35u);
  std::string lower = code;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string spaced = strip(code);
  std::string lines;
  for (std::size_t i = 0; i < spaced.size(); i += 5) lines += spaced.substr(i, 5) + "\r\n";
  const std::string variants[] = {
      code,
      strip(code),
      lower,
      " " + lower + " \t",
      lines,
      "--" + strip(code).substr(0, 10) + " - " + strip(code).substr(10) + "-",
      // Other Unicode white space: no-break space, ideographic space, line separator.
      strip(code).substr(0, 15) + "\u00A0\u3000" + strip(code).substr(15, 5) + "\u2028" +
          strip(code).substr(20),
      "\v\f" + strip(code),
  };
  for (const auto& v : variants) EXPECT_EQ(parse(v), id) << v;
}

TEST(FamilyCode, ManyIdentifiersRoundTrip) {
  for (std::uint32_t seed = 0; seed < 200; ++seed) {
    const FamilyId id = sample_id(seed);
    ASSERT_EQ(parse(write_code(id)), id) << write_code(id);
  }
  FamilyId zero, ones;
  ones.bytes.fill(0xFF);
  EXPECT_EQ(parse(write_code(zero)), zero);
  EXPECT_EQ(parse(write_code(ones)), ones);
}

TEST(FamilyCode, OneChangedSymbolFailsTheChecksum) {
  const std::string code = strip(write_code(sample_id(2)));
  // Stops before the 26th symbol, which also holds padding and could make the text malformed
  // instead. The first 25 carry identifier bits only, and a change within 5 neighbouring bits is
  // always caught by a 16-bit CRC, so the result does not depend on the seed.
  for (std::size_t pos = 0; pos < 25; ++pos) {
    for (char sym : alphabet) {
      if (sym == code[pos]) continue;
      std::string changed = code;
      changed[pos] = sym;
      ASSERT_EQ(parse(changed), std::unexpected(FamilyCodeError(Kind::checksum)))
          << pos << " " << sym;
    }
  }
}

TEST(FamilyCode, MalformedTexts) {
  const std::string code = strip(write_code(sample_id(3)));
  std::vector<std::string> malformed = {
      "",
      "   ",
      " - -- \n",
      code.substr(1),                 // a symbol removed
      code + "2",                     // a symbol added
      code.substr(0, 29) + "_",       // not a symbol
      "\xC3" + code.substr(1),        // not UTF-8
      code.substr(0, 29) + "\u00C9",  // a letter outside the alphabet
      code.substr(0, 10) + "." + code.substr(10),
  };
  // The four characters left out of the alphabet, and two of them in lower case, which reading as
  // upper case must not let in.
  for (char bad : {'0', '1', 'O', 'I', 'o', 'i'}) {
    malformed.push_back(code.substr(0, 4) + bad + code.substr(5));
    // Refused even when the text is also too long or too short.
    malformed.push_back(code + bad);
  }
  for (const auto& text : malformed) {
    EXPECT_EQ(parse(text), std::unexpected(FamilyCodeError(Kind::malformed))) << text;
  }
}

// The 26th symbol carries the last 3 bits and two zero bits: non-zero
// padding is malformed even if the checksum matches the decoded bytes.
TEST(FamilyCode, PaddingBitsAndCheckBits) {
  const FamilyId id = sample_id(4);
  const std::string code = strip(write_code(id));
  const auto v = alphabet.find(code[25]);
  for (std::size_t pad = 1; pad < 4; ++pad) {
    std::string bad = code;
    // Keeps the three identifier bits and sets only the padding: a symbol of value 20 (10100)
    // becomes 21, 22 and 23. `parse` tests the padding before the checksum, hence malformed.
    bad[25] = alphabet[(v & ~std::size_t{3}) | pad];
    EXPECT_EQ(parse(bad), std::unexpected(FamilyCodeError(Kind::malformed))) << pad;
  }
  // The checksum itself is right here; a non-zero value in the four bits after it is still
  // reported as a checksum failure.
  for (std::uint32_t low = 1; low < 16; ++low) {
    EXPECT_EQ(parse(write_code(id, low)), std::unexpected(FamilyCodeError(Kind::checksum))) << low;
  }
}

TEST(FamilyCode, ErrorCodesAndMessages) {
  EXPECT_EQ(FamilyCodeError(Kind::malformed).code(), "malformed");
  EXPECT_EQ(FamilyCodeError(Kind::checksum).code(), "checksum_failed");
  for (auto k : {Kind::malformed, Kind::checksum}) {
    const std::string m = FamilyCodeError(k).message();
    EXPECT_TRUE(std::islower(static_cast<unsigned char>(m.front())));
    EXPECT_NE(m.back(), '.');
  }
}

}  // namespace
}  // namespace qor_family_code
