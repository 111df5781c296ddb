#pragma once
// A slow, test-only edwards25519 in plain big-integer arithmetic (RFC 8032
// formulas), to check the library's results against a computation that
// shares no code with libsodium.

#include <gmpxx.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace qor_crypto::test::ed25519_ref {

struct Point {
  mpz_class x, y;
};

using Encoding = std::array<std::uint8_t, 32>;

const mpz_class& group_order();
Point base();
Point identity();
// RFC 8032 decoding, refusing y >= p and x = 0 with the sign bit set.
std::optional<Point> decode(std::span<const std::uint8_t> bytes);
Encoding encode(const Point& p);
Point add(const Point& a, const Point& b);
Point negate(const Point& a);
Point mul(const mpz_class& k, const Point& a);
mpz_class from_le(std::span<const std::uint8_t> bytes);

}  // namespace qor_crypto::test::ed25519_ref
