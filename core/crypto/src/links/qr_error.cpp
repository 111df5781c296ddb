/*
 * Gives each link failure a short code and a readable message, which names the parameter when one
 * is missing and otherwise carries the code.
 */
#include "qor/crypto/links/qr_error.hpp"

#include <fmt/format.h>

namespace qor_crypto::qr {

std::string_view QrError::code() const {
  // With no default label, compilers can warn when a new reason has no case here. The return after
  // the switch answers for a value outside the listed reasons.
  switch (reason_) {
    case Reason::too_long: return "too_long";
    case Reason::not_a_pairing_link: return "not_a_pairing_link";
    case Reason::bad_encoding: return "bad_encoding";
    case Reason::duplicate_parameter: return "duplicate_parameter";
    case Reason::missing_parameter: return "missing_parameter";
    case Reason::unknown_version: return "unknown_version";
    case Reason::bad_family_id: return "bad_family_id";
    case Reason::bad_device_id: return "bad_device_id";
    case Reason::address_count: return "address_count";
    case Reason::bad_address: return "bad_address";
    case Reason::bad_secret: return "bad_secret";
    case Reason::bad_expiry: return "bad_expiry";
    case Reason::no_address: return "no_address";
  }
  return "unknown";
}

std::string QrError::message() const {
  if (reason_ == Reason::missing_parameter)
    return fmt::format("the link has no parameter {}", key_);
  return fmt::format("the pairing link is not valid ({})", code());
}

}  // namespace qor_crypto::qr
