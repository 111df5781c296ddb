/*
 * Checks the bytes that values encode to, mostly by comparing their hexadecimal text with expected
 * strings. The first tests fix the head, the leading byte with its argument, which the other
 * encodings build on. The rest cover appending to a buffer, the typed readers that answer only for
 * their own kind, and the diagnostic text.
 */
#include <gtest/gtest.h>

#include <limits>

#include "qor/cbor/cbor.hpp"
#include "test_util.hpp"

namespace qor_cbor {
namespace {

using test::bytes;
using test::hex;

struct HeadCase {
  std::uint64_t n;
  const char* encoding;
};

// Every boundary where the head grows by one size step.
TEST(CborEncode, UnsignedHeadsAreShortestAtEveryBoundary) {
  // Numbers up to 23 fit in the head byte; 24, 256, 65536 and 2^32 are the first to need one, two,
  // four and eight more bytes.
  const HeadCase cases[] = {
      {0, "00"},
      {23, "17"},
      {24, "1818"},
      {255, "18ff"},
      {256, "190100"},
      {65535, "19ffff"},
      {65536, "1a00010000"},
      {4294967295u, "1affffffff"},
      {4294967296u, "1b0000000100000000"},
      {std::numeric_limits<std::uint64_t>::max(), "1bffffffffffffffff"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(Value(c.n).encode()), c.encoding) << c.n;
    // Negative integers share the head rule under major type 1.
    std::string neg = c.encoding;
    // Major type 1 adds 0x20 to the first byte, which is 2 on its first hex digit: "1818" becomes
    // "3818". That digit is 0 or 1 here, so the character sum stays a digit.
    neg[0] = static_cast<char>(neg[0] + 2);
    EXPECT_EQ(hex(Value(Negative{c.n}).encode()), neg) << "negative " << c.n;
  }
}

TEST(CborEncode, WriteHeadPutsTheMajorTypeInTheTopBits) {
  for (std::uint8_t major = 0; major < 8; ++major) {
    Bytes out;
    // 500 is 0x01F4 and takes two argument bytes, so the low five bits are 25 for every major
    // type.
    write_head(out, major, 500);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0], major * 32 + 25);
    EXPECT_EQ(out[1], 0x01);
    EXPECT_EQ(out[2], 0xF4);
  }
}

TEST(CborEncode, SignedIntegersConvertToTheirCborForm) {
  EXPECT_EQ(hex(Value(-1).encode()), "20");
  EXPECT_EQ(hex(Value(-25).encode()), "3818");
  EXPECT_EQ(Value(-25), Value(Negative{24}));
  // The minimum is -2^63, stored as n = 2^63 - 1, so converting it must not negate it in signed
  // arithmetic, which would overflow.
  EXPECT_EQ(hex(Value(std::numeric_limits<std::int64_t>::min()).encode()), "3b7fffffffffffffff");
  EXPECT_EQ(Value(std::int64_t{5}), Value(std::uint64_t{5}));
  EXPECT_EQ(Value(std::uint32_t{7}).kind(), Value::Kind::unsigned_int);
}

TEST(CborEncode, EveryKindOfValue) {
  Bytes two = {0x01, 0xFF};
  std::array<std::uint8_t, 3> three = {1, 2, 3};
  std::string repeated;
  // 0x78 is the letter x. Twenty-four of them make the shortest text whose length no longer fits
  // in the head byte.
  for (int i = 0; i < 24; ++i) repeated += "78";
  struct Case {
    Value v;
    std::string encoding;
  } cases[] = {
      {Value(false), "f4"},
      {Value(true), "f5"},
      {Value(two), "4201ff"},
      {Value(three), "43010203"},
      {Value(Bytes{}), "40"},
      {Value(""), "60"},
      {Value("a"), "6161"},
      {Value(std::string(24, 'x')), "7818" + repeated},
      {Value::array({1, "a", true}), "83016161f5"},
      {Value(std::vector<std::string>{"x", "y"}), "8261786179"},
      {Value(Map{}), "a0"},
      {Value(Map{}.with(1, Map{}.with("k", -1))), "a101a1616b20"},
  };
  for (auto& c : cases) EXPECT_EQ(hex(c.v.encode()), c.encoding) << c.v;
}

TEST(CborEncode, EncodeIntoAppends) {
  Bytes out = {0xAA};
  Value(1).encode_into(out);
  Value("b").encode_into(out);
  EXPECT_EQ(out, bytes({0xAA, 0x01, 0x61, 0x62}));
}

TEST(CborEncode, AsTextReadsOnlyText) {
  EXPECT_EQ(*Value("x").as_text(), "x");
  EXPECT_EQ(Value(1).as_text(), nullptr);
  EXPECT_EQ(Value(Bytes{'x'}).as_text(), nullptr);
  // Collecting texts skips items that are not text.
  std::vector<std::string> texts;
  // The array gets a name because as_array returns a pointer into it, and a temporary would be
  // gone before the loop body ran.
  const Value mixed = Value::array({"a", 2, "b", Bytes{}});
  for (const auto& item : *mixed.as_array()) {
    if (const auto* t = item.as_text()) texts.push_back(*t);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"a", "b"}));
}

TEST(CborEncode, ReadersAnswerOnlyForTheirKind) {
  EXPECT_EQ(Value(5).as_uint(), 5u);
  EXPECT_EQ(Value(-5).as_uint(), std::nullopt);
  // as_negative gives the stored n of -1 - n, so -5 answers 4.
  EXPECT_EQ(Value(-5).as_negative(), 4u);
  EXPECT_EQ(Value(true).as_bool(), true);
  EXPECT_EQ(Value(1).as_bool(), std::nullopt);
  std::array<std::uint8_t, 2> two = {9, 8};
  EXPECT_EQ(Value(two).as_fixed<2>(), two);
  // as_fixed wants exactly the stated number of bytes and neither cuts nor pads.
  EXPECT_EQ(Value(two).as_fixed<3>(), std::nullopt);
  EXPECT_EQ(Value("ab").as_fixed<2>(), std::nullopt);
  EXPECT_NE(Value(Map{}).as_map(), nullptr);
  EXPECT_EQ(Value(Map{}).as_array(), nullptr);
}

}  // namespace
}  // namespace qor_cbor

namespace qor_cbor {
namespace {

// The readable form that test failures print, negatives at both ends included.
TEST(CborDiagnostic, WritesEachKind) {
  // Negative{UINT64_MAX} is -1 - (2^64 - 1), or -2^64, which no 64-bit integer type can hold, so
  // the printer needs care at this end.
  const Value v = Value::array({
      Value(0),
      Value(-1),
      Value(Negative{UINT64_MAX}),
      Value(bytes({0x00, 0xFF})),
      Value("a\"\x01"),
      Value(Map{}.with(1, true).with("k", false)),
  });
  EXPECT_EQ(diagnostic(v),
            "[0, -1, -18446744073709551616, h'00ff', \"a\\\"\\u0001\", {1: true, \"k\": false}]");
}

}  // namespace
}  // namespace qor_cbor
