/*
 * Computes 32-byte BLAKE3 hashes, in one call or piece by piece through Hasher. Hasher holds the
 * library's state inside a plain byte array: the constructor builds it there, and the other
 * methods reach it through state_of.
 */
#include <blake3.h>

#include <cstring>
#include <new>

#include "qor/record/formats/crypto.hpp"
#include "qor/record/formats/hasher.hpp"

namespace qor_record::crypto {

ids::Hash32 blake3_256(std::span<const std::uint8_t> data) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, data.data(), data.size());
  ids::Hash32 out;
  blake3_hasher_finalize(&hasher, out.bytes.data(), out.bytes.size());
  return out;
}

ids::Hash32 blake3_256(std::string_view data) {
  return blake3_256(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

namespace {

// Lets the state be copied as plain bytes and dropped without a destructor call.
static_assert(std::is_trivially_copyable_v<blake3_hasher>);

// The array must be large and aligned enough for the library's state. Launder is needed because a
// pointer to the array's bytes is not by itself a pointer to the object built in them.
blake3_hasher* state_of(std::array<std::byte, 1920>& s) {
  static_assert(sizeof(blake3_hasher) <= sizeof s && alignof(blake3_hasher) <= 8);
  return std::launder(reinterpret_cast<blake3_hasher*>(s.data()));
}
const blake3_hasher* state_of(const std::array<std::byte, 1920>& s) {
  return std::launder(reinterpret_cast<const blake3_hasher*>(s.data()));
}

}  // namespace

Hasher::Hasher() : state_{} { blake3_hasher_init(new (state_.data()) blake3_hasher); }

void Hasher::update(std::span<const std::uint8_t> bytes) {
  blake3_hasher_update(state_of(state_), bytes.data(), bytes.size());
}

void Hasher::update(std::string_view bytes) {
  blake3_hasher_update(state_of(state_), bytes.data(), bytes.size());
}

ids::Hash32 Hasher::finalize() const {
  ids::Hash32 out;
  finalize_into(out.bytes);
  return out;
}

// Finalizing leaves the state unchanged, so more bytes can be added afterwards and a later result
// covers them all.
void Hasher::finalize_into(std::span<std::uint8_t, 32> out) const {
  blake3_hasher_finalize(state_of(state_), out.data(), out.size());
}

}  // namespace qor_record::crypto
