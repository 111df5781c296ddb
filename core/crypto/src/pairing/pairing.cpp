/*
 * Runs SPAKE2 over Edwards25519 between a phone and a home that hold the same pairing secret, and
 * ends with a four-digit code on both sides. PhonePairing::start makes the first share,
 * HomePairing::respond answers with a share and a confirmation, PhonePairing::finish checks these
 * and yields the phone's confirmation, and HomePairing::finish checks that one. Both sides pass
 * through schedule(), which must get identities and shares in the same order, the phone's share
 * first, or the confirmations cannot agree.
 */
#include "qor/crypto/pairing/pairing.hpp"

#include <fmt/format.h>

#include <string_view>
#include <utility>

#include "qor/crypto/kdf.hpp"
#include "qor/crypto/pairing/spake2.hpp"

namespace qor_crypto::pairing {

namespace {

using Group = spake2::Edwards25519;
using Bytes = std::span<const std::uint8_t>;

constexpr std::string_view kAssociatedData = "qor1/pair/1";

Bytes ascii(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The family id is the HKDF salt, so one secret gives different scalars in different families. 64
// bytes are derived, far more than the group order needs, so that the reduction leaves no
// noticeable bias.
Group::Scalar password_scalar(const PairingSecret& secret, const ids::FamilyId& family) {
  Secret<64> wide;
  (void)kdf::hkdf_sha256(family.bytes, secret.bytes(), ascii("qor1/hkdf/pair-w"), wide.bytes());
  return Group::reduce_wide(wide.bytes());
}

std::expected<Group::Scalar, PairingError> ephemeral_scalar() {
  auto wide = random::random_bytes<64>();
  if (!wide) return std::unexpected(PairingError(wide.error()));
  return Group::reduce_wide(wide->bytes());
}

PairingCode code_of(const Secret<16>& ke) { return code_from_key(ke.bytes()); }

// Shared point, transcript and key schedule of one side.
std::expected<spake2::KeySchedule, PairingError> schedule(const Group::Scalar& own_scalar,
                                                          const Group::Scalar& w, Bytes peer_share,
                                                          const Group::Element& peer_constant,
                                                          const ids::PublicKey& a,
                                                          const ids::PublicKey& b, Bytes pa,
                                                          Bytes pb) {
  // The peer's constant is the one that blinded the peer's share: the phone passes N here and the
  // home passes M. Swapping them gives the two sides different keys.
  auto k = spake2::shared_key<Group>(own_scalar, w, peer_share, peer_constant);
  if (!k) return std::unexpected(k.error());
  Secret<32> k_bytes(*k);
  // The shared key came back in a plain array, so that copy is zeroed once the Secret holds the
  // bytes.
  wipe(k->data(), k->size());
  SecretBytes tt = spake2::transcript<Group>(a.bytes(), b.bytes(), pa, pb, k_bytes.bytes(), w);
  return spake2::key_schedule(tt.span(), ascii(kAssociatedData));
}

}  // namespace

PairingCode code_from_key(std::span<const std::uint8_t, 16> ke) {
  static constexpr std::uint8_t no_salt[32] = {};
  Secret<8> out;
  (void)kdf::hkdf_sha256(no_salt, ke, ascii("qor1/hkdf/pair-code"), out.bytes());
  // The 8 bytes are read big-endian and reduced: 00 00 00 00 00 00 30 39 is 12345, which gives
  // code 2345. With 64 bits going in, the bias of the remainder is negligible.
  std::uint64_t value = 0;
  for (std::uint8_t b : out.bytes()) value = (value << 8) | b;
  const auto code = static_cast<std::uint16_t>(value % 10000);
  value = 0;
  return PairingCode(code);
}

// Leading zeros are kept, so the value 42 reads "0042".
std::string PairingCode::text() const { return fmt::format("{:04}", value_); }

std::expected<PhonePairing, PairingError> PhonePairing::start(const PairingSecret& secret,
                                                              const ids::FamilyId& family,
                                                              const ids::PublicKey& a,
                                                              const ids::PublicKey& b) {
  auto x = ephemeral_scalar();
  if (!x) return std::unexpected(x.error());
  PhonePairing state;
  state.x_ = std::move(*x);
  state.w_ = password_scalar(secret, family);
  auto m = spake2::constant<Group>(Group::M);
  if (!m) return std::unexpected(m.error());
  auto share = spake2::public_share<Group>(state.w_, state.x_, *m);
  if (!share) return std::unexpected(share.error());
  // The share is kept as well as sent, because finish() has to put the same bytes into the
  // transcript.
  state.share_ = *share;
  state.a_ = a;
  state.b_ = b;
  return state;
}

std::expected<PhonePairing::Finished, PairingError> PhonePairing::finish(
    std::span<const std::uint8_t> home_share, std::span<const std::uint8_t> home_confirmation) && {
  // The state is used up whatever happens below.
  PhonePairing used = std::move(*this);
  auto n = spake2::constant<Group>(Group::N);
  if (!n) return std::unexpected(n.error());
  auto ks = schedule(used.x_, used.w_, home_share, *n, used.a_, used.b_, used.share_, home_share);
  // Wiped only now, since the transcript inside schedule() still needed the share.
  wipe(used.share_.data(), used.share_.size());
  if (!ks) return std::unexpected(ks.error());
  // The check comes before the code and the phone's own confirmation are built, so a mismatch
  // gives the caller neither.
  if (!spake2::confirmation_matches(ks->c_b.bytes(), home_confirmation)) {
    return std::unexpected(PairingError(PairingError::Kind::confirmation));
  }
  Finished done{{}, code_of(ks->ke)};
  std::copy(ks->c_a.bytes().begin(), ks->c_a.bytes().end(), done.confirmation.begin());
  return done;
}

std::expected<HomePairing, PairingError> HomePairing::respond(
    const PairingSecret& secret, const ids::FamilyId& family, const ids::PublicKey& a,
    const ids::PublicKey& b, std::span<const std::uint8_t> phone_share) {
  auto y = ephemeral_scalar();
  if (!y) return std::unexpected(y.error());
  const Group::Scalar w = password_scalar(secret, family);
  auto m = spake2::constant<Group>(Group::M);
  if (!m) return std::unexpected(m.error());
  auto n = spake2::constant<Group>(Group::N);
  if (!n) return std::unexpected(n.error());
  auto share = spake2::public_share<Group>(w, *y, *n);
  if (!share) return std::unexpected(share.error());
  // The phone's share serves twice, as the peer share for the key and as the first share of the
  // transcript.
  auto ks = schedule(*y, w, phone_share, *m, a, b, phone_share, *share);
  if (!ks) return std::unexpected(ks.error());

  HomePairing home(code_of(ks->ke));
  home.share_ = *share;
  std::copy(ks->c_b.bytes().begin(), ks->c_b.bytes().end(), home.confirmation_.begin());
  home.expected_phone_confirmation_ = ks->c_a;
  home.expected_valid_ = true;
  return home;
}

// The right to finish moves along with the state: the source's flag drops to false, so finish() on
// it fails.
HomePairing::HomePairing(HomePairing&& other) noexcept
    : share_(other.share_),
      confirmation_(other.confirmation_),
      expected_phone_confirmation_(std::move(other.expected_phone_confirmation_)),
      expected_valid_(std::exchange(other.expected_valid_, false)),
      code_(other.code_) {}

HomePairing& HomePairing::operator=(HomePairing&& other) noexcept {
  if (this != &other) {
    share_ = other.share_;
    confirmation_ = other.confirmation_;
    expected_phone_confirmation_ = std::move(other.expected_phone_confirmation_);
    expected_valid_ = std::exchange(other.expected_valid_, false);
    code_ = other.code_;
  }
  return *this;
}

// Allows one attempt. The expected value is cleared and the flag dropped whether or not the bytes
// matched, so a second call fails even with the right confirmation. The flag is tested first,
// which keeps a cleared value from being compared.
std::expected<PairingCode, PairingError> HomePairing::finish(
    std::span<const std::uint8_t> phone_confirmation) {
  const bool matches =
      expected_valid_ &&
      spake2::confirmation_matches(expected_phone_confirmation_.bytes(), phone_confirmation);
  expected_phone_confirmation_.clear();
  expected_valid_ = false;
  if (!matches) return std::unexpected(PairingError(PairingError::Kind::confirmation));
  return code_;
}

}  // namespace qor_crypto::pairing
