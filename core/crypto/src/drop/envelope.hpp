#pragma once
// The signed CBOR envelope {1: payload, 2: signer key, 3: signature} shared
// by upload descriptors and drop headers, and the strict reading of maps
// whose keys are small unsigned integers.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <vector>

#include "qor/cbor/value.hpp"
#include "qor/crypto/ids.hpp"
#include "qor/crypto/sign.hpp"

namespace qor_crypto::drop_seal::detail {

struct Envelope {
  std::vector<std::uint8_t> payload;
  ids::PublicKey signer;
};

// The envelope's payload once its signature checked out under `purpose`.
// `undecodable` is set when the bytes are not an envelope at all; otherwise
// a failed check leaves it false.
std::optional<Envelope> open_envelope(std::span<const std::uint8_t> bytes, sign::Purpose purpose,
                                      bool& undecodable);

// Whether every key of the map is an unsigned integer that is either one of
// `known` or 32 and above.
bool keys_allowed(const qor_cbor::Map& map, std::initializer_list<std::uint64_t> known);

}  // namespace qor_crypto::drop_seal::detail
