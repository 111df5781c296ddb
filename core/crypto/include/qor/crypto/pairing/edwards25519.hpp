#pragma once
// The group edwards25519 (RFC 8032 encodings) as the pairing exchange needs
// it, on libsodium's point and scalar operations.
//
// libsodium's scalar multiplication refuses points outside the prime-order
// subgroup, while a share is only refused when it is of small order. Shares
// with a torsion part are therefore first multiplied by the cofactor with
// plain additions, which lands them in the prime-order subgroup.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "qor/crypto/secret.hpp"

namespace qor_crypto::pairing::spake2 {

struct Edwards25519 {
  static constexpr std::size_t element_size = 32;
  static constexpr std::size_t scalar_size = 32;
  static constexpr unsigned cofactor = 8;
  using Element = std::array<std::uint8_t, element_size>;
  // Little-endian, reduced modulo the group order l.
  using Scalar = Secret<scalar_size>;

  // RFC 9382's fixed points for edwards25519.
  static const Element M;
  static const Element N;

  static Element identity() noexcept;
  static bool is_identity(const Element& p) noexcept;

  // The point of an encoding that decodes to a curve point and encodes
  // again to the very same bytes; nothing for anything else.
  static std::optional<Element> decode(std::span<const std::uint8_t> bytes) noexcept;
  // decode(), and the point must not be of small order.
  static std::optional<Element> decode_share(std::span<const std::uint8_t> bytes) noexcept;

  // A 64-byte little-endian value reduced modulo l.
  static Scalar reduce_wide(std::span<const std::uint8_t, 64> wide) noexcept;

  // s·P for P in the prime-order subgroup (or the identity); nothing when
  // P lies outside it.
  static std::optional<Element> mul(const Scalar& s, const Element& p) noexcept;
  static std::optional<Element> mul_base(const Scalar& s) noexcept;
  static std::optional<Element> add(const Element& a, const Element& b) noexcept;
  static std::optional<Element> sub(const Element& a, const Element& b) noexcept;
  // h·P for any curve point P, by three doublings.
  static std::optional<Element> clear_cofactor(const Element& p) noexcept;

  // The scalar as the transcript writes it: 32 bytes big-endian.
  static Secret<scalar_size> scalar_to_transcript(const Scalar& s) noexcept;
};

}  // namespace qor_crypto::pairing::spake2
