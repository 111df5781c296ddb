#pragma once
// Why a received message map could not be read as the message its type
// names. Every kind but no_type and key_not_unsigned names the key at fault.

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

namespace qor_net::msg {

class MsgError {
 public:
  enum class Kind : std::uint8_t {
    no_type,           // key 0 missing or not unsigned
    unknown_type,      // a type number the protocol does not have; see number()
    missing,           // a required key is absent; see key()
    wrong_type,        // a value of the wrong kind, length or shape; see key()
    above_limit,       // a text or list over its limit; see key()
    unknown_critical,  // a key below 32 that the reader does not know; see key()
    key_not_unsigned,  // a key that is not an unsigned integer
  };

  static MsgError no_type() { return MsgError(Kind::no_type, 0); }
  static MsgError unknown_type(std::uint64_t type) { return MsgError(Kind::unknown_type, type); }
  static MsgError missing(std::uint64_t key) { return MsgError(Kind::missing, key); }
  static MsgError wrong_type(std::uint64_t key) { return MsgError(Kind::wrong_type, key); }
  static MsgError above_limit(std::uint64_t key) { return MsgError(Kind::above_limit, key); }
  static MsgError unknown_critical(std::uint64_t key) {
    return MsgError(Kind::unknown_critical, key);
  }
  static MsgError key_not_unsigned() { return MsgError(Kind::key_not_unsigned, 0); }

  Kind kind() const { return kind_; }
  // The key at fault (missing, wrong_type, above_limit, unknown_critical).
  std::uint64_t key() const { return n_; }
  // The type number of unknown_type.
  std::uint64_t number() const { return n_; }

  // "no_type", "unknown_type", "missing", "wrong_type", "above_limit",
  // "unknown_critical", "key_not_unsigned".
  std::string_view code() const;
  // E.g. "required key 13 is missing", "key 3 is above its limit".
  std::string message() const;

  bool operator==(const MsgError&) const = default;

 private:
  MsgError(Kind k, std::uint64_t n) : kind_(k), n_(n) {}
  Kind kind_;
  std::uint64_t n_;
};

std::ostream& operator<<(std::ostream& os, const MsgError& e);

}  // namespace qor_net::msg
