// The field readers: what each accepts, and which error names the key for
// absence, the wrong kind and a value over its limit.

#include <gtest/gtest.h>

#include <string>

#include "qor/net/msg/fields.hpp"

namespace qor_net::msg {
namespace {

using qor_cbor::Array;
using qor_cbor::Bytes;
using qor_cbor::Map;
using qor_cbor::Value;
using Kind = MsgError::Kind;

// The outcome of one read: "ok" or the error's code.
template <class T>
std::string outcome(const Read<T>& r, std::uint64_t key) {
  if (r) return "ok";
  // A wrong key is recorded as a test failure without stopping, so the code is still returned and
  // compared by the caller.
  EXPECT_EQ(r.error().key(), key);
  return std::string(r.error().code());
}

Array texts_of(std::size_t n, std::size_t each = 3) {
  // The length of each element can be set so that a short list can break the limit on a single
  // text, apart from the limit on the count.
  return Array(n, Value(std::string(each, 'a')));
}
Array bytes_of(std::size_t n) { return Array(n, Value(Bytes{1, 2})); }

TEST(Fields, ReadersAcceptTheirKindAndLimitAndNameTheKey) {
  struct Case {
    const char* what;
    Value value;  // stored under key 5; "absent" cases leave it out
    bool absent;
    // A plain function pointer, so the lambdas below must stay without captures to convert to it.
    std::string (*read)(const Map&);
    std::string expected;
  };
  // These two sit on either side of the 1024-byte limit for a text.
  const Value text1024(std::string(1024, 'x'));
  const Value text1025(std::string(1025, 'x'));
  // 64 two-byte characters fit a name; a 65th is over.
  std::string chars64;
  // Each step adds one character of two bytes. The result has 64 characters in 128 bytes, which
  // shows that the name limit counts characters, not bytes.
  for (int i = 0; i < 64; ++i) chars64 += "\xc3\xa9";
  const Value name64(chars64);
  // One more byte makes 65 characters in 129 bytes, far below 1024 bytes, so only the character
  // limit can refuse it.
  const Value name65(chars64 + "e");

  // Every reader here looks at key 5, the key under which the loop stores the case's value.
  auto fixed16 = [](const Map& m) { return outcome(Fields::fixed<16>(m, 5), 5); };
  auto opt_fixed32 = [](const Map& m) { return outcome(Fields::opt_fixed<32>(m, 5), 5); };
  auto text = [](const Map& m) { return outcome(Fields::text(m, 5), 5); };
  auto opt_text = [](const Map& m) { return outcome(Fields::opt_text(m, 5), 5); };
  auto name = [](const Map& m) { return outcome(Fields::name(m, 5), 5); };
  auto opt_name = [](const Map& m) { return outcome(Fields::opt_name(m, 5), 5); };
  auto bytes = [](const Map& m) { return outcome(Fields::bytes(m, 5), 5); };
  auto opt_bytes = [](const Map& m) { return outcome(Fields::opt_bytes(m, 5), 5); };
  // The limit of 4 is passed in, which tests the caller's limit. The optional list readers below
  // are called without one, so their cases test the defaults: 16 texts and 64 byte strings.
  auto texts4 = [](const Map& m) { return outcome(Fields::texts(m, 5, 4), 5); };
  auto opt_texts = [](const Map& m) { return outcome(Fields::opt_texts(m, 5), 5); };
  auto bytes_list4 = [](const Map& m) { return outcome(Fields::bytes_list(m, 5, 4), 5); };
  auto opt_bytes_list = [](const Map& m) { return outcome(Fields::opt_bytes_list(m, 5), 5); };
  // The value is an array of exactly two items, and the second must fit 32 bits: 4294967295 is
  // accepted, while 2^32 is a wrong type and not a limit error.
  auto hlc = [](const Map& m) { return outcome(Fields::hlc(m, 5), 5); };
  auto opt_map = [](const Map& m) { return outcome(Fields::opt_map(m, 5), 5); };
  auto uint = [](const Map& m) { return outcome(Fields::uint(m, 5), 5); };
  auto boolean = [](const Map& m) { return outcome(Fields::boolean(m, 5), 5); };
  auto opt_uint = [](const Map& m) { return outcome(Fields::opt_uint(m, 5), 5); };

  // An absent key gives "missing" from a required reader and "ok" from an optional one, but a
  // value of the wrong kind is refused by both. A single bad element fails a whole list. Types are
  // not converted: a boolean is no integer, the number 1 is no boolean, and a text of 16
  // characters is no 16-byte string.
  const Case cases[] = {
      {"fixed 16", Value(Bytes(16, 1)), false, fixed16, "ok"},
      {"fixed 15", Value(Bytes(15, 1)), false, fixed16, "wrong_type"},
      {"fixed 17", Value(Bytes(17, 1)), false, fixed16, "wrong_type"},
      {"fixed text", Value("0123456789abcdef"), false, fixed16, "wrong_type"},
      {"fixed absent", {}, true, fixed16, "missing"},
      {"opt_fixed absent", {}, true, opt_fixed32, "ok"},
      {"opt_fixed 31", Value(Bytes(31, 1)), false, opt_fixed32, "wrong_type"},
      {"opt_fixed 32", Value(Bytes(32, 1)), false, opt_fixed32, "ok"},
      {"text 1024", text1024, false, text, "ok"},
      {"text 1025", text1025, false, text, "above_limit"},
      {"text bytes", Value(Bytes{0x61}), false, text, "wrong_type"},
      {"text absent", {}, true, text, "missing"},
      {"opt_text absent", {}, true, opt_text, "ok"},
      {"opt_text 1025", text1025, false, opt_text, "above_limit"},
      {"opt_text number", Value(7), false, opt_text, "wrong_type"},
      {"name 64 chars", name64, false, name, "ok"},
      {"name 65 chars", name65, false, name, "above_limit"},
      {"name 1025 bytes", text1025, false, name, "above_limit"},
      {"opt_name absent", {}, true, opt_name, "ok"},
      {"opt_name 65 chars", name65, false, opt_name, "above_limit"},
      {"bytes empty", Value(Bytes{}), false, bytes, "ok"},
      {"bytes text", Value("x"), false, bytes, "wrong_type"},
      {"bytes absent", {}, true, bytes, "missing"},
      {"opt_bytes absent", {}, true, opt_bytes, "ok"},
      {"opt_bytes bool", Value(true), false, opt_bytes, "wrong_type"},
      {"texts 4", Value(texts_of(4)), false, texts4, "ok"},
      {"texts 5", Value(texts_of(5)), false, texts4, "above_limit"},
      {"texts element 1025", Value(texts_of(2, 1025)), false, texts4, "above_limit"},
      {"texts element bytes", Value(Array{Value("a"), Value(Bytes{1})}), false, texts4,
       "wrong_type"},
      {"texts a map", Value(Map{}), false, texts4, "wrong_type"},
      {"texts absent", {}, true, texts4, "missing"},
      {"opt_texts absent", {}, true, opt_texts, "ok"},
      {"opt_texts 16", Value(texts_of(16)), false, opt_texts, "ok"},
      {"opt_texts 17", Value(texts_of(17)), false, opt_texts, "above_limit"},
      {"bytes_list 4", Value(bytes_of(4)), false, bytes_list4, "ok"},
      {"bytes_list 5", Value(bytes_of(5)), false, bytes_list4, "above_limit"},
      {"bytes_list element text", Value(Array{Value(Bytes{}), Value("a")}), false, bytes_list4,
       "wrong_type"},
      {"bytes_list absent", {}, true, bytes_list4, "missing"},
      {"opt_bytes_list 64", Value(bytes_of(64)), false, opt_bytes_list, "ok"},
      {"opt_bytes_list 65", Value(bytes_of(65)), false, opt_bytes_list, "above_limit"},
      {"opt_bytes_list absent", {}, true, opt_bytes_list, "ok"},
      {"hlc", Value(Array{Value(1700000000000), Value(4294967295u)}), false, hlc, "ok"},
      {"hlc counter 2^32", Value(Array{Value(1), Value(std::uint64_t{1} << 32)}), false, hlc,
       "wrong_type"},
      {"hlc three items", Value(Array{Value(1), Value(2), Value(3)}), false, hlc, "wrong_type"},
      {"hlc absent", {}, true, hlc, "missing"},
      {"opt_map absent", {}, true, opt_map, "ok"},
      {"opt_map map", Value(Map{}.with(1, 2)), false, opt_map, "ok"},
      {"opt_map array", Value(Array{}), false, opt_map, "wrong_type"},
      {"uint", Value(std::uint64_t{~0ull}), false, uint, "ok"},
      {"uint negative", Value(-1), false, uint, "wrong_type"},
      {"uint bool", Value(true), false, uint, "wrong_type"},
      {"uint absent", {}, true, uint, "missing"},
      {"opt_uint absent", {}, true, opt_uint, "ok"},
      {"opt_uint text", Value("1"), false, opt_uint, "wrong_type"},
      {"bool", Value(false), false, boolean, "ok"},
      {"bool number", Value(1), false, boolean, "wrong_type"},
      {"bool absent", {}, true, boolean, "missing"},
  };
  for (const Case& c : cases) {
    // The neighbours hold values that some readers would accept: key 4 has 16 bytes, which would
    // satisfy fixed16. Its "missing" outcome therefore proves that only key 5 was read.
    Map m = Map{}.with(4, Bytes(16, 0)).with(6, "other keys are not looked at");
    // For absent cases the value in the table is an empty placeholder and never reaches the map.
    if (!c.absent) m.insert(5, c.value);
    EXPECT_EQ(c.read(m), c.expected) << c.what;
  }
}

TEST(Fields, ValuesComeBackAsStored) {
  const Map m = Map{}
                    .with(1, Bytes(16, 7))
                    .with(2, "kitchen")
                    .with(3, Array{Value("a"), Value("b")})
                    .with(4, Array{Value(Bytes{1}), Value(Bytes{})})
                    .with(5, Array{Value(12), Value(3)});
  // The fixed reader returns an array sized by its template argument, not a vector of bytes.
  EXPECT_EQ(*Fields::fixed<16>(m, 1),
            (std::array<std::uint8_t, 16>{7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7}));
  EXPECT_EQ(*Fields::name(m, 2), "kitchen");
  // The limit equals the number of items, so it is inclusive; the order of the list is kept.
  EXPECT_EQ(*Fields::texts(m, 3, 2), (std::vector<std::string>{"a", "b"}));
  // The empty second element survives as an element and is not dropped.
  EXPECT_EQ(*Fields::bytes_list(m, 4, 2), (std::vector<Bytes>{{1}, {}}));
  // The array's first item is the wall time and the second the counter; the values 12 and 3 differ
  // so that a swap would show.
  EXPECT_EQ(Fields::hlc(m, 5)->wall_ms, 12u);
  EXPECT_EQ(Fields::hlc(m, 5)->counter, 3u);
  // Key 9 is not in the map. The list readers give an empty list for it, so a caller cannot tell
  // an absent list from an empty one, whereas the text reader below gives an empty optional.
  EXPECT_TRUE(Fields::opt_texts(m, 9)->empty());
  EXPECT_TRUE(Fields::opt_bytes_list(m, 9)->empty());
  EXPECT_EQ(*Fields::opt_text(m, 9), std::nullopt);
}

TEST(MsgError, Texts) {
  // This error and key_not_unsigned take no number; in the others the argument is the key, or for
  // unknown_type the message type, and it must appear in the text.
  EXPECT_EQ(MsgError::no_type().message(), "no message type (key 0)");
  EXPECT_EQ(MsgError::unknown_type(21).message(), "unknown message type 21");
  EXPECT_EQ(MsgError::missing(13).message(), "required key 13 is missing");
  EXPECT_EQ(MsgError::wrong_type(6).message(), "key 6 has a value of the wrong type");
  EXPECT_EQ(MsgError::above_limit(3).message(), "key 3 is above its limit");
  EXPECT_EQ(MsgError::unknown_critical(9).message(), "unknown critical key 9");
  EXPECT_EQ(MsgError::key_not_unsigned().message(), "a key that is not an unsigned integer");
  // The kind lets callers tell errors apart without comparing texts.
  EXPECT_EQ(MsgError::above_limit(3).kind(), Kind::above_limit);
}

}  // namespace
}  // namespace qor_net::msg
