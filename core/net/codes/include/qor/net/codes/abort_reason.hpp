/*
 * Wraps the number of an abort reason in a small value type that compares by that number alone.
 * Numbers from the wire enter through `from_code`, which accepts all 64-bit values; `name`,
 * `is_other` and `text` then look the number up in a table kept in the source file. A new reason
 * needs a constant here and a row there.
 */
#pragma once
// Why a pairing was aborted; a number on the wire. As with error codes, a
// number without a name is kept as "other" rather than refused.

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

namespace qor_net::codes {

class AbortReason {
 public:
  // Only declared here, because the class is still incomplete inside its own body; the values
  // follow below it.
  static const AbortReason expired;
  static const AbortReason used;
  static const AbortReason busy;
  static const AbortReason unknown_session;
  static const AbortReason confirmation_failed;
  static const AbortReason numbers_differ;
  static const AbortReason rejected_on_computer;
  static const AbortReason wrong_family;
  static const AbortReason timeout;
  static const AbortReason bad_message;
  static const AbortReason not_member;
  static const AbortReason cancelled;

  static constexpr AbortReason from_code(std::uint64_t n) { return AbortReason(n); }

  constexpr std::uint64_t code() const { return n_; }
  std::string_view name() const;
  bool is_other() const;
  // "timeout (10)", "other (99)".
  std::string text() const;

  friend constexpr bool operator==(AbortReason, AbortReason) = default;

 private:
  // Private and explicit, so a plain integer never turns into a reason by accident.
  constexpr explicit AbortReason(std::uint64_t n) : n_(n) {}
  std::uint64_t n_;
};

inline constexpr AbortReason AbortReason::expired{1};
inline constexpr AbortReason AbortReason::used{2};
inline constexpr AbortReason AbortReason::busy{3};
inline constexpr AbortReason AbortReason::unknown_session{4};
inline constexpr AbortReason AbortReason::confirmation_failed{5};
inline constexpr AbortReason AbortReason::numbers_differ{6};
inline constexpr AbortReason AbortReason::rejected_on_computer{7};
// Number 8 has no name, so `from_code(8)` shows as "other (8)". The numbers are not those of
// `ErrorCode`: timeout is 10 here and 8 there.
inline constexpr AbortReason AbortReason::wrong_family{9};
inline constexpr AbortReason AbortReason::timeout{10};
inline constexpr AbortReason AbortReason::bad_message{11};
inline constexpr AbortReason AbortReason::not_member{12};
inline constexpr AbortReason AbortReason::cancelled{13};

std::ostream& operator<<(std::ostream& os, AbortReason r);

}  // namespace qor_net::codes
