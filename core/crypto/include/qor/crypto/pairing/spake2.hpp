#pragma once
// SPAKE2 (RFC 9382) with SHA-256, HKDF-SHA256 and HMAC-SHA256, generic over
// the group. A group type provides:
//   element_size, scalar_size, cofactor, Element (byte array), Scalar;
//   decode(bytes) and decode_share(bytes) -> optional<Element>;
//   mul(Scalar, Element), mul_base(Scalar), add, sub, clear_cofactor
//     -> optional<Element>;
//   is_identity(Element); scalar_to_transcript(Scalar) -> Secret.
// The transcript and key schedule only see encodings, so they are the same
// for every group.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "qor/crypto/pairing/pairing_error.hpp"
#include "qor/crypto/secret.hpp"

namespace qor_crypto::pairing::spake2 {

using Bytes = std::span<const std::uint8_t>;

namespace detail {
// Overwrites intermediate points when the step returns, on every path.
template <class Element>
class WipedPoints {
 public:
  template <class... P>
  explicit WipedPoints(P&... points) : points_{&points...} {}
  WipedPoints(const WipedPoints&) = delete;
  WipedPoints& operator=(const WipedPoints&) = delete;
  ~WipedPoints() {
    for (auto* p : points_) {
      if (*p) wipe(p->value().data(), p->value().size());
    }
  }

 private:
  std::vector<std::optional<Element>*> points_;
};
}  // namespace detail

// A published constant: it must decode and encode again to the same bytes.
template <class G>
std::expected<typename G::Element, PairingError> constant(Bytes published) {
  auto p = G::decode(published);
  if (!p || !std::equal(p->begin(), p->end(), published.begin(), published.end())) {
    return std::unexpected(PairingError(PairingError::Kind::constant));
  }
  return *p;
}

// w·C + x·G, where C is the side's own constant (M for A, N for B).
template <class G>
std::expected<typename G::Element, PairingError> public_share(
    const typename G::Scalar& w, const typename G::Scalar& x,
    const typename G::Element& own_constant) {
  std::optional<typename G::Element> wc, xg, share;
  detail::WipedPoints<typename G::Element> wiped(wc, xg, share);
  wc = G::mul(w, own_constant);
  xg = G::mul_base(x);
  if (wc && xg) share = G::add(*wc, *xg);
  if (!share || share->size() != G::element_size) {
    return std::unexpected(PairingError(PairingError::Kind::constant));
  }
  return *share;
}

// h·x·(peer − w·C), where C is the other side's constant.
template <class G>
std::expected<typename G::Element, PairingError> shared_key(
    const typename G::Scalar& x, const typename G::Scalar& w, Bytes peer_share,
    const typename G::Element& peer_constant) {
  const auto bad_point = [] {
    return std::unexpected(PairingError(PairingError::Kind::point_not_valid));
  };
  std::optional<typename G::Element> peer, wc, diff, cleared, k;
  detail::WipedPoints<typename G::Element> wiped(wc, diff, cleared, k);
  peer = G::decode_share(peer_share);
  if (!peer) return bad_point();
  wc = G::mul(w, peer_constant);
  if (!wc) return bad_point();
  diff = G::sub(*peer, *wc);
  if (!diff) return bad_point();
  cleared = G::clear_cofactor(*diff);
  if (!cleared) return bad_point();
  if (G::is_identity(*cleared)) {
    return std::unexpected(PairingError(PairingError::Kind::identity));
  }
  k = G::mul(x, *cleared);
  if (!k) return bad_point();
  if (G::is_identity(*k)) return std::unexpected(PairingError(PairingError::Kind::identity));
  return *k;
}

// TT: each field as its 8-byte little-endian length and its bytes.
SecretBytes transcript_of(Bytes a, Bytes b, Bytes pa, Bytes pb, Bytes k, Bytes w);

template <class G>
SecretBytes transcript(Bytes a, Bytes b, Bytes pa, Bytes pb, Bytes k, const typename G::Scalar& w) {
  auto w_bytes = G::scalar_to_transcript(w);
  return transcript_of(a, b, pa, pb, k, w_bytes.bytes());
}

struct KeySchedule {
  Secret<32> transcript_hash;
  Secret<16> ke;
  Secret<16> ka;
  Secret<16> kc_a;
  Secret<16> kc_b;
  Secret<32> c_a;
  Secret<32> c_b;
};

KeySchedule key_schedule(Bytes tt, Bytes associated_data);

// Exactly the expected length and bytes, looking at every byte.
bool confirmation_matches(std::span<const std::uint8_t, 32> expected, Bytes received) noexcept;

}  // namespace qor_crypto::pairing::spake2
