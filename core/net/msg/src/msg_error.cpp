/*
 * Renders a decoding error as a short code or as a readable sentence. Both functions switch on the
 * same kind, and n_ goes into the sentences that concern a particular key or message type.
 * Streaming an error prints the sentence, not the code.
 */
#include "qor/net/msg/msg_error.hpp"

#include <ostream>

#include <fmt/format.h>

namespace qor_net::msg {

std::string_view MsgError::code() const {
  switch (kind_) {
    case Kind::no_type: return "no_type";
    case Kind::unknown_type: return "unknown_type";
    case Kind::missing: return "missing";
    case Kind::wrong_type: return "wrong_type";
    case Kind::above_limit: return "above_limit";
    case Kind::unknown_critical: return "unknown_critical";
    case Kind::key_not_unsigned: return "key_not_unsigned";
  }
  // Reached only when kind_ matches none of the cases. A new kind needs a case in both switches,
  // or it reads as "wrong_type" here and as an empty sentence below.
  return "wrong_type";
}

std::string MsgError::message() const {
  switch (kind_) {
    case Kind::no_type: return "no message type (key 0)";
    case Kind::unknown_type: return fmt::format("unknown message type {}", n_);
    case Kind::missing: return fmt::format("required key {} is missing", n_);
    case Kind::wrong_type: return fmt::format("key {} has a value of the wrong type", n_);
    case Kind::above_limit: return fmt::format("key {} is above its limit", n_);
    case Kind::unknown_critical: return fmt::format("unknown critical key {}", n_);
    case Kind::key_not_unsigned: return "a key that is not an unsigned integer";
  }
  return {};
}

std::ostream& operator<<(std::ostream& os, const MsgError& e) { return os << e.message(); }

}  // namespace qor_net::msg
