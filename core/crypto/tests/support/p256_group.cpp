/*
 * Implements the P-256 group with GMP integers in affine coordinates, so that the generic SPAKE2
 * code can be run on published vectors. Elements are 65 bytes: a leading 4, then x and y
 * big-endian. Each operation parses its elements into Affine, works there and encodes the result.
 * The arithmetic does not check that its inputs lie on the curve; decode and decompress do that
 * when bytes come in.
 */
#include "support/p256_group.hpp"

#include <algorithm>

namespace qor_crypto::test {

namespace {

const mpz_class p("ffffffff00000001000000000000000000000000ffffffffffffffffffffffff", 16);
const mpz_class b("5ac635d8aa3a93e7b3ebbd55769886bc651d06b0cc53b0f63bce3c3e27d2604b", 16);
const mpz_class gx("6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296", 16);
const mpz_class gy("4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5", 16);

struct Affine {
  // A default-constructed point is the point at infinity, the neutral element that mul_points
  // starts from; x and y mean nothing while this is set.
  bool infinity = true;
  mpz_class x, y;
};

mpz_class mod(const mpz_class& v) {
  mpz_class r = v % p;
  if (r < 0) r += p;
  return r;
}

mpz_class inverse(const mpz_class& v) {
  mpz_class r;
  mpz_invert(r.get_mpz_t(), mod(v).get_mpz_t(), p.get_mpz_t());
  return r;
}

mpz_class from_bytes(std::span<const std::uint8_t> bytes) {
  mpz_class r;
  mpz_import(r.get_mpz_t(), bytes.size(), 1, 1, 1, 0, bytes.data());
  return r;
}

void to_bytes(const mpz_class& v, std::uint8_t* out32) {
  std::fill_n(out32, 32, 0);
  std::size_t count = 0;
  std::array<std::uint8_t, 32> tmp{};
  mpz_export(tmp.data(), &count, 1, 1, 1, 0, v.get_mpz_t());
  // The export writes only the significant bytes, so they are moved to the right end: a 31-byte
  // value lands at offset 1 behind a zero. Zero itself exports no bytes and leaves all 32 zero.
  std::copy_n(tmp.begin(), count, out32 + (32 - count));
}

bool on_curve(const mpz_class& x, const mpz_class& y) {
  return mod(y * y) == mod(x * x * x - 3 * x + b);
}

Affine add_points(const Affine& a, const Affine& c) {
  if (a.infinity) return c;
  if (c.infinity) return a;
  mpz_class lambda;
  if (a.x == c.x) {
    // With equal x the points are either opposite, giving infinity, or the same, giving the
    // tangent slope below. Testing for opposites first also keeps 2·y from being zero in the
    // inversion.
    if (mod(a.y + c.y) == 0) return Affine{};
    lambda = mod((3 * a.x * a.x - 3) * inverse(2 * a.y));
  } else {
    lambda = mod((c.y - a.y) * inverse(c.x - a.x));
  }
  Affine r;
  r.infinity = false;
  r.x = mod(lambda * lambda - a.x - c.x);
  r.y = mod(lambda * (a.x - r.x) - a.y);
  return r;
}

Affine mul_points(const mpz_class& k, const Affine& a) {
  Affine result;
  Affine addend = a;
  mpz_class e = k;
  while (e > 0) {
    if (mpz_odd_p(e.get_mpz_t())) result = add_points(result, addend);
    addend = add_points(addend, addend);
    e >>= 1;
  }
  return result;
}

Affine parse(const P256::Element& e) {
  if (P256::is_identity(e)) return Affine{};
  Affine a;
  a.infinity = false;
  a.x = from_bytes(std::span(e).subspan(1, 32));
  a.y = from_bytes(std::span(e).subspan(33, 32));
  return a;
}

P256::Element encode(const Affine& a) {
  P256::Element e{};
  // Infinity has no coordinates and is written as all zeros, which cannot be mistaken for a point
  // because the first byte is not 4.
  if (a.infinity) return e;
  e[0] = 4;
  to_bytes(a.x, e.data() + 1);
  to_bytes(a.y, e.data() + 33);
  return e;
}

}  // namespace

std::optional<P256::Element> P256::decode(std::span<const std::uint8_t> bytes) {
  // The length is tested first, so an empty input is refused before its first byte is read.
  if (bytes.size() != element_size || bytes[0] != 4) return std::nullopt;
  mpz_class x = from_bytes(bytes.subspan(1, 32));
  mpz_class y = from_bytes(bytes.subspan(33, 32));
  // The curve equation is checked modulo p and would also hold for x + p, so the range checks are
  // what keep each point to one encoding.
  if (x >= p || y >= p || !on_curve(x, y)) return std::nullopt;
  Element e{};
  std::copy(bytes.begin(), bytes.end(), e.begin());
  return e;
}

std::optional<P256::Element> P256::decompress(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != 33 || (bytes[0] != 2 && bytes[0] != 3)) return std::nullopt;
  Affine a;
  a.infinity = false;
  a.x = from_bytes(bytes.subspan(1, 32));
  mpz_class rhs = mod(a.x * a.x * a.x - 3 * a.x + b);
  // As p leaves 3 when divided by 4, raising a square to (p + 1) / 4 gives a root. For a
  // non-square the result squares to something else, which the next check catches.
  mpz_class exponent = (p + 1) / 4;
  mpz_powm(a.y.get_mpz_t(), rhs.get_mpz_t(), exponent.get_mpz_t(), p.get_mpz_t());
  if (mod(a.y * a.y) != rhs) return std::nullopt;
  // The prefix 2 asks for the even root and 3 for the odd one; as p is odd, y and p − y differ in
  // parity.
  if (static_cast<int>(mpz_odd_p(a.y.get_mpz_t()) ? 1 : 0) != (bytes[0] & 1)) a.y = p - a.y;
  return encode(a);
}

std::optional<P256::Element> P256::mul(const Scalar& s, const Element& e) {
  return encode(mul_points(from_bytes(s.bytes()), parse(e)));
}

std::optional<P256::Element> P256::mul_base(const Scalar& s) {
  Affine g;
  g.infinity = false;
  g.x = gx;
  g.y = gy;
  return encode(mul_points(from_bytes(s.bytes()), g));
}

std::optional<P256::Element> P256::add(const Element& a, const Element& c) {
  return encode(add_points(parse(a), parse(c)));
}

std::optional<P256::Element> P256::sub(const Element& a, const Element& c) {
  Affine neg = parse(c);
  // Subtraction adds the mirrored point (x, −y); infinity is its own negative and stays as it is.
  if (!neg.infinity) neg.y = mod(-neg.y);
  return encode(add_points(parse(a), neg));
}

}  // namespace qor_crypto::test
