/*
 * Turns a refusal reason into a readable phrase, a short code spelled like the enumerator, and a
 * full message that joins the byte position with the phrase. A new reason needs a case in both
 * switches, or it falls through to the unknown texts.
 */
#include "qor/cbor/error.hpp"

namespace qor_cbor {

// The phrases are fragments that finish the sentence message() begins, hence the lower case and
// the missing full stop.
std::string_view reason_text(Reason reason) {
  switch (reason) {
    case Reason::truncated: return "the data ends inside a value";
    case Reason::trailing_bytes: return "bytes follow the value";
    case Reason::not_shortest: return "a number or length is not in its shortest form";
    case Reason::indefinite_length: return "an indefinite length";
    case Reason::reserved_info: return "a reserved additional-information value";
    case Reason::floating_point: return "a floating-point number";
    case Reason::tag: return "a tag";
    case Reason::simple_value: return "null, undefined or another simple value";
    case Reason::invalid_utf8: return "text that is not valid UTF-8";
    case Reason::keys_out_of_order: return "map keys out of deterministic order";
    case Reason::duplicate_key: return "a map key twice";
    case Reason::too_deep: return "arrays or maps nested too deeply";
    case Reason::too_many_items: return "more items than the reader takes";
  }
  // Reached only when the value matches no case, such as a number cast to Reason.
  return "unknown reason";
}

// The view refers to a string literal, so it stays valid after the error object is gone.
std::string_view CborError::code() const {
  switch (reason) {
    case Reason::truncated: return "truncated";
    case Reason::trailing_bytes: return "trailing_bytes";
    case Reason::not_shortest: return "not_shortest";
    case Reason::indefinite_length: return "indefinite_length";
    case Reason::reserved_info: return "reserved_info";
    case Reason::floating_point: return "floating_point";
    case Reason::tag: return "tag";
    case Reason::simple_value: return "simple_value";
    case Reason::invalid_utf8: return "invalid_utf8";
    case Reason::keys_out_of_order: return "keys_out_of_order";
    case Reason::duplicate_key: return "duplicate_key";
    case Reason::too_deep: return "too_deep";
    case Reason::too_many_items: return "too_many_items";
  }
  return "unknown";
}

std::string CborError::message() const {
  // Position 4 with Reason::tag gives "not deterministic CBOR at byte 4: a tag".
  std::string out = "not deterministic CBOR at byte ";
  out += std::to_string(position);
  out += ": ";
  out += reason_text(reason);
  return out;
}

}  // namespace qor_cbor
