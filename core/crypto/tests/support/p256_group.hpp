#pragma once
// A slow, test-only P-256 group in plain big-integer arithmetic, so that the
// generic SPAKE2 code can be run against RFC 9382's published P-256 vectors.

#include <gmpxx.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "qor/crypto/secret.hpp"

namespace qor_crypto::test {

struct P256 {
  static constexpr std::size_t element_size = 65;
  static constexpr std::size_t scalar_size = 32;
  static constexpr unsigned cofactor = 1;
  // SEC1 uncompressed encoding; all zeros stands for the point at infinity.
  using Element = std::array<std::uint8_t, element_size>;
  // Big-endian, as the RFC prints scalars.
  using Scalar = Secret<scalar_size>;

  static Element identity() { return Element{}; }
  static bool is_identity(const Element& p) { return p == Element{}; }

  static std::optional<Element> decode(std::span<const std::uint8_t> bytes);
  static std::optional<Element> decode_share(std::span<const std::uint8_t> bytes) {
    auto p = decode(bytes);
    if (p && is_identity(*p)) return std::nullopt;
    return p;
  }
  // 33-byte compressed form, used for the published M and N.
  static std::optional<Element> decompress(std::span<const std::uint8_t> bytes);

  static std::optional<Element> mul(const Scalar& s, const Element& p);
  static std::optional<Element> mul_base(const Scalar& s);
  static std::optional<Element> add(const Element& a, const Element& b);
  static std::optional<Element> sub(const Element& a, const Element& b);
  static std::optional<Element> clear_cofactor(const Element& p) { return p; }
  static Secret<scalar_size> scalar_to_transcript(const Scalar& s) { return s; }
};

}  // namespace qor_crypto::test
