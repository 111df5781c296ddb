/*
 * Wraps libsodium's Ed25519 calls as the group arithmetic for SPAKE2, keeping points in their
 * 32-byte encoding and reporting failure as an empty optional. Decoding admits only canonical
 * encodings of curve points, and the share variant also turns away points of small order. Cases
 * whose result is known to be the identity are answered before libsodium is called.
 */
#include "qor/crypto/pairing/edwards25519.hpp"

#include <sodium.h>

#include <algorithm>

namespace qor_crypto::pairing::spake2 {

namespace {

bool is_zero(const std::uint8_t* bytes, std::size_t size) noexcept {
  return sodium_is_zero(bytes, size) == 1;
}

}  // namespace

const Edwards25519::Element Edwards25519::M = {
    0xd0, 0x48, 0x03, 0x2c, 0x6e, 0xa0, 0xb6, 0xd6, 0x97, 0xdd, 0xc2, 0xe8, 0x6b, 0xda, 0x85, 0xa3,
    0x3a, 0xda, 0xc9, 0x20, 0xf1, 0xbf, 0x18, 0xe1, 0xb0, 0xc6, 0xd1, 0x66, 0xa5, 0xce, 0xcd, 0xaf};

const Edwards25519::Element Edwards25519::N = {
    0xd3, 0xbf, 0xb5, 0x18, 0xf4, 0x4f, 0x34, 0x30, 0xf2, 0x9d, 0x0c, 0x92, 0xaf, 0x50, 0x38, 0x65,
    0xa1, 0xed, 0x32, 0x81, 0xdc, 0x69, 0xb3, 0x5d, 0xd8, 0x68, 0xba, 0x85, 0xf8, 0x86, 0xc4, 0xab};

Edwards25519::Element Edwards25519::identity() noexcept {
  Element e{};
  // The neutral point is x = 0, y = 1. The encoding is y in little-endian order with the sign of x
  // in the top bit, hence a single 1 in the first byte.
  e[0] = 1;
  return e;
}

bool Edwards25519::is_identity(const Element& p) noexcept {
  const Element id = identity();
  // Comparing bytes is enough for canonical encodings, where a point has just one form.
  return sodium_memcmp(p.data(), id.data(), element_size) == 0;
}

std::optional<Edwards25519::Element> Edwards25519::decode(
    std::span<const std::uint8_t> bytes) noexcept {
  // The size has to be tested before the copy, which would otherwise run past the 32-byte array.
  if (bytes.size() != element_size) return std::nullopt;
  Element in{};
  std::copy(bytes.begin(), bytes.end(), in.begin());
  // Adding the identity decodes, checks the curve equation and encodes
  // again; a non-canonical input comes back different.
  const Element id = identity();
  Element out{};
  if (crypto_core_ed25519_add(out.data(), in.data(), id.data()) != 0) return std::nullopt;
  if (out != in) return std::nullopt;
  return out;
}

std::optional<Edwards25519::Element> Edwards25519::decode_share(
    std::span<const std::uint8_t> bytes) noexcept {
  auto p = decode(bytes);
  if (!p) return std::nullopt;
  // Multiplying by the cofactor sends every small-order point to the identity, which is how such a
  // share is recognised. The point returned is the one received, not its multiple, so its bytes
  // still match the input.
  auto cleared = clear_cofactor(*p);
  if (!cleared || is_identity(*cleared)) return std::nullopt;
  return p;
}

Edwards25519::Scalar Edwards25519::reduce_wide(std::span<const std::uint8_t, 64> wide) noexcept {
  Secret<64> copy;
  std::copy(wide.begin(), wide.end(), copy.bytes().begin());
  Scalar s;
  crypto_core_ed25519_scalar_reduce(s.data(), copy.data());
  return s;
}

std::optional<Edwards25519::Element> Edwards25519::mul(const Scalar& s, const Element& p) noexcept {
  // libsodium reports a product equal to the identity as an error. Answering these inputs first
  // keeps a valid result apart from a refused point, which gives nullopt below.
  if (is_zero(s.data(), scalar_size) || is_identity(p)) return identity();
  Element out{};
  if (crypto_scalarmult_ed25519_noclamp(out.data(), s.data(), p.data()) != 0) {
    return std::nullopt;
  }
  return out;
}

std::optional<Edwards25519::Element> Edwards25519::mul_base(const Scalar& s) noexcept {
  if (is_zero(s.data(), scalar_size)) return identity();
  Element out{};
  if (crypto_scalarmult_ed25519_base_noclamp(out.data(), s.data()) != 0) return std::nullopt;
  return out;
}

std::optional<Edwards25519::Element> Edwards25519::add(const Element& a,
                                                       const Element& b) noexcept {
  Element out{};
  if (crypto_core_ed25519_add(out.data(), a.data(), b.data()) != 0) return std::nullopt;
  return out;
}

std::optional<Edwards25519::Element> Edwards25519::sub(const Element& a,
                                                       const Element& b) noexcept {
  Element out{};
  if (crypto_core_ed25519_sub(out.data(), a.data(), b.data()) != 0) return std::nullopt;
  return out;
}

std::optional<Edwards25519::Element> Edwards25519::clear_cofactor(const Element& p) noexcept {
  std::optional<Element> q = p;
  // Three doublings give 2p, 4p and 8p, and 8 is the cofactor. A failed addition empties q and
  // ends the loop, so the failure reaches the caller.
  for (int i = 0; i < 3 && q; ++i) q = add(*q, *q);
  return q;
}

Secret<Edwards25519::scalar_size> Edwards25519::scalar_to_transcript(const Scalar& s) noexcept {
  Secret<scalar_size> out;
  // Scalars are little-endian in libsodium, and the transcript gets them big-endian: for the
  // scalar 1 the byte 01 moves from first place to last.
  std::reverse_copy(s.bytes().begin(), s.bytes().end(), out.bytes().begin());
  return out;
}

}  // namespace qor_crypto::pairing::spake2
