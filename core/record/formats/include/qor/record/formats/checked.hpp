#pragma once
// Many entries' bytes decoded and their signatures checked at once, on
// every processor: the bulk of reading a log file or taking in a peer's
// batch. The checks against a chain come after, one entry at a time in
// order, from these results.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "qor/record/formats/entry.hpp"

namespace qor_record::entry {

// What decoding one entry's bytes gave and, when they decoded and their
// signature was asked for, whether the author's signature holds.
struct CheckedBytes {
  std::optional<std::expected<Entry, DecodeError>> decoded;  // set for every one
  std::optional<bool> signed_ok;                             // unset when not checked
};

// Which decoded entries need their signature checked; called on several
// threads at once.
using NeedsSignature = std::function<bool(const Entry&)>;

// Decodes each of `frames` and checks the signature of each that decoded
// (of each `needs` picks, when given), the same as `Entry::decode` and
// `signature_valid` one by one would.
std::vector<CheckedBytes> decode_checked(std::span<const std::span<const std::uint8_t>> frames,
                                         const NeedsSignature& needs = nullptr);

}  // namespace qor_record::entry
