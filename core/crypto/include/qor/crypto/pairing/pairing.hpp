#pragma once
// The pairing exchange: the joining side (role A, `PhonePairing`) and the
// Photo home (role B, `HomePairing`) prove to each other that they hold the
// same pairing secret and derive the same four-digit code. SPAKE2 over
// edwards25519, keyed by a password scalar from the secret and the family.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "qor/crypto/ids.hpp"
#include "qor/crypto/pairing/edwards25519.hpp"
#include "qor/crypto/pairing/pairing_error.hpp"
#include "qor/crypto/pairing/pairing_secret.hpp"
#include "qor/crypto/secret.hpp"

namespace qor_crypto::pairing {

using Share = std::array<std::uint8_t, 32>;
using Confirmation = std::array<std::uint8_t, 32>;

// 0 to 9999; shown as four digits with leading zeros.
class PairingCode {
 public:
  explicit PairingCode(std::uint16_t value) : value_(value) {}
  std::uint16_t value() const noexcept { return value_; }
  std::string text() const;
  friend bool operator==(const PairingCode&, const PairingCode&) = default;

 private:
  std::uint16_t value_;
};

// The code both sides show, from the key Ke of their key schedule: HKDF of
// Ke under "qor1/hkdf/pair-code", 8 bytes big-endian, modulo 10000.
PairingCode code_from_key(std::span<const std::uint8_t, 16> ke);

// The joining side between sending its share and receiving the answer.
class PhonePairing {
 public:
  struct Finished {
    Confirmation confirmation;  // cA, for the Photo home
    PairingCode code;
  };

  // a: this device; b: the Photo home, as the pairing link names it.
  static std::expected<PhonePairing, PairingError> start(const PairingSecret& secret,
                                                         const ids::FamilyId& family,
                                                         const ids::PublicKey& a,
                                                         const ids::PublicKey& b);

  // Used once: moved, never copied.
  PhonePairing(PhonePairing&&) noexcept = default;
  PhonePairing& operator=(PhonePairing&&) noexcept = default;
  PhonePairing(const PhonePairing&) = delete;
  PhonePairing& operator=(const PhonePairing&) = delete;

  // pA, to be sent to the Photo home.
  const Share& share() const noexcept { return share_; }

  // Checks the home's share pB and confirmation cB. Consumes the state; its
  // scalars are wiped whatever the outcome.
  std::expected<Finished, PairingError> finish(std::span<const std::uint8_t> home_share,
                                               std::span<const std::uint8_t> home_confirmation) &&;

 private:
  PhonePairing() = default;
  spake2::Edwards25519::Scalar x_;
  spake2::Edwards25519::Scalar w_;
  Share share_{};
  ids::PublicKey a_;
  ids::PublicKey b_;
};

// The Photo home after answering a joining side's share.
class HomePairing {
 public:
  // a: the joining device as it announced itself; b: this Photo home.
  static std::expected<HomePairing, PairingError> respond(
      const PairingSecret& secret, const ids::FamilyId& family, const ids::PublicKey& a,
      const ids::PublicKey& b, std::span<const std::uint8_t> phone_share);

  // The kept cA gets one comparison: the state is moved, never copied, and
  // a moved-from state accepts no confirmation.
  HomePairing(HomePairing&& other) noexcept;
  HomePairing& operator=(HomePairing&& other) noexcept;
  HomePairing(const HomePairing&) = delete;
  HomePairing& operator=(const HomePairing&) = delete;

  // pB and cB, to be sent to the joining side.
  const Share& share() const noexcept { return share_; }
  const Confirmation& confirmation() const noexcept { return confirmation_; }

  // Checks the joining side's cA; the kept cA is wiped, so a second call
  // fails too.
  std::expected<PairingCode, PairingError> finish(std::span<const std::uint8_t> phone_confirmation);

 private:
  explicit HomePairing(PairingCode code) : code_(code) {}
  Share share_{};
  Confirmation confirmation_{};
  Secret<32> expected_phone_confirmation_;
  bool expected_valid_ = false;
  PairingCode code_;
};

}  // namespace qor_crypto::pairing
