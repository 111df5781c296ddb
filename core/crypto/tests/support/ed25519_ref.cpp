/*
 * Computes edwards25519 results with GMP integers in affine coordinates, as a slow second opinion
 * for the tests. Field values are brought into 0 to p − 1 by mod, which the parity tests for the
 * sign of x and the fixed 32-byte output depend on. Encoded bytes pass through decode into points,
 * are combined by add and mul, and return through encode.
 */
#include "support/ed25519_ref.hpp"

#include <algorithm>

namespace qor_crypto::test::ed25519_ref {

namespace {

const mpz_class p = (mpz_class(1) << 255) - 19;
const mpz_class l = (mpz_class(1) << 252) + mpz_class("27742317777372353535851937790883648493");

mpz_class mod(const mpz_class& v) {
  mpz_class r = v % p;
  // GMP's remainder takes the sign of the dividend, so a negative value needs p added: −1 becomes
  // p − 1.
  if (r < 0) r += p;
  return r;
}

mpz_class inverse(const mpz_class& v) {
  mpz_class r;
  mpz_class m = mod(v);
  mpz_invert(r.get_mpz_t(), m.get_mpz_t(), p.get_mpz_t());
  return r;
}

mpz_class power(const mpz_class& v, const mpz_class& e) {
  mpz_class r;
  mpz_class m = mod(v);
  mpz_powm(r.get_mpz_t(), m.get_mpz_t(), e.get_mpz_t(), p.get_mpz_t());
  return r;
}

const mpz_class d = mod(-121665 * inverse(121666));
const mpz_class sqrt_m1 = power(2, (p - 1) / 4);

}  // namespace

const mpz_class& group_order() { return l; }

Point identity() { return Point{0, 1}; }

Point base() {
  mpz_class y = mod(4 * inverse(5));
  mpz_class u = mod(y * y - 1);
  mpz_class v = mod(d * y * y + 1);
  mpz_class x = power(u * inverse(v), (p + 3) / 8);
  if (mod(x * x * v - u) != 0) x = mod(x * sqrt_m1);
  if (mpz_odd_p(x.get_mpz_t())) x = p - x;
  return Point{x, y};
}

mpz_class from_le(std::span<const std::uint8_t> bytes) {
  mpz_class r;
  mpz_import(r.get_mpz_t(), bytes.size(), -1, 1, 0, 0, bytes.data());
  return r;
}

std::optional<Point> decode(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != 32) return std::nullopt;
  Encoding copy{};
  std::copy(bytes.begin(), bytes.end(), copy.begin());
  const int sign = copy[31] >> 7;
  copy[31] &= 0x7f;
  mpz_class y = from_le(copy);
  if (y >= p) return std::nullopt;
  mpz_class u = mod(y * y - 1);
  mpz_class v = mod(d * y * y + 1);
  mpz_class x = mod(u * power(v, 3) * power(u * power(v, 7), (p - 5) / 8));
  if (mod(v * x * x - u) != 0) {
    // The candidate satisfies v·x² = u or −u when a root exists. For −u, multiplying x by the
    // square root of −1 corrects the sign; otherwise y belongs to no point.
    if (mod(v * x * x + u) != 0) return std::nullopt;
    x = mod(x * sqrt_m1);
  }
  if (x == 0 && sign == 1) return std::nullopt;
  if ((mpz_odd_p(x.get_mpz_t()) ? 1 : 0) != sign) x = p - x;
  return Point{x, y};
}

Encoding encode(const Point& pt) {
  Encoding out{};
  std::size_t count = 0;
  // Only the significant bytes are written, lowest first, so a small y keeps the zeros above it.
  // As y is below 2^255, the top bit is free for the parity of x.
  mpz_export(out.data(), &count, -1, 1, 0, 0, pt.y.get_mpz_t());
  if (mpz_odd_p(pt.x.get_mpz_t())) out[31] |= 0x80;
  return out;
}

Point add(const Point& a, const Point& b) {
  mpz_class t = mod(d * a.x * b.x * a.y * b.y);
  // The same formula serves doubling and the identity: d is not a square modulo p, so 1 + t and 1
  // − t are never zero for points on the curve.
  mpz_class x = mod((a.x * b.y + b.x * a.y) * inverse(1 + t));
  mpz_class y = mod((a.y * b.y + a.x * b.x) * inverse(1 - t));
  return Point{x, y};
}

Point negate(const Point& a) { return Point{mod(-a.x), a.y}; }

Point mul(const mpz_class& k, const Point& a) {
  Point result = identity();
  Point addend = a;
  mpz_class e = k;
  while (e > 0) {
    if (mpz_odd_p(e.get_mpz_t())) result = add(result, addend);
    addend = add(addend, addend);
    e >>= 1;
  }
  return result;
}

}  // namespace qor_crypto::test::ed25519_ref
