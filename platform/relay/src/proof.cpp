/*
 * Signs and checks the proof that ties a device's key to one TLS session. Both sides build the
 * same message from a fixed context and the session's exporter, so a signature made for one
 * session does not verify in another.
 */
#include "qor/relay/proof.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>

namespace qor_relay {

namespace {

void need_sodium() {
  // sodium_init is safe to call again and from several threads.
  if (sodium_init() < 0) std::abort();
}

}  // namespace

std::array<std::uint8_t, kProofContext.size() + 32> proof_message(const Exporter& exporter) {
  std::array<std::uint8_t, kProofContext.size() + 32> out{};
  std::copy(kProofContext.begin(), kProofContext.end(), out.begin());
  std::copy(exporter.begin(), exporter.end(), out.begin() + kProofContext.size());
  return out;
}

// The seed yields the whole key pair; the public half goes into the proof and the secret half is
// wiped before returning.
Proof make_proof(const Seed& seed, const Exporter& exporter) {
  need_sodium();
  Proof proof;
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret{};
  crypto_sign_seed_keypair(proof.key.data(), secret.data(), seed.data());
  const auto message = proof_message(exporter);
  crypto_sign_detached(proof.signature.data(), nullptr, message.data(), message.size(),
                       secret.data());
  sodium_memzero(secret.data(), secret.size());
  return proof;
}

// True says only that the holder of proof.key signed for this session; whether that key may link
// is for RelayServer::allowed.
bool check_proof(const Proof& proof, const Exporter& exporter) {
  need_sodium();
  const auto message = proof_message(exporter);
  return crypto_sign_verify_detached(proof.signature.data(), message.data(), message.size(),
                                     proof.key.data()) == 0;
}

}  // namespace qor_relay
