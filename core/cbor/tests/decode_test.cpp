/*
 * Checks the decoder against hand-written bytes: which inputs it refuses, with which reason and at
 * which position, and which values it reads from accepted ones. Later tests cover the limits on
 * nesting and item count, the refusal of huge announced sizes, and direct use of Decoder. An
 * expected position is a byte offset from the start of the input, so changing a byte list usually
 * means recounting it.
 */
#include <gtest/gtest.h>

#include "qor/cbor/cbor.hpp"
#include "test_util.hpp"

namespace qor_cbor {
namespace {

using test::bytes;

// One refused input; the name appears in failure output to tell the table rows apart.
struct Refusal {
  const char* name;
  Bytes input;
  std::uint64_t position;
  Reason reason;
};

// Each reason at its exact position, several of them inside a container so
// that the position is not trivially 0.
TEST(CborDecode, RefusesEveryFaultAtItsPosition) {
  // The position is that of the head of the item at fault, not of the byte where reading stopped.
  // In "string cut" the head 0x43 at byte 2 promises three bytes and two follow, so the answer is
  // 2. In "count above bytes left" two items are announced with one byte left, so the array head
  // at 0 is blamed. In "missing map value" the value should start at byte 2, which is the end of
  // the input.
  const Refusal cases[] = {
      {"empty", {}, 0, Reason::truncated},
      {"argument cut", bytes({0x19, 0x01}), 0, Reason::truncated},
      {"string cut", bytes({0x82, 0x00, 0x43, 0x01, 0x02}), 2, Reason::truncated},
      {"count above bytes left", bytes({0x82, 0x00}), 0, Reason::truncated},
      {"item cut", bytes({0x82, 0x19, 0x01}), 1, Reason::truncated},
      {"missing map value", bytes({0xA1, 0x01}), 2, Reason::truncated},
      {"two values", bytes({0x01, 0x02}), 1, Reason::trailing_bytes},
      {"after array", bytes({0x81, 0x01, 0x00, 0x00}), 2, Reason::trailing_bytes},
      {"24 in two bytes", bytes({0x18, 0x17}), 0, Reason::not_shortest},
      {"255 in three bytes", bytes({0x19, 0x00, 0xFF}), 0, Reason::not_shortest},
      {"65535 in five bytes", bytes({0x1A, 0x00, 0x00, 0xFF, 0xFF}), 0, Reason::not_shortest},
      {"2^32-1 in nine bytes", bytes({0x1B, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}), 0,
       Reason::not_shortest},
      {"long length", bytes({0x81, 0x58, 0x01, 0x00}), 1, Reason::not_shortest},
      {"long negative", bytes({0x38, 0x00}), 0, Reason::not_shortest},
      {"indefinite break", bytes({0xFF}), 0, Reason::indefinite_length},
      {"indefinite array", bytes({0x9F, 0xFF}), 0, Reason::indefinite_length},
      {"indefinite text", bytes({0x81, 0x7F}), 1, Reason::indefinite_length},
      {"reserved 28", bytes({0x1C}), 0, Reason::reserved_info},
      {"reserved 30 in map", bytes({0xA1, 0x00, 0x5E}), 2, Reason::reserved_info},
      {"reserved simple", bytes({0xFC}), 0, Reason::reserved_info},
      {"half float", bytes({0xF9, 0x00, 0x00}), 0, Reason::floating_point},
      {"float", bytes({0xFA, 0, 0, 0, 0}), 0, Reason::floating_point},
      {"double", bytes({0xFB, 0, 0, 0, 0, 0, 0, 0, 0}), 0, Reason::floating_point},
      {"tag", bytes({0xC1, 0x00}), 0, Reason::tag},
      {"null", bytes({0xF6}), 0, Reason::simple_value},
      {"undefined", bytes({0xF7}), 0, Reason::simple_value},
      {"simple 0", bytes({0xE0}), 0, Reason::simple_value},
      {"one-byte simple", bytes({0xF8, 0x20}), 0, Reason::simple_value},
      {"bad UTF-8", bytes({0x62, 0xC3, 0x28}), 0, Reason::invalid_utf8},
      {"surrogate", bytes({0x81, 0x63, 0xED, 0xA0, 0x80}), 1, Reason::invalid_utf8},
      {"overlong", bytes({0x62, 0xC0, 0xAF}), 0, Reason::invalid_utf8},
      {"keys out of order", bytes({0xA2, 0x02, 0x00, 0x01, 0x00}), 3, Reason::keys_out_of_order},
      {"text before unsigned", bytes({0xA2, 0x61, 0x61, 0x00, 0x01, 0x00}), 4,
       Reason::keys_out_of_order},
      {"longer text first", bytes({0xA2, 0x62, 0x61, 0x61, 0x00, 0x61, 0x62, 0x00}), 5,
       Reason::keys_out_of_order},
      {"key twice", bytes({0xA2, 0x01, 0x00, 0x01, 0x00}), 3, Reason::duplicate_key},
      {"text key twice", bytes({0xA2, 0x61, 0x78, 0x00, 0x61, 0x78, 0x01}), 4,
       Reason::duplicate_key},
  };
  for (const auto& c : cases) {
    auto r = decode(c.input);
    // The fatal form is needed because the next lines call error(), which is meaningful only on a
    // refusal.
    ASSERT_FALSE(r.has_value()) << c.name << " decoded as " << *r;
    EXPECT_EQ(r.error().position, c.position) << c.name;
    EXPECT_EQ(r.error().reason, c.reason) << c.name << ": " << r.error().message();
  }
}

TEST(CborDecode, ErrorTextsAndCodes) {
  // The map head is byte 0, the first pair fills bytes 1 and 2, and the repeated key 1 stands at
  // byte 3.
  auto r = decode(bytes({0xA2, 0x01, 0x00, 0x01, 0x00}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "not deterministic CBOR at byte 3: a map key twice");
  EXPECT_EQ(r.error().code(), "duplicate_key");
  // These errors are built by hand, so the texts are checked without needing an input that causes
  // them.
  EXPECT_EQ((CborError{0, Reason::truncated}.message()),
            "not deterministic CBOR at byte 0: the data ends inside a value");
  EXPECT_EQ((CborError{9, Reason::too_deep}.message()),
            "not deterministic CBOR at byte 9: arrays or maps nested too deeply");
}

TEST(CborDecode, ReadsEachKind) {
  EXPECT_EQ(decode(bytes({0xF4})), Value(false));
  EXPECT_EQ(decode(bytes({0xF5})), Value(true));
  EXPECT_EQ(decode(bytes({0x20})), Value(-1));
  // A negative integer stores n for the value -1 - n: 0x38 announces a one-byte argument, 0x18 is
  // 24, and the result is -25.
  EXPECT_EQ(decode(bytes({0x38, 0x18})), Value(-25));
  // 2^32 is the smallest number whose shortest form needs the eight-byte argument.
  EXPECT_EQ(decode(bytes({0x1B, 0, 0, 0, 1, 0, 0, 0, 0})), Value(std::uint64_t{1} << 32));
  EXPECT_EQ(decode(bytes({0x63, 0xE2, 0x82, 0xAC})), Value("\u20AC"));
  EXPECT_EQ(decode(bytes({0x64, 0xF0, 0x9F, 0x98, 0x80})), Value("\U0001F600"));
  EXPECT_EQ(decode(bytes({0x42, 0x00, 0xFF})), Value(bytes({0x00, 0xFF})));
  EXPECT_EQ(decode(bytes({0x82, 0x01, 0x80})), Value::array({1, Value::array({})}));
  // Key 23 sorts before key 24, whose head is two bytes.
  EXPECT_EQ(decode(bytes({0xA2, 0x17, 0xF4, 0x18, 0x18, 0xF5})),
            Value(Map{}.with(24, true).with(23, false)));
}

// Each 0x81 opens an array of one item and the final 0x00 is the innermost number, so n = 17 gives
// 18 bytes with the deepest array head at byte 16.
Bytes nested_arrays(int n) {
  Bytes b(static_cast<std::size_t>(n), 0x81);
  b.push_back(0x00);
  return b;
}

TEST(CborDecode, NestingIsCappedAtSixteen) {
  // Sixteen levels are accepted; the head of the seventeenth, at byte 16, is the one refused.
  EXPECT_TRUE(decode(nested_arrays(16)).has_value());
  auto r = decode(nested_arrays(17));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (CborError{16, Reason::too_deep}));

  // Maps count the same way, and so does their value side.
  Bytes maps;
  // Each round opens a one-pair map with key 0, whose value is whatever comes next. Sixteen rounds
  // fill bytes 0 to 31, so the empty array pushed afterwards is a seventeenth level at byte 32.
  for (int i = 0; i < 16; ++i) {
    maps.push_back(0xA1);
    maps.push_back(0x00);
  }
  maps.push_back(0x80);
  r = decode(maps);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (CborError{32, Reason::too_deep}));
  maps.back() = 0x00;  // a scalar at depth 17 is fine
  EXPECT_TRUE(decode(maps).has_value());
}

TEST(CborDecode, AnItemCapCountsEveryValueKeysAndContainersToo) {
  // {0: [1, 2]}: the map, its key, the array and two numbers.
  const Bytes five = bytes({0xA1, 0x00, 0x82, 0x01, 0x02});
  // The cap is inclusive: exactly five items pass with a cap of 5.
  EXPECT_TRUE(decode(five, 5).has_value());
  auto r = decode(five, 4);
  ASSERT_FALSE(r);
  // Refused at the head of the fifth item, before it is read.
  EXPECT_EQ(r.error(), (CborError{4, Reason::too_many_items}));
  EXPECT_EQ(r.error().code(), "too_many_items");
  EXPECT_EQ(decode(five, 0).error(), (CborError{0, Reason::too_many_items}));
  // Without a cap there is none.
  EXPECT_TRUE(decode(five).has_value());
}

TEST(CborDecode, HugeCountsAreRefusedBeforeReserving) {
  // 1000 items announced, 10 bytes follow.
  Bytes b = bytes({0x99, 0x03, 0xE8});
  // The ten zero bytes are valid items themselves, so position 0 shows that the count was compared
  // with the bytes left. Reading item by item would run out only at byte 13.
  b.resize(b.size() + 10, 0x00);
  auto r = decode(b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (CborError{0, Reason::truncated}));

  // Counts and lengths near 2^64 over a tiny input: a reservation of that
  // size would abort the test (ASan, or bad_alloc).
  for (std::uint8_t major : {2, 3, 4, 5}) {
    Bytes huge;
    write_head(huge, major, std::uint64_t{1} << 62);
    huge.push_back(0x00);
    r = decode(huge);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (CborError{0, Reason::truncated})) << int(major);
  }
}

TEST(CborDecode, ArgumentFromTheDecoder) {
  // The first three bytes encode 256; the 0x18 after them is a spare byte that must stay unread.
  const Bytes b = bytes({0x19, 0x01, 0x00, 0x18});
  Decoder d(b);
  // Unlike decode, reading a single value from a Decoder does not object to what follows it.
  d.value(1).value();
  EXPECT_EQ(d.position(), 3u);
  EXPECT_EQ(d.remaining(), 1u);
  // A fresh decoder positioned after a head byte reads the argument.
  Decoder a{std::span<const std::uint8_t>(b).subspan(1)};
  // 25 is the low five bits of 0x19 and asks for a two-byte argument, here 0x01 0x00, which is
  // 256.
  EXPECT_EQ(a.argument(25, 0), 256u);
  // The span is empty, so the one-byte argument that 24 asks for is missing. The error reports the
  // 7 passed in as the second argument, not the decoder's own offset.
  Decoder cut{std::span<const std::uint8_t>(b).subspan(3, 0)};
  EXPECT_EQ(cut.argument(24, 7).error(), (CborError{7, Reason::truncated}));
}

}  // namespace
}  // namespace qor_cbor
