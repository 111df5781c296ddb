#include <gtest/gtest.h>

#include <random>

#include "qor/cbor/cbor.hpp"
#include "test_util.hpp"

namespace qor_cbor {
namespace {

// Random values of every kind, with integers and lengths clustered around
// the head boundaries where encoders go wrong.
class Generator {
 public:
  explicit Generator(std::uint32_t seed) : rng_(seed) {}

  Value value(int depth) {
    const int kinds = depth >= 6 ? 5 : 7;
    switch (pick(kinds)) {
      case 0: return Value(number());
      case 1: return Value(Negative{number()});
      case 2: return Value(bytes(length()));
      case 3: return Value(text(length()));
      case 4: return Value(pick(2) == 0);
      case 5: {
        Array a;
        const int n = pick(5);
        for (int i = 0; i < n; ++i) a.push_back(value(depth + 1));
        return Value(std::move(a));
      }
      default: {
        Map m;
        const int n = pick(5);
        for (int i = 0; i < n; ++i) m.insert(value(depth + 1), value(depth + 1));
        return Value(std::move(m));
      }
    }
  }

 private:
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  std::uint64_t number() {
    static constexpr std::uint64_t edges[] = {0,     23,    24,         255,        256,
                                              65535, 65536, 4294967295, 4294967296, UINT64_MAX};
    if (pick(2) == 0) return edges[pick(10)];
    return std::uniform_int_distribution<std::uint64_t>()(rng_) >> pick(64);
  }

  std::size_t length() {
    static constexpr std::size_t lengths[] = {0, 1, 23, 24, 255, 256};
    return lengths[pick(6)];
  }

  Bytes bytes(std::size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(pick(256));
    return b;
  }

  // Valid UTF-8 of one- to four-byte characters.
  std::string text(std::size_t chars) {
    static const char* const pieces[] = {
        "a", "Z", "~", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
    std::string s;
    for (std::size_t i = 0; i < chars; ++i) s += pieces[pick(6)];
    return s;
  }

  std::mt19937 rng_;
};

TEST(CborRoundTrip, DecodeOfEncodeGivesTheValueBack) {
  Generator gen(20260101);
  for (int i = 0; i < 2000; ++i) {
    const Value v = gen.value(1);
    const Bytes b = v.encode();
    auto back = decode(b);
    ASSERT_TRUE(back.has_value()) << v << ": " << back.error().message();
    ASSERT_EQ(*back, v);
    ASSERT_EQ(back->encode(), b);
  }
}

// Flipping bytes of valid encodings explores the refusals; whatever is
// still accepted must encode back to exactly the same bytes.
TEST(CborRoundTrip, AcceptedBytesEncodeToThemselves) {
  Generator gen(7);
  std::mt19937 rng(99);
  int accepted = 0, refused = 0;
  for (int i = 0; i < 3000; ++i) {
    Bytes b = gen.value(1).encode();
    const int flips = 1 + static_cast<int>(rng() % 3);
    for (int f = 0; f < flips; ++f) b[rng() % b.size()] = static_cast<std::uint8_t>(rng());
    if (rng() % 4 == 0) b.resize(rng() % (b.size() + 1));
    auto v = decode(b);
    if (!v) {
      ++refused;
      ASSERT_LE(v.error().position, b.size());
      continue;
    }
    ++accepted;
    ASSERT_EQ(v->encode(), b) << *v;
  }
  EXPECT_GT(accepted, 100);
  EXPECT_GT(refused, 100);
}

// The structural key order must agree with the bytewise order of the
// encodings, which is what the decoder checks on the wire.
TEST(CborRoundTrip, KeyOrderMatchesEncodedOrder) {
  Generator gen(5);
  for (int i = 0; i < 3000; ++i) {
    const Value a = gen.value(4);
    const Value b = i % 7 == 0 ? a : gen.value(4);
    const Bytes ea = a.encode(), eb = b.encode();
    const auto want = ea <=> eb;
    ASSERT_EQ(key_order(a, b), want) << a << " vs " << b;
    ASSERT_EQ(key_order(a, b) == 0, a == b);
  }
}

}  // namespace
}  // namespace qor_cbor
