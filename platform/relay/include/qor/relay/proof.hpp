#pragma once
// A client's proof of its device key to a relay server: an Ed25519
// signature over a fixed text and 32 bytes of the TLS session's exporter,
// so that a proof seen once is good for no other session.

#include <array>
#include <cstdint>
#include <string_view>

#include "qor/relay/frames.hpp"

namespace qor_relay {

inline constexpr std::string_view kProofContext = "qor-relay/1 client proof";
inline constexpr std::string_view kExporterLabel = "EXPORTER-qor-relay/1";

using Exporter = std::array<std::uint8_t, 32>;
// The device's Ed25519 secret as its 32-byte seed.
using Seed = std::array<std::uint8_t, 32>;

// The 56 signed bytes: the context text, then the exporter.
std::array<std::uint8_t, kProofContext.size() + 32> proof_message(const Exporter& exporter);

// The proof frame of the device whose seed is `seed`, for this session.
Proof make_proof(const Seed& seed, const Exporter& exporter);

// Whether the signature is the key's over this session's message; false
// for a key that is not a valid point of the curve.
bool check_proof(const Proof& proof, const Exporter& exporter);

}  // namespace qor_relay
