#pragma once
// The streaming form of the one BLAKE3 entry point (`blake3_256` in
// crypto.hpp), for data that arrives in pieces or a hash that a caller
// continues later (a resumed partial file). Every library hashes through
// these two; none includes the BLAKE3 C header.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "qor/record/formats/ids.hpp"

namespace qor_record::crypto {

class Hasher {
 public:
  Hasher();

  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes);

  // The hash of everything given so far; the hasher may go on after it.
  ids::Hash32 finalize() const;
  // The same, for callers that keep the hash as plain bytes.
  void finalize_into(std::span<std::uint8_t, 32> out) const;

 private:
  // The C hasher's state, kept in place so that a Hasher is a plain value
  // that copies (and can be wiped) like the state itself; blake3.cpp checks
  // that the state fits.
  alignas(8) std::array<std::byte, 1920> state_;
};

}  // namespace qor_record::crypto
