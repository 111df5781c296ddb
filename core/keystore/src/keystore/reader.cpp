/*
 * Writes and reads CBOR heads and steps over whole values. Reader moves pos_ forward through its
 * input and keeps it at or below the input's size, which the length checks rely on.
 */
#include "qor/keystore/item.hpp"

namespace qor_keystore::item {
namespace {

// Bounds the recursion of skip(), and with it the stack that nested input can use.
constexpr unsigned kMaxDepth = 16;
// A tagged value reached through this many levels is refused.
constexpr unsigned kTagLimit = 18;

}  // namespace

// Picks the shortest form that holds the argument, most significant byte first: 23 fits in the
// first byte, 24 takes one more, 256 takes two more. `major` must be 0 to 7 to fit above the five
// low bits.
void head(qor_crypto::SecretBytes& out, std::uint8_t major, std::uint64_t argument) {
  const auto top = static_cast<std::uint8_t>(major << 5);
  int size = 0;
  if (argument < 24) {
    out.push_back(static_cast<std::uint8_t>(top | argument));
    return;
  } else if (argument < 0x100) {
    out.push_back(top | 24);
    size = 1;
  } else if (argument < 0x10000) {
    out.push_back(top | 25);
    size = 2;
  } else if (argument < 0x100000000) {
    out.push_back(top | 26);
    size = 4;
  } else {
    out.push_back(top | 27);
    size = 8;
  }
  for (int i = size - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(argument >> (8 * i)));
}

std::optional<Head> Reader::read_head() {
  if (pos_ >= input_.size()) return std::nullopt;
  std::uint8_t first = input_[pos_];
  Head h{static_cast<std::uint8_t>(first >> 5), static_cast<std::uint64_t>(first & 31)};
  std::size_t size = 0;
  switch (first & 31) {
    case 24: size = 1; break;
    case 25: size = 2; break;
    case 26: size = 4; break;
    case 27: size = 8; break;
    // 28 to 31 have no argument of a known length; 31 is the indefinite form, which is not
    // supported.
    case 28:
    case 29:
    case 30:
    case 31: return std::nullopt;
    default: break;
  }
  // pos_ is below the size here, so the subtraction cannot wrap. A cut-off head leaves pos_ where
  // it was.
  if (input_.size() - pos_ - 1 < size) return std::nullopt;
  if (size != 0) {
    h.argument = 0;
    for (std::size_t i = 0; i < size; ++i) h.argument = (h.argument << 8) | input_[pos_ + 1 + i];
  }
  pos_ += 1 + size;
  return h;
}

std::optional<std::span<const std::uint8_t>> Reader::take(std::uint64_t n) {
  // Compares with what is left instead of adding n to pos_, which a huge n could overflow. The
  // result is a view into the input, not a copy.
  if (n > input_.size() - pos_) return std::nullopt;
  auto out = input_.subspan(pos_, static_cast<std::size_t>(n));
  pos_ += static_cast<std::size_t>(n);
  return out;
}

bool Reader::skip(unsigned depth) {
  if (depth > kMaxDepth) return false;
  unsigned working = depth + 1;
  for (;;) {
    auto h = read_head();
    if (!h) return false;
    switch (h->major) {
      case 0:
      case 1:
      // read_head() has already consumed the argument bytes, so integers, simple values and floats
      // are finished here.
      case 7: return true;
      case 2:
      case 3: return take(h->argument).has_value();
      case 4:
        // Each value takes at least one byte, so a huge count runs out of
        // input long before it runs out of time.
        for (std::uint64_t i = 0; i < h->argument; ++i) {
          if (!skip(working)) return false;
        }
        return true;
      case 5:
        for (std::uint64_t i = 0; i < h->argument; ++i) {
          // Two skips per pair avoid doubling the count, which could overflow.
          if (!skip(working) || !skip(working)) return false;
        }
        return true;
      default:  // 6: a tag; the tagged value follows one level deeper
        // Every tag counts as a level. From depth 0 `working` starts at 1, so 16 tags in a row
        // reach 17 and pass, and the next one reaches 18 and is refused.
        if (++working >= kTagLimit) return false;
        continue;
    }
  }
}

}  // namespace qor_keystore::item
