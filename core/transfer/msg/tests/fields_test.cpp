// The readers the transfer messages add: hashes, signed integers, byte
// limits of texts and lists of maps, and the message type.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "qor/transfer/msg/fields.hpp"

namespace qor_transfer::msg {
namespace {

using qor_cbor::Array;
using qor_cbor::Bytes;
using qor_cbor::Map;
using qor_cbor::Negative;
using qor_cbor::Value;

// The first unsigned value that no longer fits a signed 64-bit integer; kTop - 1 is INT64_MAX.
constexpr std::uint64_t kTop = std::uint64_t{1} << 63;  // 2^63

std::string outcome_code(const MsgError& e) { return e.message(); }

// Turns a result of whatever type into one string, so that readers of integers, hashes and texts
// can share the table below.
template <class T>
std::string outcome(const Read<T>& r) {
  return r ? "ok" : outcome_code(r.error());
}

TEST(TransferFields, OneTableOfReaders) {
  // Each character takes two bytes in UTF-8, so this is 128 characters but 256 bytes. It just fits
  // a limit of 256, and one more "a" makes 257 and fails, which shows that the limit counts bytes.
  std::string two_byte_128;
  for (int i = 0; i < 128; ++i) two_byte_128 += "\xc3\xa9";
  // These lambdas capture nothing, which is what lets them convert to the plain function pointer
  // in Case. A reader that needed a local variable would not fit there.
  auto i64 = [](const Map& m) { return outcome(Fields::i64(m, 1)); };
  auto opt_i64 = [](const Map& m) { return outcome(Fields::opt_i64(m, 1)); };
  auto hash = [](const Map& m) { return outcome(Fields::hash(m, 1)); };
  auto opt_hash = [](const Map& m) { return outcome(Fields::opt_hash(m, 1)); };
  auto text256 = [](const Map& m) { return outcome(Fields::text(m, 1, 256)); };
  auto type = [](const Map& m) { return outcome(message_type(m)); };
  struct Case {
    const char* what;
    Map map;
    std::string (*read)(const Map&);
    std::string expected;
  };
  const std::string wrong = "key 1 has a value of the wrong type";
  const std::string too_long = "key 1 is above its limit";
  // Negative{n} stands for -1 - n, as in CBOR itself: Negative{0} is -1, Negative{kTop - 1} is
  // -2^63, and Negative{kTop} is one below what int64 can hold. The optional readers accept an
  // absent key, but a present value of the wrong type or length is still an error.
  const Case cases[] = {
      {"i64 -1", Map{}.with(1, Negative{0}), i64, "ok"},
      {"i64 2^63-1", Map{}.with(1, kTop - 1), i64, "ok"},
      {"i64 -2^63", Map{}.with(1, Negative{kTop - 1}), i64, "ok"},
      {"i64 unsigned 2^63", Map{}.with(1, kTop), i64, wrong},
      {"i64 negative argument 2^63", Map{}.with(1, Negative{kTop}), i64, wrong},
      {"i64 text", Map{}.with(1, "5"), i64, wrong},
      {"i64 absent", Map{}, i64, "required key 1 is missing"},
      {"opt_i64 absent", Map{}, opt_i64, "ok"},
      {"opt_i64 bool", Map{}.with(1, true), opt_i64, wrong},
      {"hash 32", Map{}.with(1, Bytes(32, 1)), hash, "ok"},
      {"hash 31", Map{}.with(1, Bytes(31, 1)), hash, wrong},
      {"hash 33", Map{}.with(1, Bytes(33, 1)), hash, wrong},
      {"hash text", Map{}.with(1, std::string(32, 'a')), hash, wrong},
      {"hash absent", Map{}, hash, "required key 1 is missing"},
      {"opt_hash absent", Map{}, opt_hash, "ok"},
      {"opt_hash 31", Map{}.with(1, Bytes(31, 1)), opt_hash, wrong},
      {"text 256 bytes", Map{}.with(1, std::string(256, 'a')), text256, "ok"},
      {"text 128 two-byte characters", Map{}.with(1, two_byte_128), text256, "ok"},
      {"text 257 bytes", Map{}.with(1, std::string(257, 'a')), text256, too_long},
      {"text 128 two-byte characters and one more byte", Map{}.with(1, two_byte_128 + "a"), text256,
       too_long},
      {"no key 0", Map{}.with(1, 16), type, "no message type (key 0)"},
      {"text key 0", Map{}.with(0, "16"), type, "no message type (key 0)"},
      {"negative key 0", Map{}.with(0, Negative{15}), type, "no message type (key 0)"},
      {"key 0", Map{}.with(0, 16), type, "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.read(c.map), c.expected) << c.what;

  // The table sees "ok" and not the number, so the values at both ends of the range are checked
  // here.
  EXPECT_EQ(*Fields::i64(Map{}.with(1, Negative{0}), 1), -1);
  EXPECT_EQ(*Fields::i64(Map{}.with(1, Negative{kTop - 1}), 1), INT64_MIN);
  EXPECT_EQ(*Fields::i64(Map{}.with(1, kTop - 1), 1), INT64_MAX);
}

// Counts the items a reader looked at, to show that a list over its limit
// is refused before any of them.
TEST(TransferFields, ListsAreMeasuredBeforeAnyItemAndNameTheirKey) {
  int looked = 0;
  // Items are read by key 7 while the list sits under key 2, so the key in an error tells whether
  // the item or the list was at fault.
  auto read = [&](const Map& m) -> Read<std::uint64_t> {
    ++looked;
    return Fields::uint(m, 7);
  };
  const Value good(Map{}.with(7, 1));
  // The limit is inclusive: three items pass with a limit of 3, and the four below do not.
  const Map at_limit = Map{}.with(2, Array(3, good));
  auto ok = Fields::maps(at_limit, 2, 3, read);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 3u);
  EXPECT_EQ(looked, 3);

  looked = 0;
  // Had the items been looked at first, these integers would give wrong_type(2); above_limit(2)
  // proves that the length is compared before them.
  const Map over = Map{}.with(2, Array(4, Value(1)));  // not even maps
  EXPECT_EQ(Fields::maps(over, 2, 3, read).error(), MsgError::above_limit(2));
  EXPECT_EQ(looked, 0);

  // An item that is not a map is reported under the list's key, with no hint of its position.
  const Map not_map = Map{}.with(2, Array{good, Value("x"), good});
  EXPECT_EQ(Fields::maps(not_map, 2, 3, read).error(), MsgError::wrong_type(2));
  // The item's own error passes through unchanged, so it names key 7 rather than key 2.
  const Map bad_item = Map{}.with(2, Array{good, Value(Map{}.with(7, "x"))});
  EXPECT_EQ(Fields::maps(bad_item, 2, 3, read).error(), MsgError::wrong_type(7));
  EXPECT_EQ(Fields::maps(Map{}.with(2, 5), 2, 3, read).error(), MsgError::wrong_type(2));
  // An absent list is an error for maps, while opt_maps turns it into an empty list, so its
  // callers can loop without a check.
  EXPECT_EQ(Fields::maps(Map{}, 2, 3, read).error(), MsgError::missing(2));
  EXPECT_TRUE(Fields::opt_maps(Map{}, 2, 3, read)->empty());

  // One list, two faults: with a limit of 5 the 31-byte second entry is found, and with a limit of
  // 1 the length is refused before that entry matters.
  const Map hashes = Map{}.with(1, Array{Value(Bytes(32, 1)), Value(Bytes(31, 1))});
  EXPECT_EQ(Fields::hashes(hashes, 1, 5).error(), MsgError::wrong_type(1));
  EXPECT_EQ(Fields::hashes(hashes, 1, 1).error(), MsgError::above_limit(1));
}

}  // namespace
}  // namespace qor_transfer::msg
