#pragma once
// Why a byte string was refused as deterministic CBOR, and where.

#include <cstdint>
#include <string>
#include <string_view>

namespace qor_cbor {

// The reasons for refusing input. Each one names exactly one rule of
// the accepted subset, so a caller (or a test) can tell what went wrong.
enum class Reason : std::uint8_t {
  truncated,          // "the data ends inside a value"
  trailing_bytes,     // "bytes follow the value"
  not_shortest,       // "a number or length is not in its shortest form"
  indefinite_length,  // "an indefinite length"
  reserved_info,      // "a reserved additional-information value"
  floating_point,     // "a floating-point number"
  tag,                // "a tag"
  simple_value,       // "null, undefined or another simple value"
  invalid_utf8,       // "text that is not valid UTF-8"
  keys_out_of_order,  // "map keys out of deterministic order"
  duplicate_key,      // "a map key twice"
  too_deep,           // "arrays or maps nested too deeply"
  too_many_items,     // "more items than the reader takes"
};

// The plain-language text of a reason, e.g. "a tag".
std::string_view reason_text(Reason reason);

// A refused input: the byte offset of the offending head (or, for
// trailing_bytes, of the first byte after the value) and the reason.
struct CborError {
  std::uint64_t position = 0;
  Reason reason = Reason::truncated;

  // A snake_case word per reason: "truncated", "trailing_bytes",
  // "not_shortest", "indefinite_length", "reserved_info", "floating_point",
  // "tag", "simple_value", "invalid_utf8", "keys_out_of_order",
  // "duplicate_key", "too_deep", "too_many_items".
  std::string_view code() const;
  // "not deterministic CBOR at byte {position}: {reason text}"
  std::string message() const;

  bool operator==(const CborError&) const = default;
};

}  // namespace qor_cbor
