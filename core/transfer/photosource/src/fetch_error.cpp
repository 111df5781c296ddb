/*
 * Builds the errors that carry data and turns an error into its text. Each factory here sets the
 * kind and then the one field that belongs to it, and message() reads back that same field, so a
 * new kind needs both halves.
 */
#include "qor/transfer/photosource/fetch_error.hpp"

#include <ostream>
#include <utility>

namespace qor_transfer::photosource {

using qor_net::error::NetError;

FetchError FetchError::refused(qor_net::codes::ErrorCode code) {
  FetchError e(Kind::Refused);
  e.code_ = code;
  return e;
}

FetchError FetchError::net(NetError n) {
  FetchError e(Kind::Net);
  e.net_ = std::move(n);
  return e;
}

FetchError FetchError::protocol(std::string text) {
  FetchError e(Kind::Protocol);
  e.detail_ = std::move(text);
  return e;
}

FetchError FetchError::storage(std::string text) {
  FetchError e(Kind::Storage);
  e.detail_ = std::move(text);
  return e;
}

// Refused keeps just the wire code; the network error itself is dropped, so net_error() is empty
// then. A peer's busy code also ends up as Refused, not as Kind::Busy.
FetchError FetchError::from(NetError e) {
  if (e.kind() == NetError::Kind::refused || e.kind() == NetError::Kind::refused_here) {
    return refused(e.wire_code());
  }
  return net(std::move(e));
}

std::string FetchError::message() const {
  switch (kind_) {
    case Kind::NotFound: return "no such photo or album";
    case Kind::NotHere: return "the computer does not have it";
    case Kind::BadRange: return "a bad byte range";
    case Kind::Busy: return "the computer is busy";
    case Kind::Refused: return "the computer refused: " + code_.text();
    case Kind::Unreachable: return "no family computer could be reached";
    case Kind::Net: return net_ ? net_->message() : std::string();
    case Kind::Protocol: return "protocol: " + detail_;
    case Kind::HashMismatch: return "the bytes are not the photo";
    case Kind::Storage: return "storage: " + detail_;
  }
  // Reached only if kind_ holds none of the listed values.
  return {};
}

std::ostream& operator<<(std::ostream& os, const FetchError& e) { return os << e.message(); }

}  // namespace qor_transfer::photosource
