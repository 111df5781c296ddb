#pragma once
// Wire error codes: the number in an Error or Bye message, and the QUIC
// application close code of a connection. Every number is a valid code; the
// ones without a name travel as "other" with their number, so a peer of a
// newer version never makes a message unreadable.

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

namespace qor_net::codes {

class ErrorCode {
 public:
  static const ErrorCode unknown_message;
  static const ErrorCode malformed;
  static const ErrorCode version_too_old;
  static const ErrorCode feature_missing;
  static const ErrorCode not_ready;
  static const ErrorCode duplicate_connection;
  static const ErrorCode limit_exceeded;
  static const ErrorCode timeout;
  static const ErrorCode cancelled;
  static const ErrorCode not_member;
  static const ErrorCode wrong_family;
  static const ErrorCode device_removed;
  static const ErrorCode membership_pending;
  static const ErrorCode role_not_allowed;
  static const ErrorCode clock_skew;
  static const ErrorCode direct_only;
  static const ErrorCode disk_full;
  static const ErrorCode busy;
  static const ErrorCode paused;
  static const ErrorCode io_error;
  static const ErrorCode hash_mismatch;
  static const ErrorCode too_large;
  static const ErrorCode changed_on_source;
  static const ErrorCode not_found;
  static const ErrorCode not_available;
  static const ErrorCode range_invalid;
  static const ErrorCode internal;

  // The named code of a number, or "other" carrying it (0 included).
  static constexpr ErrorCode from_code(std::uint64_t n) { return ErrorCode(n); }

  constexpr std::uint64_t code() const { return n_; }
  // The snake_case name, or "other" for a number without one.
  std::string_view name() const;
  bool is_other() const;
  // "not_member (10)", "other (99)".
  std::string text() const;

  friend constexpr bool operator==(ErrorCode, ErrorCode) = default;

 private:
  constexpr explicit ErrorCode(std::uint64_t n) : n_(n) {}
  std::uint64_t n_;
};

inline constexpr ErrorCode ErrorCode::unknown_message{1};
inline constexpr ErrorCode ErrorCode::malformed{2};
inline constexpr ErrorCode ErrorCode::version_too_old{3};
inline constexpr ErrorCode ErrorCode::feature_missing{4};
inline constexpr ErrorCode ErrorCode::not_ready{5};
inline constexpr ErrorCode ErrorCode::duplicate_connection{6};
inline constexpr ErrorCode ErrorCode::limit_exceeded{7};
inline constexpr ErrorCode ErrorCode::timeout{8};
inline constexpr ErrorCode ErrorCode::cancelled{9};
inline constexpr ErrorCode ErrorCode::not_member{10};
inline constexpr ErrorCode ErrorCode::wrong_family{11};
inline constexpr ErrorCode ErrorCode::device_removed{12};
inline constexpr ErrorCode ErrorCode::membership_pending{13};
inline constexpr ErrorCode ErrorCode::role_not_allowed{14};
inline constexpr ErrorCode ErrorCode::clock_skew{15};
inline constexpr ErrorCode ErrorCode::direct_only{22};
inline constexpr ErrorCode ErrorCode::disk_full{30};
inline constexpr ErrorCode ErrorCode::busy{31};
inline constexpr ErrorCode ErrorCode::paused{32};
inline constexpr ErrorCode ErrorCode::io_error{33};
inline constexpr ErrorCode ErrorCode::hash_mismatch{34};
inline constexpr ErrorCode ErrorCode::too_large{35};
inline constexpr ErrorCode ErrorCode::changed_on_source{36};
inline constexpr ErrorCode ErrorCode::not_found{40};
inline constexpr ErrorCode ErrorCode::not_available{41};
inline constexpr ErrorCode ErrorCode::range_invalid{42};
inline constexpr ErrorCode ErrorCode::internal{50};

std::ostream& operator<<(std::ostream& os, ErrorCode c);

}  // namespace qor_net::codes
