/*
 * Runs the typed readers of a record body against small CBOR maps and compares each outcome with
 * an expected text. A case builds a map, wraps it in a Body, calls one reader with a key and a
 * field name, and flattens the result through the show helpers, so accepted values and refusals
 * are compared as plain strings. Two further tests cover what the table cannot show: that results
 * point into the map's own storage, and how a range is built and encoded. The refusal wording is
 * matched exactly, so a change to a message in the readers fails here too.
 */
#include "qor/record/family/rules/body.hpp"

#include <functional>
#include <limits>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace qor_record::rules {
namespace {

using qor_cbor::Array;
using qor_cbor::Bytes;
using qor_cbor::Map;
using qor_cbor::Negative;
using qor_cbor::Value;

constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();
// Held as unsigned on purpose: i64_max + 1 is then 2^63 exactly, where a signed constant would
// overflow.
constexpr std::uint64_t i64_max = std::numeric_limits<std::int64_t>::max();

// Each reader's result written as one text: "ok" and the value, or the
// refusal text itself, so that one table holds every case.
template <class T>
std::string show(const Read<T>& r, std::function<std::string(const T&)> fmt_value) {
  // The "ok " prefix keeps an accepted text apart from a refusal with the same words. The
  // formatter runs only on success, so it may use the value freely.
  return r ? "ok " + fmt_value(*r) : r.error();
}
template <class T>
std::string show(const Read<T>& r) {
  // T has to be spelled out, because it cannot be deduced from a lambda passed where a
  // std::function is expected.
  return show<T>(r, [](const T& v) { return fmt::format("{}", v); });
}
template <std::size_t N>
std::string show_fixed(const Read<std::array<std::uint8_t, N>>& r) {
  // Only the length is printed, and N fixes that, so these cases prove that the input was
  // accepted, not which bytes came back.
  return show<std::array<std::uint8_t, N>>(
      r, [](const auto& a) { return fmt::format("{} bytes", a.size()); });
}
// Gives three outcomes: a refusal, "ok none" for an absent key, and "ok " with the value. A
// present text "none" would read the same as an absent key, so don't use it as a test value.
template <class T>
std::string show_opt(const Read<std::optional<T>>& r) {
  return show<std::optional<T>>(
      r, [](const std::optional<T>& v) { return v ? fmt::format("{}", *v) : std::string{"none"}; });
}

Value bytes(std::size_t n) { return Value(Bytes(n, 0xAB)); }
// Round brackets ask for n copies of one item, so items(2, bytes(32)) is an array of two equal
// 32-byte strings.
Value items(std::size_t n, const Value& item) { return Value(Array(n, item)); }
// Key 3 must match the key that the readers in the table ask for, or the case would report a
// missing field.
Map with3(Value v) { return Map{}.with(3, std::move(v)); }

// Each row owns its map, which keeps borrowed results valid while they are formatted.
struct Case {
  std::string_view name;
  Map body;
  std::function<std::string(const Body&)> read;
  std::string expected;
};

TEST(BodyReaders, RefusalTable) {
  const std::string missing3 = "body key 3 (photos) missing";
  const std::string wrong3 = "body key 3 (photos) has the wrong type";
  const auto fixed16 = [](const Body& b) { return show_fixed<16>(b.fixed<16>(3, "photos")); };
  const auto fixed32 = [](const Body& b) { return show_fixed<32>(b.fixed<32>(3, "photos")); };
  // Two levels are tested here: the outer result says whether the field was refused, the inner
  // optional whether the key was there at all.
  const auto opt_fixed32 = [](const Body& b) {
    auto r = b.opt_fixed<32>(3, "photos");
    return r ? (*r ? "ok 32 bytes" : "ok none") : r.error();
  };
  const auto integer = [](const Body& b) { return show(b.integer(3, "photos")); };
  const auto uint = [](const Body& b) { return show(b.uint(3, "photos")); };
  const auto boolean = [](const Body& b) { return show(b.boolean(3, "photos")); };
  const auto text = [](const Body& b) { return show(b.text(3, "photos")); };
  const auto raw_bytes = [](const Body& b) {
    return show<std::span<const std::uint8_t>>(
        b.bytes(3, "photos"), [](auto s) { return fmt::format("{} bytes", s.size()); });
  };
  // The result is a pointer to the nested map, and the formatter follows it without a null check,
  // so absence has to arrive as a refusal.
  const auto map = [](const Body& b) {
    return show<const Map*>(b.map(3, "photos"),
                            [](auto m) { return fmt::format("{} pairs", m->size()); });
  };
  const auto array = [](const Body& b) {
    return show<std::span<const Value>>(b.array(3, "photos"),
                                        [](auto s) { return fmt::format("{} items", s.size()); });
  };
  const auto range = [](const Body& b) {
    return show<Range>(b.range(3, "photos"),
                       [](Range r) { return fmt::format("{}..{}", r.start, r.end); });
  };
  // Joining the items checks their content and order as well as their number: "a" and "b" give "ok
  // a,b".
  const auto texts = [](const Body& b) {
    return show<std::vector<std::string_view>>(
        b.texts(3, "photos"), [](auto v) { return fmt::format("{}", fmt::join(v, ",")); });
  };
  const auto hashes = [](const Body& b) {
    return show<std::vector<ids::Hash32>>(
        b.hashes(3, "photos"), [](auto v) { return fmt::format("{} hashes", v.size()); });
  };
  const auto opt_text = [](const Body& b) { return show_opt(b.opt_text(3, "photos")); };
  const auto opt_uint = [](const Body& b) { return show_opt(b.opt_uint(3, "photos")); };

  // Negative{n} stands for -1 - n, as in CBOR, so Negative{i64_max} is the lowest signed 64-bit
  // value and one more falls outside. The same rule explains the last row: key -4 is stored with
  // the argument 3, and a reader that ignored the sign would take it for key 3. The row of 1001
  // numbers read as texts breaks two rules at once, and its expected text pins down that the count
  // is reported before the item kind.
  const Case cases[] = {
      // fixed and opt_fixed: a byte string of another length is the wrong type, not missing
      {"fixed16 absent", Map{}, fixed16, missing3},
      {"fixed16 16 bytes", with3(bytes(16)), fixed16, "ok 16 bytes"},
      {"fixed16 15 bytes", with3(bytes(15)), fixed16, wrong3},
      {"fixed16 17 bytes", with3(bytes(17)), fixed16, wrong3},
      {"fixed16 text", with3("p"), fixed16, wrong3},
      {"fixed32 32 bytes", with3(bytes(32)), fixed32, "ok 32 bytes"},
      {"fixed32 31 bytes", with3(bytes(31)), fixed32, wrong3},
      {"opt_fixed32 absent", Map{}, opt_fixed32, "ok none"},
      {"opt_fixed32 32 bytes", with3(bytes(32)), opt_fixed32, "ok 32 bytes"},
      {"opt_fixed32 16 bytes", with3(bytes(16)), opt_fixed32, wrong3},
      // integer: the signed 64-bit range exactly
      {"integer absent", Map{}, integer, missing3},
      {"integer max", with3(i64_max), integer, "ok 9223372036854775807"},
      {"integer 2^63", with3(i64_max + 1), integer, wrong3},
      {"integer min", with3(Negative{i64_max}), integer, "ok -9223372036854775808"},
      {"integer below min", with3(Negative{i64_max + 1}), integer, wrong3},
      {"integer -1", with3(-1), integer, "ok -1"},
      {"integer text", with3("1"), integer, wrong3},
      // uint
      {"uint absent", Map{}, uint, missing3},
      {"uint max", with3(u64_max), uint, "ok 18446744073709551615"},
      {"uint -1", with3(-1), uint, wrong3},
      {"uint bool", with3(true), uint, wrong3},
      // bool, text, bytes, map
      {"bool true", with3(true), boolean, "ok true"},
      {"bool 1", with3(1), boolean, wrong3},
      {"bool absent", Map{}, boolean, missing3},
      {"text", with3("Mum"), text, "ok Mum"},
      {"text bytes", with3(bytes(3)), text, wrong3},
      {"text absent", Map{}, text, missing3},
      {"bytes empty", with3(bytes(0)), raw_bytes, "ok 0 bytes"},
      {"bytes text", with3("x"), raw_bytes, wrong3},
      {"map", with3(Map{}.with(1, 2)), map, "ok 1 pairs"},
      {"map array", with3(items(1, 1)), map, wrong3},
      {"map absent", Map{}, map, missing3},
      // array: 1 to 1000 items
      {"array 1", with3(items(1, 0)), array, "ok 1 items"},
      {"array 1000", with3(items(1000, 0)), array, "ok 1000 items"},
      {"array 1001", with3(items(1001, 0)), array,
       "body key 3 (photos): 1001 items, allowed 1 to 1000"},
      {"array empty", with3(items(0, 0)), array, "body key 3 (photos): 0 items, allowed 1 to 1000"},
      {"array map", with3(Map{}), array, wrong3},
      {"array absent", Map{}, array, missing3},
      // range: exactly [Unsigned, Unsigned], start not after end
      {"range equal", with3(range_value(5, 5)), range, "ok 5..5"},
      {"range start after end", with3(range_value(6, 5)), range,
       "body key 3 (photos): start after end"},
      {"range one item", with3(items(1, 5)), range, wrong3},
      {"range three items", with3(Array{5, 6, 7}), range, wrong3},
      {"range negative", with3(Array{-1, 5}), range, wrong3},
      {"range text item", with3(Array{"a", 5}), range, wrong3},
      {"range text", with3("5..6"), range, wrong3},
      {"range absent", Map{}, range, missing3},
      // texts and hashes: count first, then each item's kind
      {"texts", with3(Array{"a", "b"}), texts, "ok a,b"},
      {"texts with a number", with3(Array{"a", 1}), texts, wrong3},
      {"texts empty", with3(Array{}), texts, "body key 3 (photos): 0 items, allowed 1 to 1000"},
      {"texts 1001 numbers", with3(items(1001, 1)), texts,
       "body key 3 (photos): 1001 items, allowed 1 to 1000"},
      {"hashes", with3(items(2, bytes(32))), hashes, "ok 2 hashes"},
      {"hashes 31 bytes", with3(Array{bytes(32), bytes(31)}), hashes, wrong3},
      {"hashes absent", Map{}, hashes, missing3},
      // optional readers
      {"opt_text absent", Map{}, opt_text, "ok none"},
      {"opt_text text", with3("x"), opt_text, "ok x"},
      {"opt_text number", with3(1), opt_text, wrong3},
      {"opt_uint absent", Map{}, opt_uint, "ok none"},
      {"opt_uint 7", with3(7), opt_uint, "ok 7"},
      {"opt_uint -1", with3(-1), opt_uint, wrong3},
      // only unsigned keys are read
      {"text key", Map{}.with("3", "x"), text, missing3},
      {"negative key", Map{}.with(-4, "x"), opt_text, "ok none"},
  };
  for (const auto& c : cases) {
    // A mismatch doesn't stop the loop, so one run lists all failing rows, each by its name.
    EXPECT_EQ(c.read(Body{c.body}), c.expected) << c.name;
  }
}

TEST(BodyReaders, ReadersBorrowFromTheBodyAndNameTheirKeyAndField) {
  const Map body = Map{}.with(0, "Kitchen").with(1, bytes(4)).with(2, Array{"x", "y"});
  // The map has to outlive the results read through b, since they refer to its storage.
  const Body b{body};
  const auto name = b.text(0, "name");
  ASSERT_TRUE(name);
  // Comparing addresses rather than contents is what proves borrowing; a copy would hold equal
  // text at another address.
  EXPECT_EQ(name->data(), body.get_u(0)->as_text()->data());
  EXPECT_EQ(b.bytes(1, "blob")->data(), body.get_u(1)->as_bytes()->data());
  EXPECT_EQ(b.uint(7, "seq").error(), "body key 7 (seq) missing");
  // Key 0 was read as "name" above and is "seq" here: the field name in a refusal comes from the
  // caller, not from the body.
  EXPECT_EQ(b.uint(0, "seq").error(), "body key 0 (seq) has the wrong type");
}

TEST(BodyReaders, RangeValueIsAnArrayOfTwoUnsigned) {
  EXPECT_EQ(range_value(1, 2), Value(Array{Value(std::uint64_t{1}), Value(std::uint64_t{2})}));
  // The largest unsigned value shows that the end is not squeezed through a signed type. The array
  // head and the zero take one byte each, and the end takes a head byte plus eight bytes, 11 in
  // all.
  EXPECT_EQ(range_value(0, u64_max).encode(),
            (Bytes{0x82, 0x00, 0x1B, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
}

}  // namespace
}  // namespace qor_record::rules
