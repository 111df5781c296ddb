/*
 * Turns the kind of a pairing failure into a fixed identifier, code(), and a readable sentence,
 * message(); both fall back to a general text if the kind is none of the listed ones.
 */
#include "qor/crypto/pairing/pairing_error.hpp"

namespace qor_crypto::pairing {

std::string_view PairingError::code() const {
  switch (kind_) {
    case Kind::point_not_valid: return "point_not_valid";
    case Kind::identity: return "shared_key_identity";
    case Kind::confirmation: return "confirmation_mismatch";
    case Kind::no_random_numbers: return "no_random_numbers";
    case Kind::constant: return "constant_not_decoded";
  }
  return "unknown";
}

std::string PairingError::message() const {
  switch (kind_) {
    case Kind::point_not_valid: return "the other side sent a point that is not valid";
    case Kind::identity: return "the shared key is the identity";
    case Kind::confirmation: return "the other side's confirmation does not match";
    case Kind::no_random_numbers:
      // The random source's own message is used when one was stored, which keeps its error number.
      return random_ ? random_->message() : random::RandomError::without_number().message();
    case Kind::constant: return "a SPAKE2 constant did not decode";
  }
  return "the pairing failed";
}

}  // namespace qor_crypto::pairing
