// Fuzzes both sides of the pairing exchange with a peer's messages: the
// Photo home answering a joining side's share and checking its
// confirmation, the joining side checking the home's share and
// confirmation, and the decoding of shares. The first input byte picks the
// case; a last case runs an honest exchange under a secret from the input,
// where both sides must derive the same code and refuse a changed
// confirmation.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "qor/crypto/pairing/edwards25519.hpp"
#include "qor/crypto/pairing/pairing.hpp"

using namespace qor_crypto;
using namespace qor_crypto::pairing;

namespace {

using G = spake2::Edwards25519;

PairingSecret secret_from(std::span<const std::uint8_t> in) {
  std::array<std::uint8_t, 16> bytes{};
  std::copy_n(in.begin(), std::min(in.size(), bytes.size()), bytes.begin());
  return PairingSecret::from_bytes(bytes);
}

ids::FamilyId family() {
  std::array<std::uint8_t, 16> bytes{};
  bytes.fill(0x42);
  return ids::FamilyId{bytes};
}

ids::PublicKey device(std::uint8_t fill) {
  sign::PublicKeyBytes bytes{};
  bytes.fill(fill);
  return ids::PublicKey(bytes);
}

std::span<const std::uint8_t> part(std::span<const std::uint8_t> in, std::size_t at,
                                   std::size_t n) {
  if (at >= in.size()) return {};
  return in.subspan(at, std::min(n, in.size() - at));
}

void home_side(std::span<const std::uint8_t> in) {
  const auto secret = secret_from({});
  auto home = HomePairing::respond(secret, family(), device(0x0a), device(0x0b), part(in, 0, 32));
  if (!home) return;
  (void)home->finish(part(in, 32, in.size()));
  if (home->finish(part(in, 32, in.size()))) std::abort();  // the kept confirmation is used once
}

void phone_side(std::span<const std::uint8_t> in) {
  const auto secret = secret_from({});
  auto phone = PhonePairing::start(secret, family(), device(0x0a), device(0x0b));
  if (!phone) return;
  (void)std::move(*phone).finish(part(in, 0, 32), part(in, 32, in.size()));
}

void share_decoding(std::span<const std::uint8_t> in) {
  const auto point = G::decode(in);
  const auto share = G::decode_share(in);
  if (point && !std::equal(point->begin(), point->end(), in.begin(), in.end())) std::abort();
  if (share && !point) std::abort();
}

void honest(std::span<const std::uint8_t> in) {
  const auto secret = secret_from(in);
  auto phone = PhonePairing::start(secret, family(), device(0x0a), device(0x0b));
  if (!phone) return;
  auto home = HomePairing::respond(secret, family(), device(0x0a), device(0x0b), phone->share());
  if (!home) std::abort();
  auto done = std::move(*phone).finish(home->share(), home->confirmation());
  if (!done) std::abort();
  auto changed = done->confirmation;
  changed[in.empty() ? 0 : in[0] % changed.size()] ^= 1;
  if (home->finish(changed)) std::abort();
  if (home->finish(done->confirmation)) std::abort();  // wiped by the failed try
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> in(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: home_side(in); break;
    case 1: phone_side(in); break;
    case 2: share_decoding(in); break;
    default: honest(in); break;
  }
  return 0;
}
