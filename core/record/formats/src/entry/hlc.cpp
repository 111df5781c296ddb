/*
 * Converts a clock reading to and from its CBOR form, an array of wall time and counter, and words
 * the clock's errors.
 */
#include "qor/record/formats/hlc.hpp"

#include <limits>

#include <fmt/format.h>

namespace qor_record::hlc {

qor_cbor::Value Hlc::to_value() const {
  return qor_cbor::Value::array({qor_cbor::Value(wall_ms), qor_cbor::Value(counter)});
}

std::optional<Hlc> Hlc::from_value(const qor_cbor::Value& v) {
  const qor_cbor::Array* a = v.as_array();
  if (a == nullptr || a->size() != 2) return std::nullopt;
  std::optional<std::uint64_t> wall = (*a)[0].as_uint();
  std::optional<std::uint64_t> counter = (*a)[1].as_uint();
  // The counter has 32 bits in memory but may be longer on the wire. Without this bound 4294967296
  // would be cut to 0 and the reading would sort too early.
  if (!wall || !counter || *counter > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  return Hlc{*wall, static_cast<std::uint32_t>(*counter)};
}

std::string_view HlcError::code() const {
  switch (kind_) {
    case Kind::counter_used_up: return "clock_counter_used_up";
    case Kind::wall_clock_too_early: return "clock_too_early";
  }
  return "clock_error";
}

std::string HlcError::message() const {
  switch (kind_) {
    case Kind::counter_used_up:
      // Here `ms_` is the time to wait for; in the next case it is the reading itself.
      return fmt::format("the clock counter is used up; wait until the wall clock passes {}", ms_);
    case Kind::wall_clock_too_early:
      return fmt::format("the wall clock reads {}, before 2026-01-01; the clock is wrong", ms_);
  }
  return "clock error";
}

}  // namespace qor_record::hlc
